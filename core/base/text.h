// UTF-8 text helpers shared by every module: decoding, lossy conversion of outside bytes,
// trimming by the Unicode White_Space property and ASCII-only case folding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::base {

// One decoded code point and the number of bytes it took. Invalid input gives nothing.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Decodes the code point at the start of `s` (strict UTF-8: no overlongs, no surrogates,
// nothing above U+10FFFF). Empty or invalid input gives nothing.
std::optional<Decoded> decode_utf8(std::string_view s);
// Appends the UTF-8 encoding of `cp` (which must be a scalar value) to `out`.
void encode_utf8(char32_t cp, std::string& out);
bool is_valid_utf8(std::string_view s);
// Bytes to text, one U+FFFD for each maximal invalid sequence.
std::string lossy_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);
// Trims White_Space characters at both ends (invalid bytes are never trimmed).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Whether the text is empty after trimming.
bool is_blank(std::string_view s);

// ASCII-only case folding: other bytes stay as they are.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
// Full Unicode lower case, the same in every locale; invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view text);

// Calls `f(cp, bytes)` for each character; an invalid byte is passed as U+FFFD with its one byte.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (auto d = decode_utf8(s.substr(i))) {
      f(d->cp, s.substr(i, d->len));
      i += d->len;
    } else {
      f(char32_t{0xFFFD}, s.substr(i, 1));
      i += 1;
    }
  }
}

}  // namespace core::base
