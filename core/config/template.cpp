/*
 * Parses an output-name template into path components, each a list of literal texts and tokens,
 * and renders one track's values through it into a relative path. Template::parse splits on either
 * slash and refuses rooted, empty, "." or ".." components before parse_component reads each one.
 * render fills tokens through value() and passes every component through sanitize_component before
 * joining with "/". Because both slashes are replaced there, no value can add or climb a folder
 * level.
 */
#include "core/config/template.h"

#include <fmt/format.h>

#include "core/base/text.h"

namespace core::template_ {

// Indexes token_names by the enumerator's value, so the array must stay in Token order.
std::string_view token_name(Token token) { return token_names[static_cast<std::size_t>(token)]; }

// Exact, case-sensitive match; the found index is cast back to Token, relying on the same order.
std::optional<Token> token_from_name(std::string_view name) {
  for (std::size_t i = 0; i < token_names.size(); ++i) {
    if (token_names[i] == name) return static_cast<Token>(i);
  }
  return std::nullopt;
}

std::string TemplateError::message() const {
  switch (kind) {
    case Kind::Unclosed:
      return "unclosed '{' in template";
    case Kind::Empty:
      return "template is empty";
    case Kind::NotRelative:
      return "template must be a relative path inside the output folder";
    case Kind::UnknownToken:
      return "unknown token {" + token + "}; valid tokens: " + valid_tokens();
  }
  return {};
}

std::string valid_tokens() {
  std::string out;
  for (auto name : token_names) {
    if (!out.empty()) out += ' ';
    out += '{';
    out += name;
    out += '}';
  }
  return out;
}

namespace {

// A '}' with no '{' before it stays literal ("a}b"). A '{' with no later '}' is Unclosed, and so
// is a name holding '{': in "{{album}}" the name read is "{album". "{}" fails as UnknownToken with
// an empty token.
Result<Component, TemplateError> parse_component(std::string_view comp) {
  Component parts;
  std::size_t pos = 0;
  while (pos < comp.size()) {
    auto open = comp.find('{', pos);
    if (open == std::string_view::npos) {
      parts.push_back(Literal{std::string(comp.substr(pos))});
      break;
    }
    if (open > pos) parts.push_back(Literal{std::string(comp.substr(pos, open - pos))});
    auto close = comp.find('}', open + 1);
    if (close == std::string_view::npos) return fail(TemplateError{TemplateError::Kind::Unclosed, {}});
    auto name = comp.substr(open + 1, close - open - 1);
    if (name.find('{') != std::string_view::npos) {
      return fail(TemplateError{TemplateError::Kind::Unclosed, {}});
    }
    auto token = token_from_name(name);
    if (!token) return fail(TemplateError{TemplateError::Kind::UnknownToken, std::string(name)});
    parts.push_back(*token);
    pos = close + 1;
  }
  return parts;
}

}  // namespace

// Problems come in text order: blank text, a rooted start, then each component from left to right,
// checked for emptiness or a dot name before it is parsed. So "{Album}/.." fails as UnknownToken,
// while "../{Album}" fails as NotRelative.
Result<Template, TemplateError> Template::parse(std::string_view text) {
  if (base::is_blank(text)) return fail(TemplateError{TemplateError::Kind::Empty, {}});
  // A leading separator or a drive letter ("C:") would point outside the output folder.
  if (text[0] == '/' || text[0] == '\\' || (text.size() > 1 && text[1] == ':')) {
    return fail(TemplateError{TemplateError::Kind::NotRelative, {}});
  }
  Template out;
  std::size_t start = 0;
  for (;;) {
    auto sep = text.find_first_of("/\\", start);
    auto comp = text.substr(start, sep == std::string_view::npos ? std::string_view::npos
                                                                 : sep - start);
    // Trimmed only for this check, so " .. " is refused and " /a" fails on its empty first
    // component. parse_component gets the untrimmed text and keeps the spaces as literals. A
    // trailing slash leaves an empty last component, which is refused here.
    auto trimmed = base::trim(comp);
    if (trimmed.empty() || trimmed == "." || trimmed == "..") {
      return fail(TemplateError{TemplateError::Kind::NotRelative, {}});
    }
    auto parts = parse_component(comp);
    if (!parts) return fail(parts.error());
    out.components.push_back(std::move(*parts));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return out;
}

// discprefix is empty for a single disc and "2-" for disc 2 of several. track is padded to two
// digits, so 3 gives "03" and 123 stays "123". ext is returned as it is, even empty.
std::string value(const PathValues& v, Token token) {
  auto text_or_unknown = [](const std::string& s) {
    return base::is_blank(s) ? std::string("Unknown") : s;
  };
  auto opt_or_unknown = [](const std::optional<std::string>& s) {
    return !s || base::is_blank(*s) ? std::string("Unknown") : *s;
  };
  switch (token) {
    case Token::AlbumArtist:
      return text_or_unknown(v.album_artist);
    case Token::Artist:
      return text_or_unknown(v.artist);
    case Token::Album:
      return text_or_unknown(v.album);
    case Token::Title:
      return text_or_unknown(v.title);
    case Token::Side:
      return text_or_unknown(v.side);
    case Token::Position:
      return text_or_unknown(v.position);
    case Token::Label:
      return opt_or_unknown(v.label);
    case Token::Catno:
      return opt_or_unknown(v.catno);
    case Token::Ext:
      return v.ext;
    case Token::Year:
      return v.year ? std::to_string(*v.year) : std::string("Unknown");
    case Token::Disc:
      return std::to_string(v.disc);
    case Token::DiscPrefix:
      return v.discs < 2 ? std::string() : fmt::format("{}-", v.disc);
    case Token::Track:
      return fmt::format("{:02}", v.track);
  }
  return {};
}

std::string Template::render(const PathValues& values) const {
  std::string out;
  for (const auto& comp : components) {
    std::string text;
    for (const auto& part : comp) {
      if (const auto* lit = std::get_if<Literal>(&part)) {
        text += lit->text;
      } else {
        text += value(values, std::get<Token>(part));
      }
    }
    if (!out.empty()) out += '/';
    out += sanitize_component(text);
  }
  return out;
}

namespace {

constexpr std::size_t max_component_bytes = 200;
constexpr std::size_t max_kept_extension_bytes = 16;

// Covers the characters Windows refuses in names, the C0 controls, DEL and the C1 range up to
// 0x9F; U+00A0, just past that range, is kept.
bool replaced(char32_t cp) {
  switch (cp) {
    case U'"': case U'*': case U'/': case U':': case U'<':
    case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
  }
}

// Reserved device names on Windows file systems, which refuse them with any extension.
bool reserved_device(std::string_view stem) {
  static constexpr std::string_view plain[] = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : plain) {
    if (base::ascii_iequals(stem, name)) return true;
  }
  // Only a single digit from 1 to 9 counts, so "COM0" and "com10" pass.
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    auto head = stem.substr(0, 3);
    return base::ascii_iequals(head, "COM") || base::ascii_iequals(head, "LPT");
  }
  return false;
}

}  // namespace

