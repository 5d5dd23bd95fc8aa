/*
 * Appends pieces to one interleaved double buffer, writing each frame to every channel, and
 * converts the buffer at the end. frames_for turns seconds into frames by rounding, and every
 * timed piece sizes itself that way. click adds to frames that earlier pieces made.
 */
#include "testing/signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testing_support {

// A channel count of zero becomes one, so frames() never divides by zero.
Signal::Signal(std::uint32_t sample_rate, std::uint16_t channels)
    : sample_rate_(sample_rate), channels_(std::max<std::uint16_t>(channels, 1)) {}

std::uint64_t Signal::frames_for(double secs) const {
  // 0.1 s at 44100 Hz is 4410 frames; rounding keeps a product such as 4409.9999 from losing a
  // frame.
  return static_cast<std::uint64_t>(std::llround(secs * sample_rate_));
}

Signal& Signal::tone(double secs, double freq_hz, double amplitude) {
  const std::uint64_t n = frames_for(secs);
  // The phase restarts at 0 on each call, so two tones in a row join wherever the first one
  // stopped.
  const double step = 2 * std::numbers::pi * freq_hz / sample_rate_;
  for (std::uint64_t i = 0; i < n; ++i) {
    double v = amplitude * std::sin(step * static_cast<double>(i));
    samples_.insert(samples_.end(), channels_, v);
  }
  return *this;
}

Signal& Signal::tone_dbfs(double secs, double freq_hz, double dbfs) {
  // -6 dBFS gives a peak of about 0.501.
  return tone(secs, freq_hz, std::pow(10.0, dbfs / 20.0));
}

Signal& Signal::silence(double secs) { return constant(secs, 0.0); }

Signal& Signal::constant(double secs, double value) { return constant_frames(frames_for(secs), value); }

Signal& Signal::constant_frames(std::uint64_t frames, double value) {
  samples_.insert(samples_.end(), frames * channels_, value);
  return *this;
}

Signal& Signal::noise(double secs, double amplitude, std::uint64_t seed) {
  // splitmix64: small, fast and the same everywhere.
  std::uint64_t state = seed;
  auto next = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  };
  const std::uint64_t n = frames_for(secs);
  for (std::uint64_t i = 0; i < n; ++i) {
    // The top 53 bits, scaled by 2^-53, give u in [0, 1), which maps to [-amplitude, amplitude).
    double u = static_cast<double>(next() >> 11) * 0x1.0p-53;  // [0, 1)
    samples_.insert(samples_.end(), channels_, amplitude * (2 * u - 1));
  }
  return *this;
}

Signal& Signal::click(double at_secs, double amplitude) {
  std::uint64_t frame = frames_for(at_secs);
  // A click past the end of the signal is ignored.
  if (frame < frames()) {
    for (std::uint16_t c = 0; c < channels_; ++c) samples_[frame * channels_ + c] += amplitude;
  }
  return *this;
}

std::vector<float> Signal::floats() const {
  return std::vector<float>(samples_.begin(), samples_.end());
}

std::vector<std::int32_t> Signal::ints(int bits) const {
  // For 16 bits, full is 32768, so 1.0 clamps to 32767 and -1.0 stays -32768.
  const double full = std::ldexp(1.0, bits - 1);
  std::vector<std::int32_t> out;
  out.reserve(samples_.size());
  for (double v : samples_) {
    double s = std::clamp(std::round(v * full), -full, full - 1);
    out.push_back(static_cast<std::int32_t>(s));
  }
  return out;
}

}  // namespace testing_support
