// Core error texts carry command-line hints; the page shows settings hints in their place.
#pragma once

#include <string>

namespace app::errors {

// Applies the five hint rewrites, in order, to every occurrence.
std::string for_ui(std::string text);

}  // namespace app::errors
