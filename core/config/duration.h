// Track durations as text ("3:45", "1:02:10") and whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::duration {

// "m:ss" or "h:mm:ss" (trimmed; ASCII digits only; minutes and seconds below 60 where they are
// not the leading piece) in whole seconds; nothing for any other text or on overflow.
std::optional<std::uint64_t> parse_duration(std::string_view text);
// "m:ss" below one hour, "h:mm:ss" from one hour on.
std::string format_duration(std::uint64_t seconds);

}  // namespace core::duration
