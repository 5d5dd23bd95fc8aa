// The size the main window takes on its monitor: the design size, shrunk to fit small screens.
#pragma once

#include <cstdint>

namespace app::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

// The window size in physical pixels for a monitor of `width` x `height` physical pixels at
// `scale`: 1280 x 800 scaled, at most 95 % of the monitor, less room for panels in height, and
// at least one pixel each way. Never fails.
PhysicalSize fit_window(double scale, std::uint32_t width, std::uint32_t height);

}  // namespace app::shell
