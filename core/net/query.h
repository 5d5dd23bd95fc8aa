// The query string of a catalogue request: stable bytes, so it can also name a cache entry.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace core::http {

// "k=v&k2=v2" in the given order, without a leading "?": letters, digits and "-._~" stay,
// a blank becomes "+", every other byte "%XX" (upper-case hex).
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);

}  // namespace core::http
