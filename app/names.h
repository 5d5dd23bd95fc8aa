// File names as they enter the program (open dialog, dropped files, the command tool): a name the
// program could not show or pass on faithfully is refused where it enters, with a text the user
// can act on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {

// Nothing when `path` (raw bytes, as the system gave them) is valid UTF-8. Otherwise the text
// shown to the user, naming the file as it is shown (invalid bytes as U+FFFD): its name, or the
// name of a folder on its way, is not valid UTF-8 and must be renamed before it can be opened.
std::optional<std::string> name_refusal(std::string_view path);

}  // namespace app
