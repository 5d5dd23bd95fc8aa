/*
 * Builds a device's identifier; a device without a PCM name gets none.
 */
#include "player/device_layer.h"

namespace player {

std::optional<std::string> device_id(const Device& device) {
  auto pcm = device.pcm();
  if (!pcm) return std::nullopt;
  return "alsa:" + *pcm;
}

}  // namespace player
