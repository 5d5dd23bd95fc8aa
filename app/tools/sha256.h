// SHA-256 of a byte string as 64 lower-case hex digits, for printing byte answers compactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace app::tools {

std::string sha256_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace app::tools
