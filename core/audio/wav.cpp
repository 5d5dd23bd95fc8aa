/*
 * Finds where the PCM samples of a RIFF/WAVE file lie and describes them. walk reads one 8-byte
 * chunk header at a time (four tag bytes, then a little-endian 32-bit size) and skips every chunk
 * it does not know. The first bytes of each fmt chunk go to parse_fmt, and the last fmt chunk read
 * is the one kept. The walk ends at the first data chunk, where that Format and the chunk size
 * become a PcmLayout. A data chunk met before any fmt chunk is refused.
 */
#include "core/audio/wav.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

namespace core::audio::wav {

namespace {

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Header chunks are read at most this deep, so a huge fmt chunk costs nothing.
constexpr std::size_t kHeaderDepth = 1024;

struct Format {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t block_align = 0;
  std::uint16_t slot_bits = 0;
  std::uint16_t sample_bits = 0;
  bool float_ = false;
};

std::string slots_text(unsigned sample_bits, unsigned slot_bits) {
  return fmt::format("{}-bit samples in {}-bit slots aren't supported", sample_bits, slot_bits);
}

// Reads the fixed 16-byte header: format code at 0, channels at 2, rate at 4, block align at 12,
// bits per slot at 14.
Result<Format, AudioError> parse_fmt(const std::string& path, const std::uint8_t* b,
                                     std::uint32_t size) {
  if (size < 16) return fail(AudioError::corrupt(path, "fmt chunk is too short"));
  Format f;
  std::uint16_t code = le16(b);
  f.channels = le16(b + 2);
  f.sample_rate = le32(b + 4);
  f.block_align = le16(b + 12);
  f.slot_bits = le16(b + 14);
  f.sample_bits = f.slot_bits;
  if (code == 0xFFFE) {
    if (size < 40) return fail(AudioError::corrupt(path, "extensible fmt chunk is too short"));
    // A zero valid-bits field keeps sample_bits equal to the slot width.
    if (std::uint16_t valid = le16(b + 18); valid != 0) f.sample_bits = valid;
    // Only the first two bytes of the sub-format GUID name the format; the rest is the same
    // fixed suffix for every format this reader takes.
    code = le16(b + 24);
  }
  if (code == 1) {
    f.float_ = false;
  } else if (code == 3) {
    f.float_ = true;
  } else {
    return fail(AudioError::unsupported(
        path, fmt::format("compressed WAV (format 0x{:04X}) isn't supported", code)));
  }
  // 20 valid bits in 24-bit slots pass; 24 bits in 20-bit slots, or any slot width that is not
  // whole bytes, are refused.
  if (f.slot_bits % 8 != 0 || f.slot_bits < f.sample_bits) {
    return fail(AudioError::unsupported(path, slots_text(f.sample_bits, f.slot_bits)));
  }
  return f;
}

}  // namespace

Result<detail::PcmLayout, AudioError> walk(const std::string& path, detail::BufferedFile& file) {
  // Byte 12 is just past the 12-byte RIFF/WAVE preamble.
  file.set_position(12);
  std::optional<Format> format;
  std::uint8_t body[kHeaderDepth];
  for (;;) {
    std::uint8_t head[8];
    auto got = file.read_full(head, sizeof head);
    if (!got) return fail(AudioError::from_io(path, got.error()));
    // A short header read means the end of the file, so the walk stops with "missing audio data".
    if (*got < sizeof head) break;
    const std::uint32_t size = le32(head + 4);
    const std::uint64_t payload = file.position();
    // 64-bit, so a size near 2^32 cannot wrap round and send the walk backwards.
    const std::uint64_t next = payload + size + (size & 1u);

    if (std::memcmp(head, "fmt ", 4) == 0) {
      std::size_t take = std::min<std::size_t>(size, kHeaderDepth);
      if (auto r = file.read_exact(body, take); !r) {
        return fail(AudioError::from_io(path, r.error()));
      }
      // parse_fmt gets the declared size, not the clipped count, and it reads at most the first 40
      // bytes.
      auto parsed = parse_fmt(path, body, size);
      if (!parsed) return fail(std::move(parsed.error()));
      format = *parsed;
      file.set_position(next);
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!format) return fail(AudioError::corrupt(path, "missing fmt chunk"));
      const Format& f = *format;
      // A recorder stopped before it went back to fix its header leaves 0 or 0xFFFFFFFF here;
      // its samples then run to the end of the file.
      std::uint64_t data_bytes = size;
      if (size == 0 || size == 0xFFFFFFFFu) {
        auto length = file.size();
        if (!length) return fail(AudioError::from_io(path, length.error()));
        const std::uint64_t rest = *length > payload ? *length - payload : 0;
        // With 1000 bytes left, a size of 0xFFFFFFFF becomes 1000, while a size of 0 always takes
        // the rest.
        if (size == 0 || size > rest) data_bytes = rest;
      }
      detail::PcmLayout layout;
      // 1000 bytes of 16-bit stereo (block_align 4) give 250 frames; a zero block_align divides by
      // 1 here and is refused by the check further down.
      layout.info.frames = data_bytes / (f.block_align == 0 ? 1u : f.block_align);
      layout.info.sample_rate = f.sample_rate;
      layout.info.channels = f.channels;
      layout.info.bits = f.sample_bits;
      layout.info.container = Container::Wav;
      layout.info.float_ = f.float_;
      if (auto v = validate(path, layout.info); !v) return fail(std::move(v.error()));
      // This check comes after validate, so validate's refusals are reported first.
      if (f.slot_bits > 32) {
        return fail(AudioError::unsupported(path, slots_text(f.sample_bits, f.slot_bits)));
      }
      // Stereo in 24-bit slots must have block_align 6.
      if (f.block_align != static_cast<std::uint32_t>(f.channels) * f.slot_bits / 8) {
        return fail(AudioError::corrupt(path, "fmt chunk has an inconsistent block size"));
      }
      layout.data_offset = payload;
      layout.slot_bytes = static_cast<std::uint8_t>(f.slot_bits / 8);
      layout.little_endian = true;
      return layout;
    } else {
      file.set_position(next);
    }
  }
  return fail(AudioError::corrupt(path, "missing audio data"));
}

}  // namespace core::audio::wav
