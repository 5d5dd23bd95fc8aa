// Reading recordings: WAV (PCM, float, extensible) and AIFF/AIFC files, mono or stereo,
// 44.1-192 kHz, 16/24-bit integer or 32-bit float. Every consumer of audio goes through `open`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/file.h"
#include "core/base/result.h"

namespace core::audio {

enum class Container : std::uint8_t { Wav, Aiff };

// "Wav" or "Aiff": the names the shell shows in its file records.
std::string_view container_name(Container c);

// The format of an opened recording.
struct AudioInfo {
  std::uint64_t frames = 0;       // sample frames (one sample per channel)
  std::uint32_t sample_rate = 0;  // frames per second
  std::uint16_t channels = 0;     // 1 or 2 once validated
  std::uint16_t bits = 0;         // valid bits per sample: 16/24 integer, 32 float
  Container container = Container::Wav;
  bool float_ = false;  // 32-bit IEEE float samples (WAV only)

  // "WAV 24-bit / 96 kHz stereo", "AIFF 16-bit / 44.1 kHz stereo", "WAV 32-bit float / 48 kHz mono".
  std::string describe() const;

  friend bool operator==(const AudioInfo&, const AudioInfo&) = default;
};

// What one `read` yields: whole interleaved frames, or the end of the recording.
struct SampleBlock {
  enum class Kind : std::uint8_t { End, Int, Float };
  Kind kind = Kind::End;
  // Int: each sample right-justified to the valid bit count (24-bit: -8388608..8388607).
  std::vector<std::int32_t> ints;
  // Float: the stored IEEE singles, unchanged.
  std::vector<float> floats;

  bool is_end() const { return kind == Kind::End; }
  // Samples in the block (ints or floats, whichever the kind uses).
  std::size_t size() const { return kind == Kind::Int ? ints.size() : kind == Kind::Float ? floats.size() : 0; }
};

// A failed read or reposition of the file: an operating-system error, or (eof) the end of the
// file arrived before the bytes wanted.
struct IoFailure {
  bool eof = false;
  base::OsError os;
};

// The error of all audio input and of the loudness envelope.
class AudioError {
 public:
  enum class Kind : std::uint8_t { Io, Unsupported, Corrupt, Cancelled, NotRegular };

  static AudioError unsupported(std::string_view path, std::string message);
  static AudioError corrupt(std::string_view path, std::string message);
  // `Corrupt` "the file ends early" for an unexpected end of file, else `Io` with the OS error.
  static AudioError from_io(std::string_view path, const IoFailure& failure);
  static AudioError io(std::string_view path, base::OsError error);
  // The path names a FIFO, a device, a folder or a socket, not a file that can be read as audio.
  static AudioError not_regular(std::string_view path);
  static AudioError cancelled();

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  // The Unsupported/Corrupt message without the path ("missing audio data"); empty otherwise.
  const std::string& detail() const { return detail_; }
  const base::OsError& os_error() const { return os_; }

  // "could not read {path}: {os}", "{path}: unsupported audio: {detail}",
  // "{path}: damaged audio file: {detail}", "{path} is not a regular file" or "cancelled".
  std::string message() const;

 private:
  static AudioError with_detail(Kind kind, std::string_view path, std::string detail);

  Kind kind_ = Kind::Cancelled;
  std::string path_;
  std::string detail_;
  base::OsError os_;
};

// A sequential sample reader over one open file; `open` is the only maker. Destroying it closes
// the file. One thread at a time; it may be handed to another thread.
class AudioReader {
 public:
  virtual ~AudioReader() = default;

  virtual const AudioInfo& info() const = 0;
  // Up to `max_frames` whole frames from the current position; End when none are left or 0 were
  // asked for. Fails with "the file ends early" when the data stops short (frames left unchanged).
  virtual Result<SampleBlock, AudioError> read(std::uint64_t max_frames) = 0;
  // Next read starts at `frame`; `frame` == frames is allowed. Beyond it: "can't seek to frame ...".
  virtual Result<void, AudioError> seek(std::uint64_t frame) = 0;

