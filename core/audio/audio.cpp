/*
 * Opens WAV or AIFF files and reads their uncompressed samples. open reads the first 12 bytes to
 * tell the containers apart, lets the container's chunk walk find the layout, and wraps the file
 * in a PcmReader. PcmReader reads through a BufferedFile and decodes raw bytes into 32-bit
 * integers or floats, one piece of at most 1 MiB at a time. read_f32 drives a reader over a frame
 * range and scales integers to full scale 1.0. Every failure comes back as an AudioError whose
 * kind decides the message.
 */
#include "core/audio/audio.h"
#include "core/base/clones.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/audio/aiff.h"
#include "core/audio/wav.h"
#include "core/base/text.h"

namespace core::audio {

using detail::BufferedFile;
using detail::PcmLayout;

// Any value other than Wav is named "Aiff".
std::string_view container_name(Container c) { return c == Container::Wav ? "Wav" : "Aiff"; }

// Example: 96000 Hz formats as "96.0", then loses the ".0", giving "WAV 24-bit / 96 kHz stereo".
// 44100 Hz stays "44.1".
std::string AudioInfo::describe() const {
  std::string rate = fmt::format("{:.1f}", static_cast<double>(sample_rate) / 1000.0);
  if (rate.size() >= 2 && rate.ends_with(".0")) rate.resize(rate.size() - 2);
  std::string chans = channels == 1   ? std::string("mono")
                      : channels == 2 ? std::string("stereo")
                                      : fmt::format("{} channels", channels);
  return fmt::format("{} {}-bit{} / {} kHz {}", container == Container::Wav ? "WAV" : "AIFF",
                     bits, float_ ? " float" : "", rate, chans);
}

// ---- AudioError ---------------------------------------------------------------------------------

AudioError AudioError::with_detail(Kind kind, std::string_view path, std::string detail) {
  AudioError e;
  e.kind_ = kind;
  e.path_ = std::string(path);
  e.detail_ = std::move(detail);
  return e;
}

AudioError AudioError::unsupported(std::string_view path, std::string message) {
  return with_detail(Kind::Unsupported, path, std::move(message));
}

AudioError AudioError::corrupt(std::string_view path, std::string message) {
  return with_detail(Kind::Corrupt, path, std::move(message));
}

AudioError AudioError::io(std::string_view path, base::OsError error) {
  AudioError e;
  e.kind_ = Kind::Io;
  e.path_ = std::string(path);
  e.os_ = error;
  return e;
}

// A read that ran out of bytes becomes a damaged-file error with the text "the file ends early".
// Any other failure keeps its operating system error.
AudioError AudioError::from_io(std::string_view path, const IoFailure& failure) {
  if (failure.eof) return corrupt(path, "the file ends early");
  return io(path, failure.os);
}

AudioError AudioError::not_regular(std::string_view path) {
  AudioError e;
  e.kind_ = Kind::NotRegular;
  e.path_ = std::string(path);
  return e;
}

// A default-constructed error. message() answers "cancelled" for Kind::Cancelled.
AudioError AudioError::cancelled() { return AudioError{}; }

std::string AudioError::message() const {
  switch (kind_) {
    case Kind::Io:
      return fmt::format("could not read {}: {}", base::lossy_utf8(path_), os_.message());
    case Kind::Unsupported:
      return fmt::format("{}: unsupported audio: {}", base::lossy_utf8(path_), detail_);
    case Kind::Corrupt:
      return fmt::format("{}: damaged audio file: {}", base::lossy_utf8(path_), detail_);
    case Kind::NotRegular:
      return fmt::format("{} is not a regular file", base::lossy_utf8(path_));
    case Kind::Cancelled:
      break;
  }
  return "cancelled";
}

// ---- Validation ---------------------------------------------------------------------------------

Result<void, AudioError> validate(const std::string& path, const AudioInfo& info) {
  // The checks run in a fixed order: channels, then rate, then sample format. A file with several
  // problems reports only the first.
  if (info.channels != 1 && info.channels != 2) {
    return fail(AudioError::unsupported(
        path, fmt::format("{} channels (only mono and stereo are supported)", info.channels)));
  }
  if (info.sample_rate < 44100 || info.sample_rate > 192000) {
    return fail(AudioError::unsupported(
        path, fmt::format("{} Hz is outside the supported 44.1\u2013192 kHz range", info.sample_rate)));
  }
  // Float samples must be 32-bit. Integer samples must be 16- or 24-bit, and 32-bit integers get
  // their own message pointing to the formats that work.
  if (info.float_) {
    if (info.bits != 32) {
      return fail(AudioError::unsupported(
          path, fmt::format("{}-bit float samples aren't supported", info.bits)));
    }
    return {};
  }
  if (info.bits == 16 || info.bits == 24) return {};
  if (info.bits == 32) {
    return fail(AudioError::unsupported(
        path, "32-bit integer samples aren't supported (use 16/24-bit or 32-bit float)"));
  }
  return fail(AudioError::unsupported(
      path, fmt::format("{}-bit samples aren't supported (use 16 or 24-bit)", info.bits)));
}

// ---- BufferedFile -------------------------------------------------------------------------------

namespace detail {

BufferedFile::BufferedFile(int fd) : fd_(fd), buf_(new std::uint8_t[kBufferSize]) {}

// The moved-from file keeps fd -1 and an empty buffer, so its destructor closes nothing.
BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buf_(std::move(other.buf_)),
      buf_start_(other.buf_start_),
      buf_len_(std::exchange(other.buf_len_, 0)),
      pos_(other.pos_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held before the move is closed first, so assigning over an open file does not
    // leak it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    buf_start_ = other.buf_start_;
    buf_len_ = std::exchange(other.buf_len_, 0);
    pos_ = other.pos_;
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BufferedFile, base::OpenError> BufferedFile::open(const std::string& path) {
  auto fd = base::open_regular(path);
  if (!fd) return fail(fd.error());
  return BufferedFile(*fd);
}

Result<std::uint64_t, IoFailure> BufferedFile::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(IoFailure{false, base::last_os_error()});
  return static_cast<std::uint64_t>(st.st_size);
}

// Loops until n bytes have arrived or the file ends, retrying reads interrupted by a signal. A
// count below n means end of file, not an error.
Result<std::size_t, IoFailure> BufferedFile::pread_full(std::uint8_t* out, std::size_t n,
                                                        std::uint64_t at) {
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  std::size_t got = 0;
  while (got < n) {
    // An offset the kernel cannot address lies past the end of any file.
    if (at > kMaxOffset - got) break;
    ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(IoFailure{false, base::last_os_error()});
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Reads at pos_. Bytes still in the buffer are copied from it first. A remainder of at least
// kBufferSize goes straight into `out`. A smaller one refills the buffer from pos_ and loops. A
// count below n means the file ended there.
Result<std::size_t, IoFailure> BufferedFile::read_full(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // The buffer answers only when pos_ lies inside [buf_start_, buf_start_ + buf_len_). A
    // set_position outside that window forces a refill.
    if (buf_len_ > 0 && pos_ >= buf_start_ && pos_ - buf_start_ < buf_len_) {
      auto at = static_cast<std::size_t>(pos_ - buf_start_);
      std::size_t take = std::min(n - got, buf_len_ - at);
      std::memcpy(out + got, buf_.get() + at, take);
      got += take;
      pos_ += take;
      continue;
    }
    std::size_t rest = n - got;
    if (rest >= kBufferSize) {
      auto r = pread_full(out + got, rest, pos_);
      if (!r) return fail(r.error());
      got += *r;
      pos_ += *r;
      break;
    }
    auto r = pread_full(buf_.get(), kBufferSize, pos_);
    // The buffer is marked empty on failure, so old bytes cannot be taken as coming from the new
    // position.
    if (!r) {
      buf_len_ = 0;
      return fail(r.error());
    }
    buf_start_ = pos_;
    buf_len_ = *r;
    if (*r == 0) break;
  }
  return got;
}

// A short read is reported as an end-of-file failure, which AudioError::from_io turns into "the
// file ends early".
Result<void, IoFailure> BufferedFile::read_exact(std::uint8_t* out, std::size_t n) {
  auto r = read_full(out, n);
  if (!r) return fail(r.error());
  if (*r < n) return fail(IoFailure{true, {}});
  return {};
}

}  // namespace detail

// ---- Decoding -----------------------------------------------------------------------------------

namespace {

// The hot loops below are written plainly so the compiler can vectorise them; each is built
// once for AVX2 and once for the baseline, picked at load time.
#define PH_HOT PLATTERHAND_CLONES("avx2", "default")

// The arithmetic right shift drops `shift` unused low bits and keeps the sign. For 16 bits in a
// 2-byte slot the shift is 0.
PH_HOT void decode_s16le(const std::uint8_t* p, std::size_t n, int shift, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
    out[i] = static_cast<std::int32_t>(v) >> shift;
  }
}

PH_HOT void decode_s16be(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>((p[2 * i] << 8) | p[2 * i + 1]));
    out[i] = v;
  }
}

