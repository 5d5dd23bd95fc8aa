/*
 * Reads the chunk list of an AIFF or AIFC file to find the format values in its COMM chunk and the
 * start of the sample data in its SSND chunk, and turns them into a PcmLayout for the shared PCM
 * reader. walk drives the loop over chunk headers, passes each COMM body to parse_comm, and checks
 * the result with validate. extended_to_double decodes the 80-bit sample rate stored in COMM. Only
 * uncompressed samples are accepted: big-endian for AIFF and for AIFC NONE or twos, and
 * little-endian for AIFC sowt.
 */
#include "core/audio/aiff.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/base/number.h"
#include "core/base/text.h"

namespace core::audio::aiff {

namespace {

// Big-endian reads, used for the chunk sizes and the COMM fields.
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The COMM bytes are read into a stack buffer of this size; parse_comm looks at no more than the
// first 22 of them.
constexpr std::size_t kHeaderDepth = 1024;

struct Common {
  std::uint16_t channels = 0;
  std::uint32_t frames = 0;
  std::uint16_t bits = 0;
  double sample_rate = 0;
  bool little_endian = false;
};

// Field offsets: channels at 0, frame count at 2, bits at 6, the 80-bit rate at 8, and for AIFC
// only the 4-byte compression type at 18. Channels and bits are read as signed 16-bit values, so
// 0x8000 or more comes out negative and is refused along with zero.
Result<Common, AudioError> parse_comm(const std::string& path, const std::uint8_t* b,
                                      std::uint32_t size, bool aifc) {
  if (size < 18) return fail(AudioError::corrupt(path, "COMM chunk is too short"));
  auto channels = static_cast<std::int16_t>(be16(b));
  std::uint32_t frames = be32(b + 2);
  auto bits = static_cast<std::int16_t>(be16(b + 6));
  double rate = extended_to_double(b + 8);
  // The negated range test also refuses a rate that is not a number, because every comparison with
  // NaN is false.
  if (channels < 1 || bits < 1 || !(rate >= 1.0 && rate <= 10'000'000.0)) {
    return fail(AudioError::corrupt(path, "COMM chunk has invalid values"));
  }
  // A rate such as 44099.5 passes the range test but is refused here, so the later conversion to
  // whole hertz loses nothing.
  if (rate != std::floor(rate)) {
    return fail(AudioError::unsupported(
        path, fmt::format("non-integer sample rate {} Hz", base::format_double(rate))));
  }
  Common c;
  c.channels = static_cast<std::uint16_t>(channels);
  c.frames = frames;
  c.bits = static_cast<std::uint16_t>(bits);
  c.sample_rate = rate;
  c.little_endian = false;
  if (aifc) {
    if (size < 22) return fail(AudioError::corrupt(path, "AIFC COMM chunk lacks a compression type"));
    const auto* type = b + 18;
    if (std::memcmp(type, "NONE", 4) == 0 || std::memcmp(type, "twos", 4) == 0) {
      c.little_endian = false;
    } else if (std::memcmp(type, "sowt", 4) == 0) {
      c.little_endian = true;
    } else {
      std::string_view text(reinterpret_cast<const char*>(type), 4);
      return fail(AudioError::unsupported(
          path, fmt::format("compressed AIFC ({}) isn't supported", base::lossy_utf8(text))));
    }
  }
  return c;
}

}  // namespace

// Example: 44100 Hz is stored with exponent bytes 0x40 0x0E (16398) and a mantissa of 0xAC44
// followed by six zero bytes, which is 44100·2^48. The result is 44100·2^48 · 2^(16398−16383−63) =
// 44100.
double extended_to_double(const std::uint8_t bytes[10]) {
  int exponent = ((bytes[0] & 0x7F) << 8) | bytes[1];
  std::uint64_t mantissa = 0;
  for (int i = 2; i < 10; ++i) mantissa = (mantissa << 8) | bytes[i];
  return std::ldexp(static_cast<double>(mantissa), exponent - 16383 - 63);
}

Result<detail::PcmLayout, AudioError> walk(const std::string& path, detail::BufferedFile& file,
                                           bool aifc) {
  file.set_position(12);
  std::optional<Common> common;
  std::optional<std::uint64_t> first_frame;
  std::uint8_t body[kHeaderDepth];
  // A later COMM or SSND chunk replaces what an earlier one gave. The walk stops at the first
  // header the file cannot fill completely, so fewer than 8 trailing bytes are ignored.
  for (;;) {
    std::uint8_t head[8];
    auto got = file.read_full(head, sizeof head);
    if (!got) return fail(AudioError::from_io(path, got.error()));
    if (*got < sizeof head) break;
    // A chunk of odd size is followed by one pad byte, so `next` adds size & 1.
    const std::uint32_t size = be32(head + 4);
    const std::uint64_t payload = file.position();
    // 64-bit, so a size near 2^32 cannot wrap round and send the walk backwards.
    const std::uint64_t next = payload + size + (size & 1u);

    if (std::memcmp(head, "COMM", 4) == 0) {
      std::size_t take = std::min<std::size_t>(size, kHeaderDepth);
      if (auto r = file.read_exact(body, take); !r) {
        return fail(AudioError::from_io(path, r.error()));
      }
      auto parsed = parse_comm(path, body, size, aifc);
      if (!parsed) return fail(std::move(parsed.error()));
      common = *parsed;
      file.set_position(next);
    } else if (std::memcmp(head, "SSND", 4) == 0) {
      std::uint8_t lead[8];
      if (auto r = file.read_exact(lead, sizeof lead); !r) {
        return fail(AudioError::from_io(path, r.error()));
      }
      const std::uint64_t after = file.position();
      // The first four lead bytes give the distance from the end of the lead to the first frame.
      // The other four are not used.
      first_frame = after + be32(lead);
      // An SSND chunk declaring fewer than its own 8 lead bytes must not pull the walk back
      // over them: the next chunk starts no earlier than what was just read.
      file.set_position(std::max(next, after));
    } else {
      file.set_position(next);
    }
  }
  if (!common) return fail(AudioError::corrupt(path, "missing COMM chunk"));
  if (!first_frame) return fail(AudioError::corrupt(path, "missing sound data"));

  detail::PcmLayout layout;
  layout.info.frames = common->frames;
  // The range check in parse_comm keeps the rate within 32 bits.
  layout.info.sample_rate = base::sat_u32(common->sample_rate);
  layout.info.channels = common->channels;
  layout.info.bits = common->bits;
  layout.info.container = Container::Aiff;
  layout.info.float_ = false;
  // Because float_ is false, validate admits only 16- or 24-bit integers here. That makes
  // slot_bytes below 2 or 3, with no spare bits in a slot.
  if (auto v = validate(path, layout.info); !v) return fail(std::move(v.error()));
  layout.data_offset = *first_frame;
  layout.slot_bytes = static_cast<std::uint8_t>(common->bits / 8);
  layout.little_endian = common->little_endian;
  return layout;
}

}  // namespace core::audio::aiff