std::string sanitize_component(std::string_view text) {
  std::string s;
  base::for_each_char(base::lossy_utf8(text), [&](char32_t cp, std::string_view bytes) {
    if (replaced(cp)) {
      s += '_';
    } else if (cp == 0x2028 || cp == 0x2029) {
      s += ' ';  // a line or paragraph separator breaks a listing's line like a newline
    } else {
      s += bytes;
    }
  });

  if (s.size() > max_component_bytes) {
    std::string ext;
    auto dot = s.rfind('.');
    // The extension runs from the last dot and is kept only if that dot is not first and the
    // extension fits 16 bytes with its dot. For example, 300 'a' plus ".flac" gives 195 'a' and
    // ".flac", 200 bytes.
    if (dot != std::string::npos && dot != 0 && s.size() - dot <= max_kept_extension_bytes) {
      ext = s.substr(dot);
    }
    // Stepping back over continuation bytes makes the cut fall before a whole character. After 199
    // 'a', a two-byte character puts its second byte at index 200, so keep falls to 199 and that
    // character is dropped.
    std::size_t keep = max_component_bytes - ext.size();
    while (keep > 0 && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) --keep;
    s = s.substr(0, keep) + ext;
  }

  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  // Trailing dots and spaces are removed after the cut, so a cut never leaves one at the end.
  // Leading spaces go too but leading dots stay, so ". name" survives while ".." empties and
  // becomes "_".
  auto lead = s.find_first_not_of(' ');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  if (s.empty()) return "_";

  // The stem ends at the first dot, so "com1.tar.gz" becomes "com1_.tar.gz"; ".con" has an empty
  // stem and stays as it is.
  auto stem_end = s.find('.');
  auto stem = std::string_view(s).substr(0, stem_end);
  if (!stem.empty() && reserved_device(stem)) s.insert(stem.size(), "_");
  return s;
}

}  // namespace core::template_
