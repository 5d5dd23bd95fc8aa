/*
 * Builds the refusal text for a path that is not valid UTF-8. It blames the file's own name when
 * that name is bad, and otherwise a folder along the path.
 */
#include "app/names.h"

#include "core/base/path.h"
#include "core/base/text.h"

namespace app {

std::optional<std::string> name_refusal(std::string_view path) {
  if (core::base::is_valid_utf8(path)) return std::nullopt;
  const std::string shown = core::base::lossy_utf8(path);
  auto name = core::base::file_name(path);
  // If the name is valid or absent, the bad bytes lie in a folder part.
  if (name && !core::base::is_valid_utf8(*name)) {
    return "'" + core::base::lossy_utf8(*name) + "' can't be opened: its name is not valid UTF-8. " +
           "Rename the file and open it again.";
  }
  return "'" + shown + "' can't be opened: the name of a folder on its way is not valid UTF-8. " +
         "Rename the folder and open it again.";
}

}  // namespace app