  // `read` into `block`, reusing its storage: the hot loops read a whole recording through one
  // block. Same results and errors as `read` (on failure `block` holds nothing meaningful).
  virtual Result<void, AudioError> read_into(std::uint64_t max_frames, SampleBlock& block);

  // How many of the `frames` the file held when it was opened: a header may promise more than
  // ever arrived. Only for sizing memory; reading still decides where the data ends.
  virtual std::uint64_t frames_present() const { return info().frames; }

  // The undecoded bytes of the next frames of a recording stored as 24-bit little-endian
  // integers in 3-byte slots (the common recording format), for a hot loop that decodes as it
  // goes: the frames `read_into` would give (up to `max_frames`, but never more than a
  // megabyte's worth at a time), with the same errors; empty at the end. The bytes stay valid until
  // the next read or seek. Absent (nothing read) for every other format and reader.
  virtual std::optional<Result<std::span<const std::uint8_t>, AudioError>> read_s24le(std::uint64_t max_frames) {
    (void)max_frames;
    return std::nullopt;
  }
};

// Recognises the container, walks its chunks, validates the format and gives a reader at frame
// 0. Fails with Io (cannot open/read), Unsupported or Corrupt (each with its exact text).
Result<std::unique_ptr<AudioReader>, AudioError> open(const std::string& path);

// Refuses what the readers do not handle: channels, rate, float width, integer width (in this
// order of checks); each refusal is Unsupported.
Result<void, AudioError> validate(const std::string& path, const AudioInfo& info);

// Frames [first, end) of a file as interleaved floats in [-1, 1) (end clamped to the file's
// length; first >= end gives no samples without reading). Opens and closes the file itself.
struct SamplesF32 {
  AudioInfo info;
  std::vector<float> samples;
};
Result<SamplesF32, AudioError> read_f32(const std::string& path, std::uint64_t first,
                                        std::uint64_t end);

// ---- Shared by the WAV and AIFF readers --------------------------------------------------------
namespace detail {

// A file read through an 8192-byte buffer at a logical position (pread, so repositioning is free
// and never a read). Reads of a buffer's size or more go straight into the caller's memory.
class BufferedFile {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Only a regular file is opened, and the open never waits (see base::open_regular).
  static Result<BufferedFile, base::OpenError> open(const std::string& path);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  ~BufferedFile();

  // Reads `n` bytes, fewer only at the end of the file; answers how many arrived.
  Result<std::size_t, IoFailure> read_full(std::uint8_t* out, std::size_t n);
  // Reads exactly `n` bytes; the end of the file first is an eof failure.
  Result<void, IoFailure> read_exact(std::uint8_t* out, std::size_t n);
  // Moves the logical position (anywhere, past the end too); the buffer is kept while it covers
  // the new position.
  void set_position(std::uint64_t pos) { pos_ = pos; }
  // Drops the buffered bytes, so the next read goes to the file.
  void drop_buffer() { buf_len_ = 0; }
  // The file's current length in bytes.
  Result<std::uint64_t, IoFailure> size() const;
  std::uint64_t position() const { return pos_; }

 private:
  explicit BufferedFile(int fd);
  Result<std::size_t, IoFailure> pread_full(std::uint8_t* out, std::size_t n, std::uint64_t at);

  int fd_ = -1;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::uint64_t buf_start_ = 0;  // file offset of buf_[0]
  std::size_t buf_len_ = 0;
  std::uint64_t pos_ = 0;
};

// Where a container's samples lie and how they are stored, as found by its chunk walk.
struct PcmLayout {
  AudioInfo info;
  std::uint64_t data_offset = 0;  // byte offset of frame 0
  std::uint8_t slot_bytes = 2;    // 2, 3 or 4
  bool little_endian = true;
};

// The one reader behind both containers.
std::unique_ptr<AudioReader> make_pcm_reader(std::string path, BufferedFile file,
                                             const PcmLayout& layout);

}  // namespace detail
}  // namespace core::audio
