#include "app/shell/fit.h"

#include <cmath>

#include "core/base/number.h"

namespace app::shell {
namespace {

constexpr double kBaseWidth = 1280;
constexpr double kBaseHeight = 800;
constexpr double kScreenShare = 0.95;
constexpr double kPanelAllowance = 48;

std::uint32_t to_pixels(double v) {
  double r = core::base::round_half_away(v);
  if (!(r >= 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

}  // namespace

PhysicalSize fit_window(double scale, std::uint32_t width, std::uint32_t height) {
  double w = std::fmax(1, std::fmin(kBaseWidth * scale, kScreenShare * width));
  // fmin skips a NaN operand, which is what a panel allowance that is not a number should do.
  double h = std::fmax(1, std::fmin(kBaseHeight * scale,
                                    kScreenShare * height - kPanelAllowance * scale));
  return {to_pixels(w), to_pixels(h)};
}

}  // namespace app::shell
