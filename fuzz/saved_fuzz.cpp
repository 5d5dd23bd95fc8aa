// Reads arbitrary bytes as a saved-cuts file; whatever reads must write and read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/review/saved.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = core::saved::SavedCuts::parse(bytes);
  if (!parsed) {
    if (parsed.error().empty()) std::abort();
    return 0;
  }
  auto text = parsed->to_json();
  if (!text) return 0;  // a recording path that is not UTF-8 cannot be written back
  auto again = core::saved::SavedCuts::parse(*text);
  if (!again || !(*again == *parsed)) std::abort();
  return 0;
}