// The three bytes go into the top 24 bits, and the arithmetic shift by 8 extends the sign. Bytes
// FF FF FF give 0xFFFFFF00, which becomes −1. Bytes 00 00 80 give −8388608.
void decode_s24le_plain(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = (static_cast<std::uint32_t>(p[3 * i]) << 8) |
                      (static_cast<std::uint32_t>(p[3 * i + 1]) << 16) |
                      (static_cast<std::uint32_t>(p[3 * i + 2]) << 24);
    out[i] = static_cast<std::int32_t>(u) >> 8;
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// 24-bit little-endian is the format of most recordings and the envelope's hot loop; the
// compiler's own vectorisation of the 3-byte stride is poor, so eight samples at a time are
// moved into place with one lane permute and one byte shuffle. Each step loads 32 bytes for 24
// used, so the last few samples go the plain way.
__attribute__((target("avx2"))) void decode_s24le_avx2(const std::uint8_t* p, std::size_t n,
                                                       std::int32_t* out) {
  // `lanes` puts raw bytes 0–15 in the low 128-bit lane and bytes 8–23 in the high lane. Each
  // `place` index picks from within its own lane, and −1 writes a zero low byte. High-lane index 4
  // is raw byte 12, the first byte of sample 4.
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 2, 3, 4, 5);
  const __m256i place = _mm256_setr_epi8(
      -1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11,
      -1, 4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15);
  std::size_t i = 0;
  // i + 11 <= n keeps the 32-byte load inside the 3n input bytes. Example: n = 19 gives steps at i
  // = 0 and i = 8 (the second reads bytes 24–55 of 57), and the plain loop decodes the last 3
  // samples.
  for (; i + 11 <= n; i += 8) {
    __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3 * i));
    __m256i v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(raw, lanes), place);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_srai_epi32(v, 8));
  }
  decode_s24le_plain(p + 3 * i, n - i, out + i);
}

