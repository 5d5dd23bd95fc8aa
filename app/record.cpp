#include "app/record.h"

namespace app::record {

core::split::cuts::CutOptions plan_options(const core::config::Config& config) {
  core::split::cuts::CutOptions o;
  o.snap_window = config.snap_window_secs.value_or(10.0);
  o.min_confidence = config.min_confidence.value_or(0.3);
  o.cut_lead = config.cut_lead_secs.value_or(0.0);
  return o;
}

}  // namespace app::record
