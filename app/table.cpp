/*
 * Looks up a command's handler by its exact name in a fixed table of name and handler pairs,
 * answering nullptr for any name not in the table.
 */
#include <array>
#include <utility>

#include "app/handlers.h"

namespace app::handlers {

Handler find(std::string_view name) {
  // The array's size is written out, so an entry added past the 27 fails to compile until the
  // count is raised with it.
  static constexpr std::array<std::pair<std::string_view, Handler>, 27> kTable{{
      {"app_info", &app_info},
      {"cancel", &cancel},
      {"set_files", &set_files},
      {"load_recordings", &load_recordings},
      {"find_release", &find_release},
      {"pick_candidate", &pick_candidate},
      {"get_settings", &get_settings},
      {"save_settings", &save_settings},
      {"validate_template", &validate_template},
      {"analyze", &analyze},
      {"review_state", &review_state},
      {"review_apply", &review_apply},
      {"review_waveform", &review_waveform},
      {"review_playhead", &review_playhead},
      {"review_close", &review_close},
      {"write_defaults", &write_defaults},
      {"write_tracks", &write_tracks},
      {"input_devices", &input_devices},
      {"record_ready", &record_ready},
      {"record_start", &record_start},
      {"record_status", &record_status},
      {"record_waveform", &record_waveform},
      {"record_keep", &record_keep},
      {"record_stop", &record_stop},
      {"record_hold", &record_hold},
      {"record_discard", &record_discard},
      {"record_close", &record_close},
  }};
  // A linear scan with a byte-for-byte, case-sensitive comparison: "Cancel" matches nothing, and
  // the first of any repeated name wins.
  for (const auto& [n, h] : kTable) {
    if (n == name) return h;
  }
  // Callers must check for null before calling the result.
  return nullptr;
}

}  // namespace app::handlers