void decode_s24le(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  // The CPU is tested only on the first call; later calls reuse the answer.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    decode_s24le_avx2(p, n, out);
  } else {
    decode_s24le_plain(p, n, out);
  }
}
#else
void decode_s24le(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  decode_s24le_plain(p, n, out);
}
#endif

// The 24-bit decode runs first, then any spare low bits of the slot are dropped in a second pass,
// only when there are any.
void decode_s24le(const std::uint8_t* p, std::size_t n, int shift, std::int32_t* out) {
  decode_s24le(p, n, out);
  if (shift != 0) {
    for (std::size_t i = 0; i < n; ++i) out[i] >>= shift;
  }
}

PH_HOT void decode_s24be(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = (static_cast<std::uint32_t>(p[3 * i]) << 24) |
                      (static_cast<std::uint32_t>(p[3 * i + 1]) << 16) |
                      (static_cast<std::uint32_t>(p[3 * i + 2]) << 8);
    out[i] = static_cast<std::int32_t>(u) >> 8;
  }
}

PH_HOT void decode_s32le(const std::uint8_t* p, std::size_t n, int shift, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = static_cast<std::uint32_t>(p[4 * i]) |
                      (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
                      (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
                      (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
    out[i] = static_cast<std::int32_t>(u) >> shift;
  }
}

PH_HOT void decode_s32be(const std::uint8_t* p, std::size_t n, std::int32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = (static_cast<std::uint32_t>(p[4 * i]) << 24) |
                      (static_cast<std::uint32_t>(p[4 * i + 1]) << 16) |
                      (static_cast<std::uint32_t>(p[4 * i + 2]) << 8) |
                      static_cast<std::uint32_t>(p[4 * i + 3]);
    out[i] = static_cast<std::int32_t>(u);
  }
}

// On a little-endian machine the bytes are already in float order and are copied as they are.
// Otherwise each value is assembled byte by byte and its bits are copied into place.
void decode_f32le(const std::uint8_t* p, std::size_t n, float* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, p, n * 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t u = static_cast<std::uint32_t>(p[4 * i]) |
                        (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
                        (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) |
                        (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
      std::memcpy(out + i, &u, 4);
    }
  }
}

// Pieces of sample data are read at most this many bytes at a time, so a header that declares
// billions of frames cannot make one read allocate for all of them: the output grows only as
// the bytes actually arrive.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

class PcmReader final : public AudioReader {
 public:
  // shift_ is the number of slot bits beyond the sample bits. For example, 16-bit samples in
  // 2-byte slots give 0.
  PcmReader(std::string path, BufferedFile file, const PcmLayout& layout)
      : path_(std::move(path)),
        file_(std::move(file)),
        info_(layout.info),
        frames_left_(layout.info.frames),
        data_offset_(layout.data_offset),
        slot_bytes_(layout.slot_bytes),
        little_endian_(layout.little_endian),
        shift_(layout.slot_bytes * 8 - layout.info.bits) {
    file_.set_position(data_offset_);
    frames_present_ = info_.frames;
    if (auto length = file_.size()) {
      const std::uint64_t frame_bytes = std::uint64_t{info_.channels} * slot_bytes_;
      // frames_present_ counts the whole frames the file actually holds after data_offset_, capped
      // at the header's count. Example: 24-bit stereo (6 bytes a frame), a 1000-byte file and
      // offset 44 give 956 / 6 = 159. If the size cannot be read, the header's count stands.
      const std::uint64_t held = *length > data_offset_ ? (*length - data_offset_) / frame_bytes : 0;
      frames_present_ = std::min(frames_present_, held);
    }
  }

  const AudioInfo& info() const override { return info_; }
  std::uint64_t frames_present() const override { return frames_present_; }

  Result<SampleBlock, AudioError> read(std::uint64_t max_frames) override {
    SampleBlock block;
    auto r = read_into(max_frames, block);
    if (!r) return fail(std::move(r.error()));
    return block;
  }

  // Reads min(frames_left_, max_frames) frames into `block`. When none are left, the block is
  // marked End with both lists empty. The list the format does not use is cleared, so a block
  // never carries samples of both kinds.
  Result<void, AudioError> read_into(std::uint64_t max_frames, SampleBlock& block) override {
    std::uint64_t n = std::min(frames_left_, max_frames);
    if (n == 0) {
      block.kind = SampleBlock::Kind::End;
      block.ints.clear();
      block.floats.clear();
      return {};
    }
    const std::size_t channels = info_.channels;
    const std::size_t frame_bytes = channels * slot_bytes_;
    // Example: 24-bit stereo has 6-byte frames, so a piece is 1048576 / 6 = 174762 frames.
    const std::uint64_t piece_frames = std::max<std::size_t>(1, kPieceBytes / frame_bytes);
    const std::uint64_t start = file_.position();

    block.kind = info_.float_ ? SampleBlock::Kind::Float : SampleBlock::Kind::Int;
    if (info_.float_) {
      block.ints.clear();
    } else {
      block.floats.clear();
    }
    // A block that fits in one piece keeps the size of the previous one when they match, so
    // reading a recording block after block never refills the list with zeros.
    if (n <= piece_frames) {
      if (auto r = read_piece(static_cast<std::size_t>(n), block, 0); !r) {
        return fail_at(start, r.error());
      }
    } else {
      // Pieces are appended one after another at sample index `at`. frames_left_ drops only after
      // every piece has arrived, so a failure partway counts nothing as read.
      std::size_t at = 0;
      for (std::uint64_t done = 0; done < n;) {
        auto k = static_cast<std::size_t>(std::min(piece_frames, n - done));
        if (auto r = read_piece(k, block, at); !r) return fail_at(start, r.error());
        at += k * channels;
        done += k;
      }
    }
    frames_left_ -= n;
    return {};
  }

  // Hands out the raw bytes of packed 24-bit little-endian integers without decoding them, or
  // nullopt for any other format so the caller uses read. The span points into the reader's reused
  // buffer, and the next read overwrites it. At the end it is empty.
  std::optional<Result<std::span<const std::uint8_t>, AudioError>> read_s24le(std::uint64_t max_frames) override {
    if (info_.float_ || slot_bytes_ != 3 || !little_endian_ || shift_ != 0) return std::nullopt;
    const std::size_t frame_bytes = std::size_t{info_.channels} * 3;
    // One piece at most (a header declaring billions of frames allocates nothing for them).
    const std::uint64_t piece_frames = std::max<std::size_t>(1, kPieceBytes / frame_bytes);
    const std::uint64_t n = std::min({frames_left_, max_frames, piece_frames});
    if (n == 0) return std::span<const std::uint8_t>();
    const std::uint64_t start = file_.position();
    const std::size_t bytes = static_cast<std::size_t>(n) * frame_bytes;
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    if (auto r = file_.read_exact(bytes_.data(), bytes); !r) {
      return Result<std::span<const std::uint8_t>, AudioError>(fail_at(start, r.error()));
    }
    frames_left_ -= n;
    return std::span<const std::uint8_t>(bytes_.data(), bytes);
  }

  // Frame == frames is allowed and leaves nothing to read. Example: 24-bit stereo, frame 1000 →
  // data_offset_ + 6000. The buffer is dropped so no bytes from the old position are served.
  Result<void, AudioError> seek(std::uint64_t frame) override {
    if (frame > info_.frames) {
      return fail(AudioError::corrupt(
          path_, fmt::format("can't seek to frame {} of {}", frame, info_.frames)));
    }
    file_.set_position(data_offset_ + frame * info_.channels * slot_bytes_);
    file_.drop_buffer();
    frames_left_ = info_.frames - frame;
    return {};
  }

 private:
  // Reads `frames` frames and decodes them into the block's list from sample index `at` on,
  // growing the list to hold them.
  Result<void, IoFailure> read_piece(std::size_t frames, SampleBlock& block, std::size_t at) {
    const std::size_t samples = frames * info_.channels;
    const std::size_t bytes = samples * slot_bytes_;
    // bytes_ only grows, so reading a recording in equal blocks allocates once.
    if (bytes_.size() < bytes) bytes_.resize(bytes);
    if (auto r = file_.read_exact(bytes_.data(), bytes); !r) return r;
    const std::uint8_t* p = bytes_.data();
    if (info_.float_) {
      block.floats.resize(at + samples);
      decode_f32le(p, samples, block.floats.data() + at);
      return {};
    }
    block.ints.resize(at + samples);
    std::int32_t* out = block.ints.data() + at;
    switch (slot_bytes_) {
      case 2:
        little_endian_ ? decode_s16le(p, samples, shift_, out) : decode_s16be(p, samples, out);
        break;
      case 3:
        little_endian_ ? decode_s24le(p, samples, shift_, out) : decode_s24be(p, samples, out);
        break;
      default:
        // Slots of any other width are decoded as 4-byte integers.
        little_endian_ ? decode_s32le(p, samples, shift_, out) : decode_s32be(p, samples, out);
        break;
    }
    return {};
  }

  // A failed read leaves the reader where it was: its frames are not counted as read.
  tl::unexpected<AudioError> fail_at(std::uint64_t start, const IoFailure& failure) {
    file_.set_position(start);
    file_.drop_buffer();
    return fail(AudioError::from_io(path_, failure));
  }

  std::string path_;
  std::vector<std::uint8_t> bytes_;  // reused from one read to the next
  BufferedFile file_;
  AudioInfo info_;
  // Frames between the current position and the header's frame count. This is what read_into and
  // read_s24le take from, and what seek resets.
  std::uint64_t frames_left_;
  std::uint64_t frames_present_;
  std::uint64_t data_offset_;
  std::uint8_t slot_bytes_;
  bool little_endian_;
  int shift_;
};

}  // namespace

