/*
 * Chooses an f32 output stream configuration for a wanted rate and channel count, and converts
 * interleaved samples to such a stream's rate and channels. output_config keeps only the device's
 * f32 ranges and takes the first that fits; otherwise it falls back to the one with the highest
 * maximum rate. convert walks the output frames and interpolates between the two neighbouring
 * source frames.
 */
#include "player/device.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace player::device {

namespace {

// A non-negative double as a count: NaN and negatives give 0, too large gives the maximum.
std::uint64_t saturate(double x) {
  if (!(x > 0)) return 0;
  // This is 2^64; a double at or above it does not fit a uint64_t, and casting it would be
  // undefined behaviour.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

Result<OutputChoice, std::string> output_config(Device& device, std::uint32_t rate,
                                                std::uint16_t channels) {
  auto ranges = device.output_configs();
  if (!ranges) return core::fail(ranges.error());
  std::vector<ConfigRange> floats;
  for (const auto& r : *ranges)
    if (r.format == SampleFormat::F32) floats.push_back(r);
  if (floats.empty()) return core::fail(std::string("the audio device doesn't take float samples"));

  const ConfigRange* chosen = nullptr;
  std::uint32_t chosen_rate = rate;
  for (const auto& r : floats) {
    if (r.channels >= channels && r.min_rate <= rate && rate <= r.max_rate) {
      chosen = &r;
      break;
    }
  }
  if (!chosen) {
    for (const auto& r : floats)
      if (!chosen || r.max_rate >= chosen->max_rate) chosen = &r;
    chosen_rate = chosen->max_rate;
  }
  OutputChoice out;
  out.config.channels = chosen->channels;
  out.config.rate = chosen_rate;
  out.config.format = SampleFormat::F32;
  out.fill = std::min<std::uint16_t>(chosen->channels, 2);
  return out;
}

std::vector<float> convert(std::span<const float> samples, std::size_t from, std::size_t to,
                           double ratio) {
  // The same layout at ratio 1 is copied unchanged.
  if (from == to && ratio == 1.0) return std::vector<float>(samples.begin(), samples.end());
  if (from == 0) return {};
  const std::uint64_t source_frames = samples.size() / from;
  // For example, 100 source frames at ratio 2 give 50 output frames, and at ratio 0.5 give 200.
  const std::uint64_t frames = saturate(std::floor(static_cast<double>(source_frames) / ratio));
  std::vector<float> out;
  if (frames == 0 || to == 0 || source_frames == 0) return out;
  out.reserve(static_cast<std::size_t>(frames) * to);
  const std::uint64_t last = source_frames - 1;
  for (std::uint64_t k = 0; k < frames; ++k) {
    const double p = static_cast<double>(k) * ratio;
    const std::uint64_t i = saturate(std::floor(p));
    // Clamping to the last frame keeps the final output frames inside the span; there the
    // interpolation just holds the last frame.
    const std::uint64_t a = std::min(i, last);
    const std::uint64_t b = std::min(i + 1, last);
    const float t = static_cast<float>(p - static_cast<double>(i));
    const float* fa = samples.data() + a * from;
    const float* fb = samples.data() + b * from;
    if (to < from) {
      float sa = 0.0f;
      float sb = 0.0f;
      for (std::size_t c = 0; c < from; ++c) sa += fa[c];
      for (std::size_t c = 0; c < from; ++c) sb += fb[c];
      const float n = static_cast<float>(from);
      const float va = sa / n;
      const float vb = sb / n;
      // Each side's channel mean is interpolated and written to every output channel; for example,
      // a stereo frame of 0.2 and 0.4 becomes 0.3.
      for (std::size_t c = 0; c < to; ++c) out.push_back((vb - va) * t + va);
    } else {
      for (std::size_t c = 0; c < to; ++c) {
        const std::size_t s = std::min(c, from - 1);
        out.push_back((fb[s] - fa[s]) * t + fa[s]);
      }
    }
  }
  return out;
}

}  // namespace player::device
