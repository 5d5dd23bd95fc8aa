// Reads arbitrary bytes as a saved-cuts file; whatever reads must write and read back equal, and
// a refusal must name a place inside the text. Run with `-dict=fuzz/saved.dict`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/review/saved.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// "... at line L column C" with L a line of the text and C at most one past its end.
void check_place(const std::string& message, std::string_view text) {
  const auto at = message.rfind(" at line ");
  check(at != std::string::npos);
  std::size_t line = 0, column = 0;
  check(std::sscanf(message.c_str() + at, " at line %zu column %zu", &line, &column) == 2);
  check(line >= 1);
  std::size_t seen = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && seen < line; ++i) {
    if (text[i] == '\n') {
      ++seen;
      start = i + 1;
    }
  }
  check(seen == line);
  const auto end = text.find('\n', start);
  check(column <= (end == std::string_view::npos ? text.size() : end) - start + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = core::saved::SavedCuts::parse(bytes);
  if (!parsed) {
    check_place(parsed.error(), bytes);
    return 0;
  }
  auto text = parsed->to_json();
  if (!text) return 0;  // a recording path that is not UTF-8 cannot be written back
  auto again = core::saved::SavedCuts::parse(*text);
  check(again && *again == *parsed);
  return 0;
}
