// A deterministic signal generator for audio tests: tones, silence, constants, noise and clicks
// appended one after another, then taken as floats or as integer samples of a bit depth.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

class Signal {
 public:
  // Every piece is written to all `channels` alike (noise included).
  Signal(std::uint32_t sample_rate, std::uint16_t channels);

  // A sine of peak `amplitude` (full scale 1.0), phase 0 at the piece's start.
  Signal& tone(double secs, double freq_hz, double amplitude);
  // The same with the peak in dBFS: -20 is a peak of 0.1.
  Signal& tone_dbfs(double secs, double freq_hz, double dbfs);
  Signal& silence(double secs);
  Signal& constant(double secs, double value);
  // Uniform noise in [-amplitude, amplitude), the same for the same seed.
  Signal& noise(double secs, double amplitude, std::uint64_t seed);
  // Adds a one-frame spike at `at_secs` (the frame must already exist).
  Signal& click(double at_secs, double amplitude);
  // Pieces by frame count rather than seconds.
  Signal& constant_frames(std::uint64_t frames, double value);

  std::uint32_t sample_rate() const { return sample_rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames() const { return samples_.size() / channels_; }
  // Interleaved samples at full scale 1.0.
  const std::vector<double>& samples() const { return samples_; }
  std::vector<float> floats() const;
  // Scaled to `bits` (value * 2^(bits-1)), rounded half away from zero and clamped to range.
  std::vector<std::int32_t> ints(int bits) const;

 private:
  std::uint64_t frames_for(double secs) const;
  std::uint32_t sample_rate_;
  std::uint16_t channels_;
  std::vector<double> samples_;
};

}  // namespace testing_support
