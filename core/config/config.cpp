#include "core/config/config.h"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/base/decimal.h"
#include "core/base/number.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/config/template.h"

namespace core::config {

// ---------------------------------------------------------------------------------------------
// Errors and small texts

std::string_view format_name(OutputFormat format) {
  return format == OutputFormat::Wav ? "wav" : "flac";
}

ConfigError ConfigError::io(std::string path, const base::OsError& os) {
  return io(std::move(path), os.message());
}
ConfigError ConfigError::io(std::string path, std::string error) {
  return ConfigError{Kind::Io, std::move(path), {}, std::move(error)};
}
ConfigError ConfigError::parse(std::string path, std::string detail) {
  return ConfigError{Kind::Parse, std::move(path), {}, std::move(detail)};
}
ConfigError ConfigError::unknown_key(std::string key) {
  return ConfigError{Kind::UnknownKey, {}, std::move(key), {}};
}
ConfigError ConfigError::invalid(std::string key, std::string detail) {
  return ConfigError{Kind::Invalid, {}, std::move(key), std::move(detail)};
}
ConfigError ConfigError::no_home() { return ConfigError{Kind::NoHome, {}, {}, {}}; }

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("could not access {}: {}", base::lossy_utf8(path), detail);
    case Kind::Parse:
      return fmt::format("{} is not valid config: {}\nfix or delete the file, then try again",
                         base::lossy_utf8(path), detail);
    case Kind::UnknownKey: {
      std::string list;
      for (auto k : keys) {
        if (!list.empty()) list += ", ";
        list += k;
      }
      return fmt::format("unknown config key '{}' (known keys: {})", key, list);
    }
    case Kind::Invalid:
      return fmt::format("invalid value for {}: {}", key, detail);
    case Kind::NoHome:
      return "could not determine a home directory for config and cache files";
  }
  return {};
}

std::string_view switch_name(bool on) { return on ? "on" : "off"; }

Result<bool, std::string> parse_switch(std::string_view text) {
  auto lower = base::ascii_lower(text);
  if (lower == "on" || lower == "yes" || lower == "true") return true;
  if (lower == "off" || lower == "no" || lower == "false") return false;
  return fail(fmt::format("expected on or off, got '{}'", text));
}

Result<std::string, std::string> existing_dir(std::string_view text) {
  if (text.empty()) return fail(std::string("cannot make an empty path absolute"));
  std::string cwd;
  if (text[0] != '/') {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return fail(base::last_os_error().message());
      buf.resize(buf.size() * 2);
    }
    cwd = buf.data();
  }
  std::string abs = base::lexical_absolute(text, cwd);
  // A NUL byte would cut the path short at the system call, so "/tmp\0x" would pass as /tmp.
  struct stat st;
  if (abs.find('\0') != std::string::npos || ::stat(abs.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode)) {
    return fail(fmt::format("{} is not an existing folder", base::lossy_utf8(abs)));
  }
  return abs;
}

std::string rates_list() {
  std::string out;
  for (auto r : offered_rates) {
    if (!out.empty()) out += ", ";
    out += std::to_string(r);
  }
  return out;
}

Result<std::uint32_t, std::string> validate_record_rate(std::uint32_t rate) {
  if (std::find(offered_rates.begin(), offered_rates.end(), rate) != offered_rates.end()) {
    return rate;
  }
  return fail(fmt::format("{} Hz isn't offered; use one of {}", rate, rates_list()));
}

Result<std::uint16_t, std::string> validate_record_bits(std::uint16_t bits) {
  if (bits == 16 || bits == 24) return bits;
  return fail(fmt::format("{}-bit isn't offered; use 16 or 24", bits));
}

namespace {

// The first C0 control character or DEL in `text`.
std::optional<unsigned char> first_control_character(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return b;
  }
  return std::nullopt;
}

}  // namespace

bool has_control_characters(std::string_view text) {
  return first_control_character(text).has_value();
}

// ---------------------------------------------------------------------------------------------
// Range rules shared by loading and Config::set

