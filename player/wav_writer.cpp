/*
 * Writes integer PCM samples to a WAV file through an in-memory buffer whose first bytes are a
 * header with zero sizes. write_sample packs samples little-endian and writes the buffer out at
 * file_pos_ when the next one would not fit; flush then rewrites the header to cover what is on
 * disk. complete pads and writes the final header, handing a failed data write to settle, and
 * sync_close forces the file out and closes it. Every path that closes the file first sets fd_ to
 * -1, so later calls fail with EBADF or do nothing.
 */
#include "player/wav_writer.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace player::recorder {

namespace {

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Little-endian, low byte first: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<std::uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Writes all of `data` at `offset`, retrying short writes.
core::Result<void, std::string> write_at(int fd, const std::uint8_t* data, std::size_t size,
                                         std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(os_error(errno));
    }
    // Zero bytes written counts as a full disk, so the loop cannot spin forever.
    if (n == 0) return core::fail(os_error(ENOSPC));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Function-local statics, made on first use. The mutex guards the hook between set_before_sync and
// sync_close on the writer's thread.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

std::function<int()>& before_sync() {
  static std::function<int()> hook;
  return hook;
}

}  // namespace

void set_before_sync(std::function<int()> hook) {
  std::lock_guard lock(hook_mutex());
  before_sync() = std::move(hook);
}

std::vector<std::uint8_t> WavWriter::header(std::uint32_t rate, std::uint16_t channels,
                                            std::uint16_t bits, std::uint64_t data_bytes) {
  const bool extensible = bits > 16;
  const std::uint32_t fmt_size = extensible ? 40 : 16;
  // 44 is 12 bytes of RIFF header, 24 of fmt chunk with a 16-byte body and 8 of data chunk header.
  // The 40-byte fmt body makes 68.
  const std::uint32_t header_size = extensible ? 68 : 44;
  const std::uint16_t block_align = static_cast<std::uint16_t>(channels * (bits / 8));
  // Counts everything after the first 8 bytes, plus a pad byte for odd data: 1001 data bytes in a
  // 44-byte file give 1001 + 36 + 1 = 1038.
  const std::uint64_t riff = data_bytes + header_size - 8 + (data_bytes & 1);
  std::vector<std::uint8_t> h;
  h.reserve(header_size);
  put_tag(h, "RIFF");
  put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(riff, 0xFFFFFFFFu)));
  put_tag(h, "WAVE");
  put_tag(h, "fmt ");
  put32(h, fmt_size);
  put16(h, extensible ? 0xFFFE : 1);
  put16(h, channels);
  put32(h, rate);
  put32(h, rate * block_align);
  put16(h, block_align);
  put16(h, bits);
  if (extensible) {
    put16(h, 22);
    put16(h, bits);  // valid bits
    // One mask bit per channel, so 2 channels give 3. From 32 on the shift would be undefined, so
    // all bits are set.
    put32(h, channels >= 32 ? 0xFFFFFFFFu : ((1u << channels) - 1));
    // KSDATAFORMAT_SUBTYPE_PCM
    static const std::uint8_t pcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                         0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    h.insert(h.end(), pcm, pcm + 16);
  }
  put_tag(h, "data");
  put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes, 0xFFFFFFFFu)));
  return h;
}

WavWriter::WavWriter(int fd, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits)
    : fd_(fd), rate_(rate), channels_(channels), bits_(bits) {}

WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(o.fd_),
      rate_(o.rate_),
      channels_(o.channels_),
      bits_(o.bits_),
      header_bytes_(o.header_bytes_),
      data_bytes_(o.data_bytes_),
      buffer_(std::move(o.buffer_)),
      used_(o.used_),
      file_pos_(o.file_pos_),
      kept_bytes_(o.kept_bytes_) {
  // The source gives up the descriptor, so only one destructor closes it.
  o.fd_ = -1;
}

WavWriter::~WavWriter() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<WavWriter, std::string> WavWriter::start(int fd, std::uint32_t rate,
                                                      std::uint16_t channels, std::uint16_t bits) {
  // start owns fd from the call on, so each refusal closes it.
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    ::close(fd);
    return core::fail("unsupported sample width of " + std::to_string(bits) + " bits");
  }
  if (channels == 0) {
    ::close(fd);
    return core::fail(std::string("no channels to write"));
  }
  WavWriter w(fd, rate, channels, bits);
  w.buffer_.resize(kBufferBytes);
  const auto h = header(rate, channels, bits, 0);
  std::memcpy(w.buffer_.data(), h.data(), h.size());
  w.used_ = h.size();
  // The header sits at the front of the first buffer write; header_bytes_ keeps its size, 44 or
  // 68.
  w.header_bytes_ = h.size();
  return w;
}

core::Result<void, std::string> WavWriter::write_sample(std::int32_t sample) {
  const std::size_t width = bits_ / 8;
  if (used_ + width > buffer_.size()) {
    if (auto r = write_out(); !r) return r;
  }
  std::uint8_t* p = buffer_.data() + used_;
  if (bits_ == 8) {
    // 8-bit WAV is unsigned: -128 becomes 0 and 0 becomes 128.
    p[0] = static_cast<std::uint8_t>(sample + 128);
  } else {
    const auto u = static_cast<std::uint32_t>(sample);
    // Takes the low bytes of the two's complement value, so a 24-bit -1 is FF FF FF.
    for (std::size_t i = 0; i < width; ++i) p[i] = static_cast<std::uint8_t>(u >> (8 * i));
  }
  used_ += width;
  data_bytes_ += width;
  return {};
}

