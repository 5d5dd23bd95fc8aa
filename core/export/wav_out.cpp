/*
 * Writes a WAV file in one pass. create writes a header for the format with zero sizes. write
 * appends each block as little-endian samples and counts the data bytes. finish appends the pad
 * byte and tag pieces, then patches the RIFF size, the float fact count and the data size at fixed
 * offsets. finish takes the writer as an rvalue, which ends its use.
 */
#include "core/export/wav_out.h"

#include <cstring>

#include "core/export/tags_detail.h"

namespace core::export_::wav_out {

namespace {

// The RIFF size field is 32 bits, so the chunk body must stay below 2^32 bytes.
constexpr std::uint64_t kRiffLimit = std::uint64_t{1} << 32;
// In the float header, 12 bytes of RIFF head, the 8 + 18 byte fmt chunk and the fact chunk's
// 8-byte head put its frame count at byte 46.
constexpr std::uint64_t kFactCountOffset = 46;

void put_le16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v));
  out.push_back(static_cast<char>(v >> 8));
}

std::string le32(std::uint32_t v) {
  std::string out;
  tags::put_le32(out, v);
  return out;
}

}  // namespace

// Each header is 12 bytes of RIFF head, 8 bytes per chunk head, and the fmt body. That gives 16 +
// 8 for PCM (44), 18 + 8 plus a 12-byte fact chunk for float (58), and 40 + 8 for extensible (68).
std::uint32_t header_size(std::uint16_t bits, bool float_) { return float_ ? 58 : bits == 16 ? 44 : 68; }

WavWriter::WavWriter(OutFile file, std::uint16_t channels, std::uint16_t bits, bool float_)
    : file_(std::move(file)), channels_(channels), bits_(bits), float_(float_) {}

Result<WavWriter, WriteError> WavWriter::create(const std::string& path, std::uint32_t sample_rate,
                                                std::uint16_t channels, std::uint16_t bits, bool float_,
                                                SyncLater later) {
  auto file = OutFile::create(path, later);
  if (!file) return fail(WriteError::from_os(file.error()));
  // Bytes per frame: 2 channels of 24 bits give 6, and the byte rate below is the sample rate
  // times this.
  const auto align = static_cast<std::uint16_t>(channels * (bits / 8));
  std::string h("RIFF\0\0\0\0WAVEfmt ", 16);
  // The fmt body size and format tag are 18 and 3 for float, 16 and 1 for 16-bit PCM, and 40 and
  // 0xFFFE (extensible) otherwise.
  tags::put_le32(h, float_ ? 18 : bits == 16 ? 16 : 40);
  put_le16(h, float_ ? 3 : bits == 16 ? 1 : 0xFFFE);
  put_le16(h, channels);
  tags::put_le32(h, sample_rate);
  tags::put_le32(h, sample_rate * align);
  put_le16(h, align);
  put_le16(h, bits);
  // Float adds an empty extension size and a fact chunk whose frame count stays 0 until finish.
  if (float_) {
    put_le16(h, 0);
    h.append("fact", 4);
    tags::put_le32(h, 4);
    tags::put_le32(h, 0);
  } else if (bits != 16) {
    put_le16(h, 22);
    put_le16(h, bits);
    tags::put_le32(h, channels == 1 ? 4 : 3);  // front centre, or front left and right
    h.append("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  }
  h.append("data\0\0\0\0", 8);
  WavWriter w(std::move(*file), channels, bits, float_);
  if (auto r = w.file_.write(h); !r) return fail(WriteError::from_os(r.error()));
  return w;
}

Result<void, WriteError> WavWriter::write(const audio::SampleBlock& block) {
  bytes_.clear();
  if (block.kind == audio::SampleBlock::Kind::Float) {
    bytes_.resize(block.floats.size() * 4);
    char* out = bytes_.data();
    for (float f : block.floats) {
      std::uint32_t v;
      std::memcpy(&v, &f, 4);
      out[0] = static_cast<char>(v);
      out[1] = static_cast<char>(v >> 8);
      out[2] = static_cast<char>(v >> 16);
      out[3] = static_cast<char>(v >> 24);
      out += 4;
    }
  } else if (block.kind == audio::SampleBlock::Kind::Int) {
    // 24-bit samples keep their low three bytes, least significant first, so -1 becomes FF FF FF.
    const std::size_t width = bits_ / 8;
    bytes_.resize(block.ints.size() * width);
    char* out = bytes_.data();
    if (width == 2) {
      for (std::int32_t s : block.ints) {
        out[0] = static_cast<char>(s);
        out[1] = static_cast<char>(s >> 8);
        out += 2;
      }
    } else {
      for (std::int32_t s : block.ints) {
        out[0] = static_cast<char>(s);
        out[1] = static_cast<char>(s >> 8);
        out[2] = static_cast<char>(s >> 16);
        out += 3;
      }
    }
  }
  data_bytes_ += bytes_.size();
  if (auto r = file_.write(bytes_); !r) return fail(WriteError::from_os(r.error()));
  return {};
}

Result<void, WriteError> WavWriter::finish(std::span<const std::string_view> pieces) && {
  const std::uint64_t data_size_at = header_size(bits_, float_) - 4;
  const std::uint64_t pad = data_bytes_ % 2;
  std::uint64_t tag_bytes = 0;
  for (auto p : pieces) tag_bytes += p.size();
  // The RIFF size counts everything after its own first 8 bytes. A 16-bit mono file with 6 data
  // bytes and no tags gives 44 - 8 + 6 = 42.
  const std::uint64_t riff = data_size_at - 4 + data_bytes_ + pad + tag_bytes;
  // The data size itself must fit its field too; it is never larger than the RIFF size.
  if (riff >= kRiffLimit) return fail(WriteError::from_text("track is too long for WAV (4 GB limit)"));
  // An odd data chunk takes a zero pad byte, which the data size does not count.
  if (pad) {
    if (auto r = file_.write(std::string_view("\0", 1)); !r) return fail(WriteError::from_os(r.error()));
  }
  for (auto p : pieces)
    if (auto r = file_.write(p); !r) return fail(WriteError::from_os(r.error()));
  if (auto r = file_.flush(); !r) return fail(WriteError::from_os(r.error()));
  if (auto r = file_.write_at(4, le32(static_cast<std::uint32_t>(riff))); !r) return fail(WriteError::from_os(r.error()));
  if (float_) {
    // Frames are the float data bytes divided by 4 per channel, so 80 bytes of stereo are 10
    // frames.
    const std::uint64_t frames = data_bytes_ / (std::uint64_t{channels_} * 4);
    if (auto r = file_.write_at(kFactCountOffset, le32(static_cast<std::uint32_t>(frames))); !r)
      return fail(WriteError::from_os(r.error()));
  }
  if (auto r = file_.write_at(data_size_at, le32(static_cast<std::uint32_t>(data_bytes_))); !r)
    return fail(WriteError::from_os(r.error()));
  if (auto r = file_.sync_and_close(); !r) return fail(WriteError::from_os(r.error()));
  return {};
}

}  // namespace core::export_::wav_out
