// One WAV track file: a header matching the output format (44 bytes for 16-bit PCM, 58 for
// float with its "fact" chunk, 68 for 24-bit extensible), the audio, then the tag chunks. The
// sizes are filled in when the file is finished.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/audio/audio.h"
#include "core/base/result.h"
#include "core/export/out_file.h"

namespace core::export_::wav_out {

// The header's length for an output format.
std::uint32_t header_size(std::uint16_t bits, bool float_);

class WavWriter {
 public:
  // Creates `path` (see create_exclusive) and writes the header with zero sizes. `bits` is 16 or
  // 24 for integers, 32 with `float_`. Fails with the OS error.
  static Result<WavWriter, WriteError> create(const std::string& path, std::uint32_t sample_rate,
                                              std::uint16_t channels, std::uint16_t bits, bool float_,
                                              SyncLater later = {});

  // Appends a block of the writer's kind (float blocks to a float file, integers within the bit
  // depth otherwise). Fails with the OS error.
  Result<void, WriteError> write(const audio::SampleBlock& block);
  // Pads odd data, appends `pieces`, fills in the sizes and forces the file to disk (or hands it
  // to the syncer it was created with). Fails with "track is too long for WAV (4 GB limit)"
  // (nothing appended) or the OS error.
  Result<void, WriteError> finish(std::span<const std::string_view> pieces) &&;
  // Digests the file as it is written (call before the first write); once finished, content()
  // is what the file holds.
  void keep_content() { file_.keep_content(); }
  const std::optional<Content>& content() const { return file_.content(); }

 private:
  WavWriter(OutFile file, std::uint16_t channels, std::uint16_t bits, bool float_);
  OutFile file_;
  std::uint16_t channels_;
  std::uint16_t bits_;
  bool float_;
  std::uint64_t data_bytes_ = 0;
  std::string bytes_;  // one block converted, reused
};

}  // namespace core::export_::wav_out