core::Result<void, std::string> WavWriter::write_out() {
  if (fd_ < 0) return core::fail(os_error(EBADF));
  if (used_ == 0) return {};
  auto r = write_at(fd_, buffer_.data(), used_, file_pos_);
  if (!r) return r;
  file_pos_ += used_;
  used_ = 0;
  return {};
}

core::Result<void, std::string> WavWriter::rewrite_header() {
  // Only what reached the file counts, so the sizes never promise bytes that are not there.
  const std::uint64_t on_disk = file_pos_ > header_bytes_ ? file_pos_ - header_bytes_ : 0;
  const auto h = header(rate_, channels_, bits_, on_disk);
  // Until the first write-out the header is still in the buffer, so nothing is rewritten.
  if (file_pos_ < header_bytes_) return {};
  return write_at(fd_, h.data(), h.size(), 0);
}

core::Result<void, std::string> WavWriter::flush() {
  // Data goes first, then the header, so the header never counts bytes still in the buffer.
  if (auto r = write_out(); !r) return r;
  return rewrite_header();
}

core::Result<void, std::string> WavWriter::finish() {
  if (auto r = complete(); !r) return r;
  return sync_close();
}

std::uint64_t WavWriter::frames_kept() const {
  const std::uint64_t frame = static_cast<std::uint64_t>(channels_) * (bits_ / 8);
  return frame == 0 ? 0 : kept_bytes_ / frame;
}

core::Result<void, std::string> WavWriter::sync_close() {
  if (fd_ < 0) return {};
  std::function<int()> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = before_sync();
  }
  // The hook is copied under the lock and called outside it. A nonzero answer takes the place of
  // fsync and of its error.
  const int injected = hook ? hook() : 0;
  core::Result<void, std::string> r;
  if (injected != 0) r = core::fail(os_error(injected));
  else if (::fsync(fd_) != 0) r = core::fail(os_error(errno));
  const int fd = fd_;
  // Cleared before close, so the file is never closed twice. close's error only counts when
  // nothing failed before it.
  fd_ = -1;
  if (::close(fd) != 0 && r) r = core::fail(os_error(errno));
  return r;
}

core::Result<void, std::string> WavWriter::complete() {
  if (fd_ < 0) return core::fail(os_error(EBADF));
  // An odd data chunk takes a pad byte, which the RIFF size already counts.
  if (data_bytes_ & 1) {
    if (used_ + 1 > buffer_.size())
      if (auto r = write_out(); !r) return settle(r.error());
    // The pad byte goes into the buffer but not into data_bytes_, so the data size stays odd.
    buffer_[used_++] = 0;
  }
  auto r = write_out();
  if (!r) return settle(r.error());
  const auto h = header(rate_, channels_, bits_, data_bytes_);
  r = write_at(fd_, h.data(), h.size(), 0);
  if (!r) {
    // the header's blocks are on disk already, so this is no full disk: say what the file holds
    kept_bytes_ = data_bytes_;
    const int fd = fd_;
    fd_ = -1;
    ::close(fd);
    return r;
  }
  kept_bytes_ = data_bytes_;
  return {};
}

core::Result<void, std::string> WavWriter::settle(const std::string& error) {
  // What did reach the disk (a write that failed part way included) is kept: the file is cut
  // after its last whole frame and the header covers exactly that, so nothing lies outside the
  // data chunk. The header's blocks are on disk already, so rewriting it needs no room.
  const int fd = fd_;
  fd_ = -1;
  struct stat st {};
  const std::uint64_t align = static_cast<std::uint64_t>(channels_) * (bits_ / 8);
  if (align > 0 && ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= header_bytes_) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // Keeps whole frames only: a 44-byte header, 4-byte frames and a 1047-byte file give 1000 data
    // bytes and keep 1044.
    std::uint64_t data = (size - header_bytes_) / align * align;
    std::uint64_t keep = header_bytes_ + data;
    // Odd data needs an odd frame size, such as mono 24-bit. When bytes remain past the cut, a pad
    // byte is written at keep and the frames stay; otherwise one frame goes, making data even.
    if (data & 1) {
      if (size > keep) {
        // the pad byte of an odd data chunk fits where the cut frame began
        const std::uint8_t zero = 0;
        if (write_at(fd, &zero, 1, keep)) ++keep;
        else data -= align, keep = header_bytes_ + data;
      } else {
        data -= align;
        keep = header_bytes_ + data;
      }
    }
    // The header is rewritten only once the cut succeeded, and kept_bytes_ follows it.
    if (::ftruncate(fd, static_cast<off_t>(keep)) == 0) {
      const auto h = header(rate_, channels_, bits_, data);
      (void)write_at(fd, h.data(), h.size(), 0);
      kept_bytes_ = data;
    }
    (void)::fsync(fd);
  }
  ::close(fd);
  // Always fails with the write's error, whatever the cleanup managed.
  return core::fail(error);
}

}  // namespace player::recorder
