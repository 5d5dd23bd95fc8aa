/*
 * Builds WAV and AIFF/AIFC file images as byte strings in memory. Samples are packed by pcm_le,
 * pcm_be or f32_le, chunks wrap payloads, and riff_wave or form wrap the chunks under a size that
 * counts the form type plus everything after it. fmt_payload and comm_payload turn a WavFormat or
 * AiffFormat into header payloads, and the ready-made helpers fill in a format and chain these
 * steps into a whole file.
 */
#include "testing/audio_bytes.h"

#include <cmath>
#include <cstring>

namespace testing_support {

std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
          static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
}
std::string be16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
          static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// Each sample is shifted as an unsigned value and its low slot_bytes bytes are written lowest
// first, so negatives keep their two's-complement bits: -1 in 4-byte slots with shift 8 gives 00
// FF FF FF, and -2 in 3-byte slots gives FE FF FF.
std::string pcm_le(std::span<const std::int32_t> samples, int slot_bytes, int shift) {
  std::string out;
  out.reserve(samples.size() * static_cast<std::size_t>(slot_bytes));
  for (std::int32_t s : samples) {
    auto u = static_cast<std::uint32_t>(s) << shift;
    for (int b = 0; b < slot_bytes; ++b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
  }
  return out;
}

// The same low slot_bytes bytes as pcm_le, unshifted and highest first: -2 in 3-byte slots gives
// FF FE reversed order, that is FF FF FE.
std::string pcm_be(std::span<const std::int32_t> samples, int slot_bytes) {
  std::string out;
  out.reserve(samples.size() * static_cast<std::size_t>(slot_bytes));
  for (std::int32_t s : samples) {
    auto u = static_cast<std::uint32_t>(s);
    for (int b = slot_bytes - 1; b >= 0; --b) out.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
  }
  return out;
}

std::string f32_le(std::span<const float> samples) {
  std::string out;
  out.reserve(samples.size() * 4);
  for (float f : samples) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    out += le32(u);
  }
  return out;
}

std::string chunk_le_declared(std::string_view id, std::uint32_t size, std::string_view payload) {
  return std::string(id) + le32(size) + std::string(payload);
}
std::string chunk_be_declared(std::string_view id, std::uint32_t size, std::string_view payload) {
  return std::string(id) + be32(size) + std::string(payload);
}

// The size field excludes the pad byte: a 3-byte payload gives size 3, then the 3 bytes and one
// zero.
std::string chunk_le(std::string_view id, std::string_view payload) {
  auto out = chunk_le_declared(id, static_cast<std::uint32_t>(payload.size()), payload);
  if (payload.size() % 2 == 1) out.push_back('\0');
  return out;
}
std::string chunk_be(std::string_view id, std::string_view payload) {
  auto out = chunk_be_declared(id, static_cast<std::uint32_t>(payload.size()), payload);
  if (payload.size() % 2 == 1) out.push_back('\0');
  return out;
}

// The size counts the four-byte form type plus all chunks: a 24-byte fmt chunk and an empty 8-byte
// data chunk give 36.
std::string riff_wave(std::string_view chunks) {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + std::string(chunks);
}
std::string form(std::string_view type, std::string_view chunks) {
  return "FORM" + be32(static_cast<std::uint32_t>(4 + chunks.size())) + std::string(type) +
         std::string(chunks);
}

