// The WAV file of a recording: integer PCM through a 1 MiB buffer, a 44-byte header for 16-bit
// files and a 68-byte extensible header for wider ones, with the RIFF and data sizes rewritten at
// every flush so the file on disk is always a valid WAV up to its last flush.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace player::recorder {

class WavWriter {
 public:
  static constexpr std::size_t kBufferBytes = 1 << 20;

  // Takes ownership of `fd` (open for writing, empty). Fails for widths other than 8, 16, 24, 32.
  static core::Result<WavWriter, std::string> start(int fd, std::uint32_t rate,
                                                    std::uint16_t channels, std::uint16_t bits);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  ~WavWriter();

  std::size_t header_bytes() const { return header_bytes_; }
  // Appends one sample of `bits` bits (8-bit samples are stored offset by 128). Fails with the
  // operating system's text when the buffer had to be written out and that failed.
  core::Result<void, std::string> write_sample(std::int32_t sample);
  // Writes the buffer out and rewrites the header sizes.
  core::Result<void, std::string> flush();
  // `complete`, then `sync_close`; later calls fail.
  core::Result<void, std::string> finish();
  // Writes everything out with the final header: from then on a reader of the file finds the
  // whole recording. When the data can't be written out (a full disk), the file is cut after the
  // last whole frame that reached the disk, its header sizes cover exactly those frames, it is
  // closed, and the write's error is the answer.
  core::Result<void, std::string> complete();
  // Forces the file to disk and closes it (nothing to do once it is closed).
  core::Result<void, std::string> sync_close();
  // Whether the file is still open.
  bool open() const { return fd_ >= 0; }
  // The whole frames the file holds once `complete` (or `finish`) has answered.
  std::uint64_t frames_kept() const;

  // The header of a file of `data_bytes` sample bytes.
  static std::vector<std::uint8_t> header(std::uint32_t rate, std::uint16_t channels,
                                          std::uint16_t bits, std::uint64_t data_bytes);

 private:
  WavWriter(int fd, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits);
  core::Result<void, std::string> write_out();
  core::Result<void, std::string> rewrite_header();
  // Makes the file hold whole frames only, with a header that covers them all; closes it.
  core::Result<void, std::string> settle(const std::string& error);

  int fd_ = -1;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint16_t bits_ = 0;
  std::size_t header_bytes_ = 0;
  std::uint64_t data_bytes_ = 0;  // sample bytes handed over so far (buffered included)
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  std::uint64_t file_pos_ = 0;  // where the next buffer write goes
  std::uint64_t kept_bytes_ = 0;  // sample bytes in the completed file
};

// Tests hold a recording's sync here (nothing else sets it): called on the writer's thread right
// before a completed file is forced to disk; an answer other than 0 is the error number the sync
// then fails with, as a disk that reports its failure only at fsync fails it. Nothing removes it
// but a call with an empty one.
void set_before_sync(std::function<int()> hook);

}  // namespace player::recorder
