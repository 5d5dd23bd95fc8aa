// The device layer over alsa-lib.
#pragma once

#include <memory>

#include "player/device_layer.h"

namespace player::alsa {

// A host over the PCMs that alsa-lib's name hints list.
std::shared_ptr<Host> make_host();

}  // namespace player::alsa
