// What the benchmark programs share to generate their sides: the same numbers and the same file
// header on every run and in every program.
#pragma once

#include <cstdint>
#include <string>

namespace bench_support {

// splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [-1, 1).
  double signed_unit() { return unit() * 2.0 - 1.0; }

 private:
  std::uint64_t state_;
};

// The low `bytes` bytes of `v`, little-endian.
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 44-byte header of a plain PCM WAV file whose data chunk holds `data_bytes` bytes, written
// before the samples are streamed after it. Sizes past 4 GiB keep their low 32 bits.
inline std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                              std::uint64_t data_bytes) {
  const std::uint32_t block = static_cast<std::uint32_t>(channels) * (bits / 8);
  std::string head = "RIFF";
  put_le(head, 36 + data_bytes, 4);
  head += "WAVEfmt ";
  put_le(head, 16, 4);
  put_le(head, 1, 2);
  put_le(head, channels, 2);
  put_le(head, rate, 4);
  put_le(head, std::uint64_t{rate} * block, 4);
  put_le(head, block, 2);
  put_le(head, bits, 2);
  head += "data";
  put_le(head, data_bytes, 4);
  return head;
}

}  // namespace bench_support
