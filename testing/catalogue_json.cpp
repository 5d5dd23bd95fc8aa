/*
 * Writes catalogue search answers as JSON text for the tests.
 */
#include "testing/catalogue_json.h"

#include <nlohmann/json.hpp>

namespace testing_support {

// ordered_json keeps keys in insertion order, so the text is the same each run; pagination always
// claims one page, and no IDs give an empty results array.
std::string search_json(const std::vector<std::uint64_t>& ids) {
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (auto id : ids) {
    results.push_back({{"id", id},
                       {"type", "release"},
                       {"title", "Hit " + std::to_string(id)},
                       {"format", {"Vinyl", "LP"}},
                       {"label", {"Label"}},
                       {"catno", "CAT-" + std::to_string(id)}});
  }
  nlohmann::ordered_json page;
  page["pagination"] = {{"page", 1}, {"pages", 1}};
  page["results"] = results;
  return page.dump();
}

}  // namespace testing_support
