#include "app/tools/ipc_line.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/names.h"
#include "core/base/text.h"

namespace app::tools {
namespace {

std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The bytes of every JSON string in `line`, escapes resolved and other bytes kept as they are.
// A string cut off by the end of the line counts up to there.
std::vector<std::string> raw_strings(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    std::string s;
    ++i;
    while (i < line.size() && line[i] != '"') {
      if (line[i] != '\\' || i + 1 >= line.size()) {
        s += line[i++];
        continue;
      }
      const char e = line[i + 1];
      i += 2;
      switch (e) {
        case 'b': s += '\b'; break;
        case 'f': s += '\f'; break;
        case 'n': s += '\n'; break;
        case 'r': s += '\r'; break;
        case 't': s += '\t'; break;
        case 'u': {
          auto c = hex4(line, i);
          if (!c) {
            s += "\\u";
            break;
          }
          i += 4;
          if (*c >= 0xD800 && *c < 0xDC00 && i + 6 <= line.size() && line[i] == '\\' &&
              line[i + 1] == 'u') {
            auto low = hex4(line, i + 2);
            if (low && *low >= 0xDC00 && *low < 0xE000) {
              *c = 0x10000 + ((*c - 0xD800) << 10) + (*low - 0xDC00);
              i += 6;
            }
          }
          core::base::encode_utf8(static_cast<char32_t>(*c >= 0xD800 && *c < 0xE000 ? 0xFFFD : *c), s);
          break;
        }
        default: s += e; break;  // '"', '\\', '/' and anything else stand for themselves
      }
    }
    ++i;  // the closing quote
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

LineRefusal refuse_raw_line(std::string_view line) {
  LineRefusal refusal;
  auto request = nlohmann::json::parse(core::base::lossy_utf8(line), nullptr, false);
  if (request.is_object()) {
    auto cmd = request.find("cmd");
    if (cmd != request.end() && cmd->is_string()) refusal.cmd = cmd->get<std::string>();
  }
  if (refusal.cmd == "set_files") {
    for (const auto& s : raw_strings(line)) {
      if (auto text = name_refusal(s)) {
        refusal.error = std::move(*text);
        return refusal;
      }
    }
  }
  refusal.error = "each line must be UTF-8 text";
  return refusal;
}

}  // namespace app::tools
