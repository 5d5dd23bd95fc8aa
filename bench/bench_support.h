// What the benchmark programs share to generate their sides: the same numbers and the same file
// header on every run and in every program.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
// before the samples are streamed after it (IEEE floats with `floats`). Sizes past 4 GiB keep
// their low 32 bits.
inline std::string wav_header(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                              std::uint64_t data_bytes, bool floats = false) {
  const std::uint32_t block = static_cast<std::uint32_t>(channels) * (bits / 8);
  std::string head = "RIFF";
  put_le(head, 36 + data_bytes, 4);
  head += "WAVEfmt ";
  put_le(head, 16, 4);
  put_le(head, floats ? 3 : 1, 2);
  put_le(head, channels, 2);
  put_le(head, rate, 4);
  put_le(head, std::uint64_t{rate} * block, 4);
  put_le(head, block, 2);
  put_le(head, bits, 2);
  head += "data";
  put_le(head, data_bytes, 4);
  return head;
}

// One side of music-like audio as a 24-bit (or 16-bit, or 32-bit float) stereo WAV file: a slow
// tone with noise, and 4 s of near silence every 4 minutes. A float side holds the 24-bit
// side's samples. Aborts when the file cannot be written.
inline void write_side_wav(const std::string& path, std::uint32_t rate, std::uint64_t frames,
                           std::uint16_t bits = 24) {
  constexpr int kChannels = 2;
  const bool floats = bits == 32;
  const int bytes = bits == 16 ? 2 : floats ? 4 : 3;
  const std::uint64_t data = frames * kChannels * bytes;
  const std::string head = wav_header(kChannels, rate, static_cast<std::uint16_t>(bytes * 8), data, floats);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<std::uint8_t> buf;
  std::uint32_t lcg = 12345;
  double phase = 0;
  const double step = 2 * M_PI * 220.0 / rate;
  for (std::uint64_t at = 0; at < frames;) {
    const std::uint64_t n = std::min<std::uint64_t>(frames - at, 1 << 16);
    buf.resize(n * kChannels * bytes);
    std::uint8_t* p = buf.data();
    for (std::uint64_t i = 0; i < n; ++i, ++at) {
      const bool gap = (at / rate) % 240 >= 236;
      phase += step;
      double tone = gap ? 0.0 : 0.3 * std::sin(phase);
      for (int c = 0; c < kChannels; ++c) {
        lcg = lcg * 1664525u + 1013904223u;
        double noise = (static_cast<double>(lcg >> 8) / 16777216.0 - 0.5) * (gap ? 0.0005 : 0.1);
        auto v = static_cast<std::int32_t>((tone + noise) * 8388607.0);
        if (bytes == 2) v >>= 8;
        if (floats) {
          const float x = static_cast<float>(v) / 8388608.0f;
          std::uint32_t u;
          std::memcpy(&u, &x, 4);
          v = static_cast<std::int32_t>(u);
        }
        for (int b = 0; b < bytes; ++b) *p++ = static_cast<std::uint8_t>(v >> (8 * b));
      }
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  if (std::fclose(f) != 0) std::abort();
}

// The median of some figures (the upper one of the middle two); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench_support
