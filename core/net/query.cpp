/*
 * Builds a form-style query string: each key and value is percent-encoded byte by byte, and the
 * pairs are joined with '&' in the given order.
 */
#include "core/net/query.h"

#include <string_view>

namespace core::http {

namespace {

// Unreserved bytes are copied and a space becomes '+'. Any other byte becomes %XX with upper-case
// hex, so '/' (0x2F) gives "%2F".
void encode(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    auto b = static_cast<unsigned char>(ch);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
        b == '.' || b == '_' || b == '~') {
      out += ch;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
}

}  // namespace

std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += '&';
    encode(params[i].first, out);
    out += '=';
    encode(params[i].second, out);
  }
  return out;
}

}  // namespace core::http
