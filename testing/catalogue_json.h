// Catalogue answers written as JSON text, for tests that feed them to the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A search page of releases with these IDs (titles "Hit {id}", catalogue numbers "CAT-{id}").
std::string search_json(const std::vector<std::uint64_t>& ids);

}  // namespace testing_support