std::unique_ptr<AudioReader> detail::make_pcm_reader(std::string path, BufferedFile file,
                                                     const PcmLayout& layout) {
  return std::make_unique<PcmReader>(std::move(path), std::move(file), layout);
}

// The fallback for readers that do not override read_into: it reads a fresh block and moves it
// into `block`, so storage is not reused.
Result<void, AudioError> AudioReader::read_into(std::uint64_t max_frames, SampleBlock& block) {
  auto r = read(max_frames);
  if (!r) return fail(std::move(r.error()));
  block = std::move(*r);
  return {};
}

// ---- open and read_f32 --------------------------------------------------------------------------

Result<std::unique_ptr<AudioReader>, AudioError> open(const std::string& path) {
  auto opened = BufferedFile::open(path);
  if (!opened) {
    if (opened.error().not_regular) return fail(AudioError::not_regular(path));
    return fail(AudioError::io(path, opened.error().os));
  }
  BufferedFile file = std::move(*opened);

  std::uint8_t head[12];
  auto got = file.read_full(head, sizeof head);
  if (!got) return fail(AudioError::from_io(path, got.error()));
  // Fewer than 12 bytes cannot hold the form header that tells the containers apart.
  if (*got < sizeof head) return fail(AudioError::corrupt(path, "the file is too short to be audio"));

  auto is = [&](std::size_t at, const char* id) { return std::memcmp(head + at, id, 4) == 0; };
  Result<PcmLayout, AudioError> layout = fail(AudioError::cancelled());
  // The form type is at bytes 8–11. The AIFC flag selects the compression check in the AIFF walk.
  if (is(0, "RIFF") && is(8, "WAVE")) {
    layout = wav::walk(path, file);
  } else if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) {
    layout = aiff::walk(path, file, is(8, "AIFC"));
  } else if (is(0, "RF64") || is(0, "BW64")) {
    return fail(AudioError::unsupported(path, "RF64/BW64 WAV files (over 4 GB) aren't supported yet"));
  } else {
    return fail(AudioError::unsupported(path, "not a WAV or AIFF file"));
  }
  if (!layout) return fail(std::move(layout.error()));
  return detail::make_pcm_reader(path, std::move(file), *layout);
}