// Align defaults to channels * bits / 8 and the byte rate is sample_rate * align: 2 channels of 24
// bits at 44100 give align 6 and rate 264600. A set block_align feeds both fields as given.
std::string fmt_payload(const WavFormat& f) {
  auto align = f.block_align.value_or(static_cast<std::uint16_t>(f.channels * f.bits / 8));
  std::string out = le16(f.tag) + le16(f.channels) + le32(f.sample_rate) +
                    le32(f.sample_rate * align) + le16(align) + le16(f.bits);
  // The extension: size 22, valid bits, a channel mask that differs for mono, then a 16-byte
  // sub-format led by sub_format, 40 bytes in all.
  if (f.tag == 0xFFFE) {
    out += le16(22) + le16(f.valid_bits) + le32(f.channels == 1 ? 0x4 : 0x3) + le16(f.sub_format);
    // The fixed GUID suffix shared by the PCM and float sub-formats.
    const unsigned char suffix[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                      0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    out.append(reinterpret_cast<const char*>(suffix), sizeof suffix);
  }
  return out;
}

std::string wav_file(const WavFormat& format, std::string_view data) {
  return riff_wave(chunk_le("fmt ", fmt_payload(format)) + chunk_le("data", data));
}

std::string wav_pcm(std::span<const std::int32_t> samples, std::uint16_t channels,
                    std::uint32_t sample_rate, int bits) {
  WavFormat f;
  f.channels = channels;
  f.sample_rate = sample_rate;
  f.bits = static_cast<std::uint16_t>(bits);
  return wav_file(f, pcm_le(samples, bits / 8));
}

std::string wav_float(std::span<const float> samples, std::uint16_t channels,
                      std::uint32_t sample_rate) {
  WavFormat f;
  f.tag = 3;
  f.channels = channels;
  f.sample_rate = sample_rate;
  f.bits = 32;
  return wav_file(f, f32_le(samples));
}

std::string wav_extensible(std::span<const std::int32_t> samples, std::uint16_t channels,
                           std::uint32_t sample_rate, int valid_bits, int slot_bits) {
  WavFormat f;
  f.tag = 0xFFFE;
  f.channels = channels;
  f.sample_rate = sample_rate;
  f.bits = static_cast<std::uint16_t>(slot_bits);
  f.valid_bits = static_cast<std::uint16_t>(valid_bits);
  f.sub_format = 1;
  // Shifting puts the valid bits at the top of each slot: 20 valid bits in 24-bit slots shift by
  // 4; valid_bits 0 means no shift.
  return wav_file(f, pcm_le(samples, slot_bits / 8, valid_bits == 0 ? 0 : slot_bits - valid_bits));
}

std::string ieee_extended(double value) {
  std::string out(10, '\0');
  if (value == 0) return out;
  bool negative = value < 0;
  int e = 0;
  double f = std::frexp(std::fabs(value), &e);  // value = f * 2^e, f in [0.5, 1)
  // The extended format reads the number as 1.x * 2^(e-1) with bias 16383, hence e + 16382; f *
  // 2^64 sets the explicit leading one in the top mantissa bit. For 44100, e = 16 and the bytes
  // are 40 0E AC 44 then six zeros.
  auto exponent = static_cast<std::uint16_t>(e + 16382);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 64));
  out[0] = static_cast<char>(((exponent >> 8) & 0x7F) | (negative ? 0x80 : 0));
  out[1] = static_cast<char>(exponent & 0xFF);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((mantissa >> (56 - 8 * i)) & 0xFF);
  return out;
}

// Without compression the payload is 18 bytes. rate_bytes replaces the computed rate unchanged,
// letting a test write a malformed rate; the compression type is appended as given, with no length
// check.
std::string comm_payload(const AiffFormat& f) {
  std::string out = be16(static_cast<std::uint16_t>(f.channels)) + be32(f.frames) +
                    be16(static_cast<std::uint16_t>(f.bits)) +
                    f.rate_bytes.value_or(ieee_extended(f.sample_rate));
  if (f.compression) {
    out += *f.compression;
    out += '\0';  // empty Pascal-string name of the compression
    out += '\0';
  }
  return out;
}

// The samples start offset filler bytes after the 8-byte offset and block-size fields.
std::string ssnd_payload(std::string_view data, std::uint32_t offset) {
  return be32(offset) + be32(0) + std::string(offset, '\x55') + std::string(data);
}

std::string aiff_file(const AiffFormat& format, std::string_view data, std::uint32_t offset) {
  return form(format.compression ? "AIFC" : "AIFF",
              chunk_be("COMM", comm_payload(format)) + chunk_be("SSND", ssnd_payload(data, offset)));
}

std::string aiff_pcm(std::span<const std::int32_t> samples, std::uint16_t channels,
                     std::uint32_t sample_rate, int bits, std::optional<std::string> compression) {
  AiffFormat f;
  f.channels = static_cast<std::int16_t>(channels);
  // Whole frames only: 7 samples on 2 channels declare 3 frames, though all 7 samples are written.
  f.frames = static_cast<std::uint32_t>(samples.size() / channels);
  f.bits = static_cast<std::int16_t>(bits);
  f.sample_rate = sample_rate;
  // Read before compression is moved into f, which leaves the moved-from string unspecified.
  bool little = compression && *compression == "sowt";
  f.compression = std::move(compression);
  return aiff_file(f, little ? pcm_le(samples, bits / 8) : pcm_be(samples, bits / 8));
}

}  // namespace testing_support