namespace {

struct Range {
  double lo;
  double hi;
  const char* message;  // "{}" is the value
};

constexpr Range snap_range{1, 120, "snap window must be 1–120 seconds, got {}"};
constexpr Range confidence_range{0, 1, "min confidence must be between 0 and 1, got {}"};
constexpr Range lead_range{0, 5, "cut lead must be 0–5 seconds, got {}"};

constexpr std::uint64_t max_cache_ttl_hours = 6;

// A folder path goes to system calls, where a NUL would cut it short (so "/music\0/x" would
// act on /music), and into messages and file names, where other control characters have no
// business; a folder named so is refused when it is set and when the file is read alike.
std::optional<std::string> path_problem(std::string_view path) {
  auto c = first_control_character(path);
  if (!c) return std::nullopt;
  return fmt::format("the path holds a control character (U+{:04X})", static_cast<unsigned>(*c));
}

// NaN fails every comparison, so a value that is not a number fails its range.
std::optional<std::string> range_error(const Range& r, double v) {
  if (v >= r.lo && v <= r.hi) return std::nullopt;
  return fmt::format(fmt::runtime(r.message), base::format_double(v));
}

// The power of ten of the first significant digit of a well-formed decimal text, plus one
// (so 123 gives 3 and 0.05 gives -1); only its sign matters to the caller.
std::int64_t decimal_magnitude(std::string_view s) {
  auto e = s.find_first_of("eE");
  auto mantissa = s.substr(0, e);
  auto point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  auto first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return std::numeric_limits<std::int64_t>::min();
  std::int64_t mag = first < point ? static_cast<std::int64_t>(point - first)
                                   : -static_cast<std::int64_t>(first - point - 1);
  if (e != std::string_view::npos) {
    auto exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    std::int64_t x = 0;
    for (char c : exp) x = std::min<std::int64_t>(x * 10 + (c - '0'), 1'000'000'000);
    mag += neg ? -x : x;
  }
  return mag;
}

// The standard decimal reading of a double: [+-] digits [. digits] [e [+-] digits], with "5."
// and ".5" allowed, and the words inf, infinity and nan in any case.
std::optional<double> parse_double(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto lower = base::ascii_lower(s);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  std::size_t int_digits = digits();
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac_digits = digits();
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large becomes infinity and too small zero, as the usual reading does.
    v = decimal_magnitude(s) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

Result<double, std::string> parse_checked_double(std::string_view text, const Range& range) {
  auto v = parse_double(text);
  if (!v || !std::isfinite(*v)) return fail(fmt::format("'{}' is not a number", text));
  if (auto e = range_error(range, *v)) return fail(std::move(*e));
  return *v;
}

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return std::nullopt;
}

enum class Kind { Text, Path, Format, Switch, U64, Double, U32, U16 };

constexpr Kind key_kinds[] = {Kind::Text,   Kind::Text,   Kind::Path,   Kind::Format,
                              Kind::Switch, Kind::Switch, Kind::Switch, Kind::U64,
                              Kind::Double, Kind::Double, Kind::Double, Kind::Text,
                              Kind::U32,    Kind::U16,    Kind::Path};

// ---------------------------------------------------------------------------------------------
// Reading config.toml

// Follows a value that starts at `lines[n][from]` through its strings, comments and brackets, and
// answers the last line it covers: a multi-line string or array runs on over further lines.
std::size_t value_end_line(const std::vector<std::string_view>& lines, std::size_t n,
                           std::size_t from) {
  std::size_t depth = 0;
  char open_multi = 0;  // the quote of a multi-line string still open
  for (std::size_t k = n; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    std::size_t i = k == n ? from : 0;
    while (i < line.size()) {
      const char c = line[i];
      if (open_multi != 0) {
        if (c == '\\' && open_multi == '"') {
          i += 2;
        } else if (c == open_multi) {
          std::size_t run = 0;
          while (i + run < line.size() && line[i + run] == c) ++run;
          i += run;
          if (run >= 3) open_multi = 0;  // up to two more quotes still belong to the text
        } else {
          ++i;
        }
        continue;
      }
      if (c == '#') break;
      if (c == '"' || c == '\'') {
        if (line.substr(i).starts_with(std::string(3, c))) {
          open_multi = c;
          i += 3;
          continue;
        }
        for (++i; i < line.size() && line[i] != c; ++i) {
          if (c == '"' && line[i] == '\\') ++i;
        }
        ++i;
        continue;
      }
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      ++i;
    }
    if (depth == 0 && open_multi == 0) return k;
  }
  return lines.size() - 1;
}

// The lines holding a token's value, so an error message never shows it: for each line, the
// byte offset from which it is masked (npos: not masked). Any key naming a token counts, not
// only discogs-token: a misspelt key ("Discogs_Token = abc") holds the same secret. A value
// spread over several lines (a multi-line string or array) is masked on every one of them.
std::vector<std::size_t> token_masks(const std::vector<std::string_view>& lines) {
  std::vector<std::size_t> masks(lines.size(), std::string_view::npos);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    auto line = lines[n];
    auto equals = line.find('=');
    if (equals == std::string_view::npos ||
        base::ascii_lower(line.substr(0, equals)).find("token") == std::string::npos) {
      continue;
    }
    auto value = base::trim_start(line.substr(equals + 1));
    const auto from = static_cast<std::size_t>(value.data() - line.data());
    masks[n] = from;
    const std::size_t last = value_end_line(lines, n, from);
    for (std::size_t k = n + 1; k <= last; ++k) masks[k] = 0;
    n = last;
  }
  return masks;
}

// Every character from `from` on becomes "*", so the columns still line up.
std::string masked(std::string_view line, std::size_t from) {
  std::string out(line.substr(0, std::min(from, line.size())));
  if (from < line.size()) {
    base::for_each_char(line.substr(from), [&](char32_t, std::string_view) { out += '*'; });
  }
  return out;
}

// The reader quotes pieces of the line in its descriptions ("saw 'x'"); on a masked line they
// are masked too.
std::string masked_description(std::string_view d) {
  std::string out;
  std::size_t i = 0;
  while (i < d.size()) {
    auto open = d.find('\'', i);
    auto close = open == std::string_view::npos ? open : d.find('\'', open + 1);
    if (close == std::string_view::npos) {
      out += d.substr(i);
      break;
    }
    auto quoted = d.substr(open + 1, close - open - 1);
    out += d.substr(i, open + 1 - i);
    out += quoted == "discogs-token" ? std::string(quoted) : masked(quoted, 0);
    out += '\'';
    i = close + 1;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  base::for_each_char(s, [&](char32_t, std::string_view) { ++n; });
  return n;
}

// How much of a long line an error shows: this many characters, the column this far in.
constexpr std::size_t shown_line_chars = 100;
constexpr std::size_t shown_before_column = 40;

// "TOML parse error at line L, column C", the line with its number, carets under the span,
// then the description. Lines and columns count from 1; columns count characters.
std::string positioned(std::string_view text, const toml::source_region& where,
                       std::string_view description) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    auto nl = text.find('\n', start);
    auto line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto masks = token_masks(lines);

  std::size_t line_no = std::max<std::size_t>(where.begin.line, 1);
  std::size_t column = std::max<std::size_t>(where.begin.column, 1);
  std::string content;
  bool hidden = false;
  if (line_no <= lines.size()) {
    auto mask = masks[line_no - 1];
    hidden = mask != std::string_view::npos;
    content = hidden ? masked(lines[line_no - 1], mask) : std::string(lines[line_no - 1]);
  }

  std::size_t line_chars = char_count(content);
  std::size_t carets = 1;
  if (where.end.line == where.begin.line && where.end.column > where.begin.column) {
    carets = where.end.column - where.begin.column;
  } else if (where.end.line > where.begin.line && line_chars >= column) {
    carets = line_chars - column + 1;
  }
  // The span may run one past the line's end (an error at the line break), never further.
  if (column <= line_chars + 1) carets = std::min(carets, std::max<std::size_t>(line_chars + 1 - column, 1));

  // A line too long to read at a glance (a hostile key runs to tens of kilobytes) is shown as a
  // stretch around the column, its cut ends marked with an ellipsis.
  std::size_t indent = column - 1;
  if (line_chars > shown_line_chars) {
    std::size_t first = indent > shown_before_column ? indent - shown_before_column : 0;
    first = std::min(first, line_chars - shown_line_chars);
    const std::size_t last = first + shown_line_chars;  // one past the last character shown
    std::string shown = first > 0 ? "\u2026" : "";
    std::size_t n = 0;
    base::for_each_char(content, [&](char32_t, std::string_view bytes) {
      if (n >= first && n < last) shown += bytes;
      ++n;
    });
    if (last < line_chars) {
      shown += "\u2026";
      if (indent < last) carets = std::min(carets, last - indent);
    }
    content = std::move(shown);
    indent = indent - std::min(indent, first) + (first > 0 ? 1 : 0);
  }

  auto number = std::to_string(line_no);
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", line_no, column);
  out += fmt::format("{} | {}\n", number, content);
  out += std::string(number.size(), ' ') + " | " + std::string(indent, ' ') +
         std::string(carets, '^') + "\n";
  // The reader may quote a line break it saw; the message keeps one line per part.
  std::string desc;
  for (char ch : hidden ? masked_description(description) : std::string(description)) {
    if (ch == '\n') {
      desc += "\\n";
    } else if (ch == '\r') {
      desc += "\\r";
    } else {
      desc += ch;
    }
  }
  out += desc;
  return out;
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "nothing";
  }
}