namespace {

// A whole side is hundreds of megabytes of fresh memory, and touching it a 4 KiB page at a time
// costs more than decoding it; huge pages where the system offers them on request. Only whole
// 2 MiB stretches inside the list are advised, and a refusal changes nothing.
void advise_huge_pages(void* data, std::size_t bytes) {
  // Only the 2 MiB-aligned stretches that lie wholly inside the list are advised. Example: a list
  // at 0x300000 of 5 MiB rounds to 0x400000–0x800000, which is 4 MiB. A list shorter than one
  // aligned stretch advises nothing.
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t from = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t to = (begin + bytes) & ~(kHuge - 1);
  if (data != nullptr && to > from) {
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
}

}  // namespace

// The frames [first, end) are clipped to the header's frame count. An empty range gives the format
// and no samples. Samples are interleaved by channel as the file stores them.
Result<SamplesF32, AudioError> read_f32(const std::string& path, std::uint64_t first,
                                        std::uint64_t end) {
  auto opened = open(path);
  if (!opened) return fail(std::move(opened.error()));
  AudioReader& reader = **opened;
  SamplesF32 out{reader.info(), {}};
  const std::uint64_t stop = std::min(end, out.info.frames);
  const std::uint64_t count = first >= stop ? 0 : stop - first;
  if (count == 0) return out;
  if (auto r = reader.seek(first); !r) return fail(std::move(r.error()));

  const std::uint64_t channels = out.info.channels;
  // Reserved once for what the file holds, not for what its header may promise.
  constexpr std::uint64_t kPieceFrames = 65536;
  const std::uint64_t present = reader.frames_present();
  // The reservation counts only frames the file holds from `first` on. A header that promises more
  // does not make it reserve for them.
  const std::uint64_t expected = present > first ? std::min(count, present - first) : 0;
  out.samples.reserve(static_cast<std::size_t>(expected * channels));
  advise_huge_pages(out.samples.data(), out.samples.capacity() * sizeof(float));
  // Integers are scaled by 2^−(bits−1). For 16-bit, −32768 becomes −1.0 and 32767 becomes just
  // under 1.0. Floats pass through unchanged.
  const float scale = out.info.float_ ? 1.0f : std::ldexp(1.0f, -(static_cast<int>(out.info.bits) - 1));
  SampleBlock block;
  std::vector<float> converted;
  std::uint64_t gathered = 0;
  while (gathered < count) {
    // Reads at most 65536 frames a turn. A read error, including "the file ends early", ends the
    // whole call with that error.
    if (auto r = reader.read_into(std::min(count - gathered, kPieceFrames), block); !r) {
      return fail(std::move(r.error()));
    }
    if (block.is_end()) break;
    if (block.kind == SampleBlock::Kind::Float) {
      out.samples.insert(out.samples.end(), block.floats.begin(), block.floats.end());
    } else {
      // Converted beside the list and appended, so the list's memory is written once, never
      // zero-filled first.
      converted.resize(block.ints.size());
      for (std::size_t i = 0; i < block.ints.size(); ++i) {
        converted[i] = static_cast<float>(block.ints[i]) * scale;
      }
      out.samples.insert(out.samples.end(), converted.begin(), converted.end());
    }
    // block.size() counts samples, so dividing by the channel count gives the frames gathered.
    gathered += block.size() / channels;
  }
  return out;
}

}  // namespace core::audio
