/*
 * Names each progress step kind.
 */
#include "core/analysis/progress.h"
#include "core/base/overload.h"

namespace core::progress {

std::string_view kind(const Step& step) {
  // std::visit needs a handler for every alternative, so adding a Step type without a lambda here
  // fails to compile.
  return std::visit(base::Overload{
                        [](const Reading&) { return std::string_view("reading"); },
                        [](const Searching&) { return std::string_view("searching"); },
                        [](const Fetching&) { return std::string_view("fetching"); },
                        [](const FillingDurations&) { return std::string_view("filling_durations"); },
                        [](const Measuring&) { return std::string_view("measuring"); },
                        [](const Writing&) { return std::string_view("writing"); },
                    },
                    step);
}

}  // namespace core::progress