// A TOML basic string: quotes, backslashes and control characters escaped.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  base::for_each_char(base::lossy_utf8(text), [&](char32_t cp, std::string_view bytes) {
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\r':
        out += "\\r";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
        } else {
          out += bytes;
        }
    }
  });
  out += '"';
  return out;
}

std::string toml_double(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return base::format_double_fraction(v);
}

template <class T>
std::optional<T> fitting(std::int64_t v) {
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// Stores one value of the file, or says why its TOML value does not fit the key.
std::optional<std::string> read_value(Config& c, std::size_t index, const toml::node& node) {
  auto wrong_type = [&](std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_name(node), expected);
  };
  auto out_of_range = [&](std::int64_t v, std::uint64_t max) {
    return fmt::format("invalid value: integer `{}`, expected a whole number from 0 to {}", v, max);
  };
  switch (key_kinds[index]) {
    case Kind::Text:
    case Kind::Path: {
      if (!node.is_string()) return wrong_type("a string");
      auto s = node.value<std::string>();
      if (index == 0) c.discogs_token = *s;
      if (index == 1) c.output_template = *s;
      if (index == 2) c.output_dir = *s;
      if (index == 11) c.input_device_name = *s;
      if (index == 14) c.record_dir_path = *s;
      return std::nullopt;
    }
    case Kind::Format: {
      if (!node.is_string()) return wrong_type("\"wav\" or \"flac\"");
      auto s = *node.value<std::string>();
      if (s == "wav") {
        c.format = OutputFormat::Wav;
      } else if (s == "flac") {
        c.format = OutputFormat::Flac;
      } else {
        return fmt::format("unknown format {}, expected \"wav\" or \"flac\"", toml_string(s));
      }
      return std::nullopt;
    }
    case Kind::Switch: {
      if (!node.is_boolean()) return wrong_type("true or false");
      bool b = *node.value<bool>();
      (index == 4 ? c.normalize : index == 5 ? c.true_peak : c.to_24_bit) = b;
      return std::nullopt;
    }
    case Kind::Double: {
      double v;
      if (node.is_floating_point()) {
        v = *node.value<double>();
      } else if (node.is_integer()) {
        v = static_cast<double>(*node.value<std::int64_t>());
      } else {
        return wrong_type("a number");
      }
      (index == 8 ? c.snap_window_secs : index == 9 ? c.min_confidence : c.cut_lead_secs) = v;
      return std::nullopt;
    }
    case Kind::U64:
    case Kind::U32:
    case Kind::U16: {
      if (!node.is_integer()) return wrong_type("a whole number");
      auto v = *node.value<std::int64_t>();
      if (key_kinds[index] == Kind::U64) {
        auto x = fitting<std::uint64_t>(v);
        if (!x) return out_of_range(v, std::numeric_limits<std::int64_t>::max());
        c.cache_ttl_hours = x;
      } else if (key_kinds[index] == Kind::U32) {
        auto x = fitting<std::uint32_t>(v);
        if (!x) return out_of_range(v, std::numeric_limits<std::uint32_t>::max());
        c.record_rate = x;
      } else {
        auto x = fitting<std::uint16_t>(v);
        if (!x) return out_of_range(v, std::numeric_limits<std::uint16_t>::max());
        c.record_bits = x;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// The TOML reader recurses once per key part and per nested value, so a long dotted key or deep
// nesting overflows the stack well under the size cap (a thread's smaller stack sooner). A real
// configuration is a flat table; this walk counts the levels without recursing and finds the
// first place past the limit. It only counts: whatever else is wrong is left to the reader.
constexpr std::size_t max_nesting = 256;

struct TooDeep {
  toml::source_position at;
  std::string_view problem;
};

std::optional<TooDeep> too_deep(std::string_view text) {
  struct Open {
    bool table;         // an inline table, else an array
    std::size_t level;  // the level of the values directly inside it
  };
  std::vector<Open> open;
  std::size_t header_level = 0;  // the level of the table the last header opened
  std::size_t value_level = 0;   // the level of the next value
  bool want_key = true;
  std::size_t i = 0;
  toml::source_position pos{1, 1};

  auto next = [&] {
    if (text[i] == '\n') {
      ++pos.line;
      pos.column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++pos.column;
    }
    ++i;
  };
  auto at = [&](std::size_t k) { return i + k < text.size() ? text[i + k] : '\0'; };
  auto skip_blanks = [&] {
    while (at(0) == ' ' || at(0) == '\t') next();
  };
  // A string from its opening quote; a multi-line one may span lines and end in up to five
  // quotes (two of them its own).
  auto skip_string = [&] {
    const char q = text[i];
    if (at(1) == q && at(2) == q) {
      for (int k = 0; k < 3; ++k) next();
      while (i < text.size()) {
        if (q == '"' && text[i] == '\\') {
          next();
          if (i < text.size()) next();
        } else if (text[i] == q && at(1) == q && at(2) == q) {
          while (at(0) == q) next();
          return;
        } else {
          next();
        }
      }
      return;
    }
    next();
    while (i < text.size() && text[i] != q && text[i] != '\n') {
      if (q == '"' && text[i] == '\\' && at(1) != '\n') next();
      next();
    }
    if (at(0) == q) next();
  };
  auto bare = [](char c) {
    return c != '\0' && std::string_view(" \t\r\n.=#\"'[]{},").find(c) == std::string_view::npos;
  };
  // The parts of a dotted key from its first character.
  auto key_parts = [&] {
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      if (at(0) == '"' || at(0) == '\'') {
        skip_string();
      } else if (bare(at(0))) {
        while (bare(at(0))) next();
      } else {
        return parts;
      }
      ++parts;
      skip_blanks();
      if (at(0) != '.') return parts;
      next();
    }
  };
  auto check_key = [&](toml::source_position start, std::size_t parts,
                       std::size_t level) -> std::optional<TooDeep> {
    if (parts > max_nesting) return TooDeep{start, "a key of more than 256 parts"};
    if (level > max_nesting) return TooDeep{start, "values nested more than 256 levels deep"};
    return std::nullopt;
  };

  while (i < text.size()) {
    const char c = text[i];
    const toml::source_position start = pos;
    if (c == '\n') {
      next();
      if (open.empty()) want_key = true;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') next();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      next();
    } else if (want_key && open.empty() && c == '[') {
      next();
      const bool array = at(0) == '[';
      if (array) next();
      skip_blanks();
      const toml::source_position key_start = pos;
      const std::size_t parts = key_parts();
      // The tables of an array of tables sit one level below the array.
      header_level = parts + (array ? 1 : 0);
      if (auto problem = check_key(key_start, parts, header_level)) return problem;
      want_key = false;
    } else if (want_key && (c == '"' || c == '\'' || bare(c))) {
      const std::size_t parts = key_parts();
      const std::size_t base = open.empty() ? header_level : open.back().level;
      if (auto problem = check_key(start, parts, base + parts)) return problem;
      value_level = base + parts;
      if (at(0) == '=') {
        next();
        want_key = false;
      } else if (i < text.size() && !bare(at(0)) && at(0) != '"' && at(0) != '\'') {
        // Not a key after all: the reader will say what is wrong; the walk moves on.
        want_key = false;
      }
    } else if (c == '[' || c == '{') {
      next();
      // An inline table is the value itself, its keys below it; an array's elements sit one
      // level below the array.
      open.push_back({c == '{', c == '{' ? value_level : value_level + 1});
      if (open.back().level > max_nesting) {
        return TooDeep{start, "values nested more than 256 levels deep"};
      }
      value_level = open.back().level;
      want_key = c == '{';
    } else if (c == ']' || c == '}') {
      next();
      if (!open.empty()) open.pop_back();
      want_key = false;
      if (!open.empty()) value_level = open.back().level;
    } else if (c == ',') {
      next();
      want_key = !open.empty() && open.back().table;
      if (!open.empty()) value_level = open.back().level;
    } else if (c == '"' || c == '\'') {
      skip_string();
    } else {
      next();
    }
  }
  return std::nullopt;
}

Result<Config, std::string> from_toml(std::string_view text) {
  // The TOML reader passes over one leading byte-order mark (some editors write one) and counts
  // lines and columns after it; the walk and the error messages take the text as it does, so a
  // mark is never read as a key in front of a table header. The reader itself is given the
  // whole text: given the rest, it would pass over a second mark as well.
  const std::string_view whole = text;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (auto deep = too_deep(text)) {
    auto end = deep->at;
    ++end.column;
    return fail(positioned(text, toml::source_region{deep->at, end, nullptr}, deep->problem));
  }
  toml::table table;
  try {
    table = toml::parse(whole, std::string_view{});
  } catch (const toml::parse_error& e) {
    return fail(positioned(text, e.source(), e.description()));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }

  // Values are checked in the order they appear in the file, so the first problem is reported.
  std::vector<std::pair<std::size_t, const toml::node*>> known;
  for (auto&& [key, node] : table) {
    if (auto index = key_index(key.str())) known.emplace_back(*index, &node);
  }
  std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
    return before(a.second->source().begin, b.second->source().begin);
  });
  Config c;
  for (const auto& [index, node] : known) {
    if (auto problem = read_value(c, index, *node)) {
      return fail(positioned(text, node->source(), *problem));
    }
  }

  auto check = [](std::string_view key, const std::optional<std::string>& problem)
      -> std::optional<std::string> {
    if (!problem) return std::nullopt;
    return fmt::format("{}: {}", key, *problem);
  };
  std::optional<std::string> problem;
  if (!problem && c.snap_window_secs) {
    problem = check("snap-window-secs", range_error(snap_range, *c.snap_window_secs));
  }
  if (!problem && c.min_confidence) {
    problem = check("min-confidence", range_error(confidence_range, *c.min_confidence));
  }
  if (!problem && c.cut_lead_secs) {
    problem = check("cut-lead-secs", range_error(lead_range, *c.cut_lead_secs));
  }
  if (!problem && c.record_rate) {
    auto r = validate_record_rate(*c.record_rate);
    if (!r) problem = check("record-rate", r.error());
  }
  if (!problem && c.record_bits) {
    auto r = validate_record_bits(*c.record_bits);
    if (!r) problem = check("record-bits", r.error());
  }
  if (!problem && c.output_dir) problem = check("output-dir", path_problem(*c.output_dir));
  if (!problem && c.record_dir_path) problem = check("record-dir", path_problem(*c.record_dir_path));
  if (problem) return fail(std::move(*problem));
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Config

Result<Config, ConfigError> Config::load(const std::string& path) {
  // Never waits on a FIFO or a device in the file's place, and never reads more than a
  // configuration can hold.
  auto bytes = base::read_file(path, max_config_bytes);
  if (!bytes) {
    const auto& e = bytes.error();
    if (!e.not_regular && !e.too_large && e.os.code == ENOENT) return Config{};
    return fail(ConfigError::io(path, e.message()));
  }
  if (!base::is_valid_utf8(*bytes)) {
    return fail(ConfigError::io(path, std::string("stream did not contain valid UTF-8")));
  }
  auto c = from_toml(*bytes);
  if (!c) return fail(ConfigError::parse(path, std::move(c.error())));
  return std::move(*c);
}

std::string Config::to_toml() const {
  std::string out;
  auto line = [&](std::string_view key, const std::string& value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (auto v = get(keys[i]); v && *v) {
      switch (key_kinds[i]) {
        case Kind::Text:
        case Kind::Path:
        case Kind::Format:
          line(keys[i], toml_string(i == 2 ? *output_dir : i == 14 ? *record_dir_path : **v));
          break;
        case Kind::Switch:
          line(keys[i], **v == "on" ? "true" : "false");
          break;
        case Kind::Double:
          line(keys[i], toml_double(i == 8 ? *snap_window_secs
                                    : i == 9 ? *min_confidence
                                             : *cut_lead_secs));
          break;
        case Kind::U64:
        case Kind::U32:
        case Kind::U16:
          line(keys[i], **v);
          break;
      }
    }
  }
  return out;
}

Result<void, ConfigError> Config::save(const std::string& path) const {
  if (auto dir = base::parent(path); dir && !dir->empty()) {
    if (auto r = base::create_dirs(*dir); !r) return fail(ConfigError::io(path, r.error()));
  }
  auto text = to_toml();
  // A fixed temporary name: a file left by a failed save is replaced by the next one.
  auto tmp = base::with_extension(path, "toml.tmp");
  ::unlink(tmp.c_str());
  if (auto r = base::replace_file(path, text, {}, tmp); !r) {
    return fail(ConfigError::io(path, r.error()));
  }
  return {};
}

Result<std::optional<std::string>, ConfigError> Config::get(std::string_view key) const {
  auto index = key_index(key);
  if (!index) return fail(ConfigError::unknown_key(std::string(key)));
  auto text = [](const std::optional<std::string>& s) { return s; };
  auto path = [](const std::optional<std::string>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return base::lossy_utf8(*s);
  };
  auto sw = [](std::optional<bool> b) -> std::optional<std::string> {
    if (!b) return std::nullopt;
    return std::string(switch_name(*b));
  };
  auto dbl = [](std::optional<double> d) -> std::optional<std::string> {
    if (!d) return std::nullopt;
    return base::format_double(*d);
  };
  auto num = [](auto n) -> std::optional<std::string> {
    if (!n) return std::nullopt;
    return std::to_string(*n);
  };
  switch (*index) {
    case 0: return text(discogs_token);
    case 1: return text(output_template);
    case 2: return path(output_dir);
    case 3:
      if (!format) return std::optional<std::string>();
      return std::optional<std::string>(std::string(format_name(*format)));
    case 4: return sw(normalize);
    case 5: return sw(true_peak);
    case 6: return sw(to_24_bit);
    case 7: return num(cache_ttl_hours);
    case 8: return dbl(snap_window_secs);
    case 9: return dbl(min_confidence);
    case 10: return dbl(cut_lead_secs);
    case 11: return text(input_device_name);
    case 12: return num(record_rate);
    case 13: return num(record_bits);
    default: return path(record_dir_path);
  }
}

Result<void, ConfigError> Config::set(std::string_view key, std::string_view value) {
  auto index = key_index(key);
  if (!index) return fail(ConfigError::unknown_key(std::string(key)));
  auto text = base::trim(value);
  auto invalid = [&](std::string message) -> Result<void, ConfigError> {
    return fail(ConfigError::invalid(std::string(key), std::move(message)));
  };

  switch (*index) {
    case 0:
      if (text.empty()) return invalid("token is empty");
      // The token goes into an HTTP header, where a line break could add headers of its own.
      if (has_control_characters(text)) return invalid("token has control characters");
      discogs_token = std::string(text);
      return {};
    case 1: {
      auto t = template_::Template::parse(text);
      if (!t) return invalid(t.error().message());
      output_template = std::string(text);
      return {};
    }
    case 2:
    case 14: {
      if (auto problem = path_problem(text)) return invalid(std::move(*problem));
      auto dir = existing_dir(text);
      if (!dir) return invalid(std::move(dir.error()));
      // The file holds UTF-8 text only.
      if (!base::is_valid_utf8(*dir)) {
        return invalid(fmt::format("{} is not a UTF-8 path", base::lossy_utf8(*dir)));
      }
      (*index == 2 ? output_dir : record_dir_path) = std::move(*dir);
      return {};
    }
    case 3: {
      auto lower = base::ascii_lower(text);
      if (lower == "wav") {
        format = OutputFormat::Wav;
      } else if (lower == "flac") {
        format = OutputFormat::Flac;
      } else {
        return invalid(fmt::format("expected flac or wav, got '{}'", text));
      }
      return {};
    }
    case 4:
    case 5:
    case 6: {
      auto b = parse_switch(text);
      if (!b) return invalid(std::move(b.error()));
      (*index == 4 ? normalize : *index == 5 ? true_peak : to_24_bit) = *b;
      return {};
    }
    case 7: {
      auto hours = base::parse_unsigned<std::uint64_t>(text);
      if (!hours) return invalid("expected a whole number of hours");
      if (*hours > max_cache_ttl_hours) {
        return invalid(fmt::format(
            "at most {} hours: the Discogs API terms limit how old shown data can be",
            max_cache_ttl_hours));
      }
      cache_ttl_hours = *hours;
      return {};
    }
    case 8:
    case 9:
    case 10: {
      const Range& range = *index == 8 ? snap_range : *index == 9 ? confidence_range : lead_range;
      auto v = parse_checked_double(text, range);
      if (!v) return invalid(std::move(v.error()));
      (*index == 8 ? snap_window_secs : *index == 9 ? min_confidence : cut_lead_secs) = *v;
      return {};
    }
    case 11:
      if (text.empty()) return invalid("device name is empty");
      input_device_name = std::string(text);
      return {};
    case 12: {
      auto rate = base::parse_unsigned<std::uint32_t>(text);
      if (!rate) return invalid(fmt::format("expected a rate in Hz, one of {}", rates_list()));
      auto ok = validate_record_rate(*rate);
      if (!ok) return invalid(std::move(ok.error()));
      record_rate = *ok;
      return {};
    }
    default: {
      auto bits = base::parse_unsigned<std::uint16_t>(text);
      if (!bits) return invalid("expected 16 or 24");
      auto ok = validate_record_bits(*bits);
      if (!ok) return invalid(std::move(ok.error()));
      record_bits = *ok;
      return {};
    }
  }
}

Result<void, ConfigError> Config::unset(std::string_view key) {
  auto index = key_index(key);
  if (!index) return fail(ConfigError::unknown_key(std::string(key)));
  switch (*index) {
    case 0: discogs_token.reset(); break;
    case 1: output_template.reset(); break;
    case 2: output_dir.reset(); break;
    case 3: format.reset(); break;
    case 4: normalize.reset(); break;
    case 5: true_peak.reset(); break;
    case 6: to_24_bit.reset(); break;
    case 7: cache_ttl_hours.reset(); break;
    case 8: snap_window_secs.reset(); break;
    case 9: min_confidence.reset(); break;
    case 10: cut_lead_secs.reset(); break;
    case 11: input_device_name.reset(); break;
    case 12: record_rate.reset(); break;
    case 13: record_bits.reset(); break;
    default: record_dir_path.reset(); break;
  }
  return {};
}

std::optional<std::string> Config::record_dir(const std::optional<std::string>& fallback) const {
  if (record_dir_path && !record_dir_path->empty()) return record_dir_path;
  if (output_dir && !output_dir->empty()) return output_dir;
  return fallback;
}

std::optional<std::string> Config::input_device() const {
  if (input_device_name && !base::is_blank(*input_device_name)) return input_device_name;
  return std::nullopt;
}

}  // namespace core::config
