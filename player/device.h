// How playback reaches the default output device: the output stream configuration chosen for a
// recording's format, and the conversion of its samples to the stream's rate and channels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/result.h"
#include "player/device_layer.h"

namespace player::device {

// The stream to open and how many channels of each device frame playback fills (at most 2).
struct OutputChoice {
  StreamConfig config;  // channels, rate; always the layer's default buffer size
  std::uint16_t fill = 0;
  bool operator==(const OutputChoice&) const = default;
};

// The first f32 range with enough channels that holds `rate`; else the f32 range with the
// highest maximum rate (the last of equals), at that rate. Fails with the layer's text or "the
// audio device doesn't take float samples".
Result<OutputChoice, std::string> output_config(Device& device, std::uint32_t rate,
                                                std::uint16_t channels);

// Interleaved samples with `from` channels resampled by linear interpolation (`ratio` = source
// rate / output rate, positive) and mapped to `to` channels: a downmix takes the mean of all
// channels, an upmix repeats the last one. `from` is never 0.
std::vector<float> convert(std::span<const float> samples, std::size_t from, std::size_t to,
                           double ratio);

}  // namespace player::device
