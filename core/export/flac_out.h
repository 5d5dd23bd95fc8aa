// One FLAC track file: our own stream head (STREAMINFO and the metadata blocks we built) and
// frames of 4096 samples per channel from libFLAC; the head is rewritten with the final stream
// facts when the audio is complete.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/export/out_file.h"

namespace core::export_::flac_out {

inline constexpr std::uint32_t kBlockSize = 4096;

// The MD5 signature of a stream's audio, as STREAMINFO carries it.
using Md5 = std::array<std::uint8_t, 16>;

class FlacWriter {
 public:
  // Creates `path` (see create_exclusive) and writes the head with a placeholder STREAMINFO and
  // the non-empty `blocks` in order, the last one flagged last. Fails with the OS error, or with
  // the encoder's message when it refuses the format (16 or 24 bits, 1 or 2 channels).
  static Result<FlacWriter, WriteError> create(const std::string& path, std::uint32_t sample_rate,
                                               std::uint16_t channels, std::uint16_t bits,
                                               std::span<const std::string_view> blocks, SyncLater later = {});
  FlacWriter(FlacWriter&&) noexcept;
  FlacWriter& operator=(FlacWriter&&) noexcept;
  ~FlacWriter();

  // Appends interleaved samples, each within the bit depth; whole frames are encoded and written
  // as they fill, a partial one waits for more. Fails with the OS or encoder error.
  Result<void, WriteError> write(std::span<const std::int32_t> samples);
  // Keeps the file position of every `every`th frame (0, every, 2 every, ...) as it is written,
  // so that the file can later be decoded in parts. Call before the first write.
  void keep_frame_positions(std::uint32_t every);
  // The positions kept so far.
  const std::vector<std::uint64_t>& frame_positions() const;
  // Digests the file as it is written (call before the first write); once finished, content()
  // is what the file holds (absent when the head ran past ContentDigest::kHead, or not kept).
  void keep_content();
  const std::optional<Content>& content() const;

  // Encodes the last partial frame, writes the final STREAMINFO over the placeholder and forces
  // the file to disk (or hands it to the syncer it was created with); answers the MD5 signature
  // the encoder worked out over exactly the samples handed to it, which that STREAMINFO carries.
  // The file is incomplete after a failure.
  Result<Md5, WriteError> finish() &&;

  struct State;

 private:
  explicit FlacWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace core::export_::flac_out
