// Byte builders for WAV and AIFF/AIFC files: well-formed files of any format, and the pieces
// (chunks, headers, sample encodings) to assemble damaged or unusual ones in a test.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace testing_support {

// Fixed-width integers as bytes.
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string be16(std::uint16_t v);
std::string be32(std::uint32_t v);

// Integer samples as `slot_bytes`-byte two's-complement slots, each value shifted left by
// `shift` first (24 valid bits in 32-bit slots: slot 4, shift 8).
std::string pcm_le(std::span<const std::int32_t> samples, int slot_bytes, int shift = 0);
std::string pcm_be(std::span<const std::int32_t> samples, int slot_bytes);
std::string f32_le(std::span<const float> samples);

// A chunk: id, 32-bit size of the payload, payload, and a pad byte when the size is odd.
std::string chunk_le(std::string_view id, std::string_view payload);
std::string chunk_be(std::string_view id, std::string_view payload);
// A chunk header declaring `size` followed by exactly `payload` (no pad): for lying sizes.
std::string chunk_le_declared(std::string_view id, std::uint32_t size, std::string_view payload);
std::string chunk_be_declared(std::string_view id, std::uint32_t size, std::string_view payload);

// "RIFF" size "WAVE" followed by the chunks; "FORM" size type followed by the chunks.
std::string riff_wave(std::string_view chunks);
std::string form(std::string_view type, std::string_view chunks);

// The fields of a WAV fmt chunk. `bits` is the bits-per-sample field (the slot width).
struct WavFormat {
  std::uint16_t tag = 1;  // 1 PCM, 3 float, 0xFFFE extensible
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 44100;
  std::uint16_t bits = 16;
  std::optional<std::uint16_t> block_align = std::nullopt;  // default channels * bits / 8
  // Extensible only (tag 0xFFFE): valid bits and the first two bytes of the sub-format.
  std::uint16_t valid_bits = 0;
  std::uint16_t sub_format = 1;
};
// 16 bytes, or 40 for the extensible header.
std::string fmt_payload(const WavFormat& format);
// A WAV file: fmt chunk, then a data chunk holding `data`.
std::string wav_file(const WavFormat& format, std::string_view data);

// Ready-made WAV files of interleaved samples.
std::string wav_pcm(std::span<const std::int32_t> samples, std::uint16_t channels,
                    std::uint32_t sample_rate, int bits);  // 16 or 24 in plain slots
std::string wav_float(std::span<const float> samples, std::uint16_t channels,
                      std::uint32_t sample_rate);
// The extensible header with `valid_bits` in `slot_bits` slots (integer samples).
std::string wav_extensible(std::span<const std::int32_t> samples, std::uint16_t channels,
                           std::uint32_t sample_rate, int valid_bits, int slot_bits);

// An 80-bit IEEE extended number, big-endian (the AIFF sample rate).
std::string ieee_extended(double value);

// The fields of an AIFF COMM chunk; a compression type makes it AIFC.
struct AiffFormat {
  std::int16_t channels = 2;
  std::uint32_t frames = 0;
  std::int16_t bits = 16;
  double sample_rate = 44100;
  std::optional<std::string> rate_bytes = std::nullopt;  // 10 bytes used in place of sample_rate
  std::optional<std::string> compression = std::nullopt;  // "NONE", "twos", "sowt", "fl32"...
};
std::string comm_payload(const AiffFormat& format);
// SSND payload: offset, block size 0, `offset` filler bytes, then the sample bytes.
std::string ssnd_payload(std::string_view data, std::uint32_t offset = 0);
// A FORM AIFF (or AIFC when a compression type is set) file: COMM then SSND.
std::string aiff_file(const AiffFormat& format, std::string_view data, std::uint32_t offset = 0);

// Ready-made AIFF/AIFC files of interleaved 16/24-bit samples. `compression` nothing: plain
// AIFF; "NONE"/"twos": AIFC big-endian; "sowt": AIFC little-endian.
std::string aiff_pcm(std::span<const std::int32_t> samples, std::uint16_t channels,
                     std::uint32_t sample_rate, int bits,
                     std::optional<std::string> compression = std::nullopt);

}  // namespace testing_support
