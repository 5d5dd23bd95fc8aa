/*
 * Implements the strict JSON pull reader. A Reader walks the text with one byte index; every value
 * reader first calls start_value, which takes the ':' owed after a key from next_key, then skips
 * white space and dispatches on the next byte. begin_object and begin_array push a flag on first_
 * and spend one unit of remaining_depth_, which next_key and next_element give back at the closing
 * bracket, so containers must be read through to their end in order. error_at turns a byte index
 * into line and column, and the anonymous helpers spell numbers and strings the way the messages
 * show them.
 */
#include "core/base/json.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base/text.h"

namespace core::base::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The shortest text that reads back to the same double, in the layout users have always seen in
// these messages: plain decimals with a fraction for ordinary magnitudes ("1979.5", "1000.0",
// "0.001"), exponents ("1e300", "1.5e-7") beyond them.
std::string float_text(double v) {
  std::string out;
  // signbit also catches negative zero, so -0.0 prints as "-0.0"; from here on v is non-negative.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0.0";
  // Infinities print as "inf" after the sign already written.
  if (!std::isfinite(v)) return out + "inf";
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double, e.g. 1979.5 gives "1.9795e+03".
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  std::string digits;
  // The significant digits without the point: "19795", so length is 5.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  // from_chars does not accept a leading '+', so it is stepped over; "e+03" gives exp10 = 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
  // k is how many zeros must follow the digits to reach the decimal point: 1979.5 has kk = 4,
  // length 5, k = -1; 1000 has digits "1", kk = 4, k = 3.
  const int k = kk - length;
  // Whole numbers below 10^16 are padded with k zeros and given ".0": 1000 becomes "1000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// The plain space stays literal although it is a space separator; the categories below and
// grapheme extenders, which would attach to the preceding character, are escaped so the quoted
// text stays visible and on one line.
bool escaped_in_quote(char32_t c) {
  if (c == ' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

// A text between double quotes with the usual debugging escapes, so an odd value in an error
// message stays readable and on one line.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Each code point arrives with its source bytes, which are copied unchanged unless an escape is
  // needed.
  for_each_char(s, [&](char32_t c, std::string_view bytes) {
    switch (c) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      case 0: out += "\\0"; return;
      default: break;
    }
    if (escaped_in_quote(c)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
      out += hex;
    } else {
      out += bytes;
    }
  });
  out += '"';
  return out;
}

// The value part of serde-style messages, e.g. "integer `-3`" or "floating point `1.5`".
std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::I64: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::F64: break;
  }
  return "floating point `" + float_text(n.f) + "`";
}

// Integers above 2^53 in magnitude may round when converted to double.
double as_double(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return static_cast<double>(n.u);
    case Number::Kind::I64: return static_cast<double>(n.i);
    case Number::Kind::F64: break;
  }
  return n.f;
}

// -1 marks a byte that is not a hexadecimal digit; callers test for it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Problem texts for reaching the end of the text, chosen by what was being read.
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";

}  // namespace

std::string Error::message() const {
  return problem + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

Reader::Reader(std::string_view text) : text_(text) {}

Error Reader::error_at(std::size_t index, std::string problem) const {
  std::string_view before = text_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < start_of_line; ++i) {
    if (before[i] == '\n') ++line;
  }
  return Error{std::move(problem), line, index - start_of_line};
}

Error Reader::peek_error(std::string problem) const {
  // One past the current byte, so the column names the byte about to be read; clamped to the text
  // length at the end.
  return error_at(std::min(text_.size(), pos_ + 1), std::move(problem));
}

Error Reader::fail(std::string problem) const { return here(std::move(problem)); }

Error Reader::fail_after_white_space(std::string problem) {
  // Moves pos_ past white space so the error lands just before the next byte.
  peek_ws();
  return here(std::move(problem));
}

// Only the four JSON white space bytes are skipped; pos_ stops on the returned byte without taking
// it.
std::optional<char> Reader::peek_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++pos_;
  }
  return std::nullopt;
}

Result<std::optional<char>> Reader::start_value() {
  // next_key leaves this set, so the first value read after a key takes its ':' here; at the end
  // of the text the object's EOF message is given.
  if (pending_colon_) {
    pending_colon_ = false;
    auto c = peek_ws();
    if (!c) return core::fail(peek_error(std::string(eof_object)));
    if (*c != ':') return core::fail(peek_error("expected `:`"));
    ++pos_;
  }
  return peek_ws();
}

Result<void> Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    // Each byte is taken before it is compared, so the error points just after the first wrong
    // byte; "nul" at the end of the text gives the EOF message.
    if (pos_ >= text_.size()) return core::fail(here(std::string(eof_value)));
    if (text_[pos_++] != want) return core::fail(here("expected ident"));
  }
  return {};
}

Result<void> Reader::parse_string(std::string* out) {
  for (;;) {
    // Plain printable ASCII is copied in runs.
    std::size_t run = pos_;
    // The run stops at a quote, a backslash, a control byte or any non-ASCII byte.
    while (run < text_.size()) {
      auto b = static_cast<unsigned char>(text_[run]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    // With a null out (skipping) only the position moves.
    if (out) out->append(text_.substr(pos_, run - pos_));
    pos_ = run;
    // The text ended before a closing quote.
    if (pos_ >= text_.size()) return core::fail(here(std::string(eof_string)));
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    // Raw bytes below 0x20 must be escaped in JSON; the byte is taken first so the column names
    // it.
    if (b < 0x20) {
      ++pos_;
      return core::fail(here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (b >= 0x80) {
      // Non-ASCII bytes go through decode_utf8 one code point at a time and are copied as written;
      // a failed decode reports its first byte.
      auto d = decode_utf8(text_.substr(pos_));
      if (!d) {
        ++pos_;
        return core::fail(here("invalid unicode code point"));
      }
      if (out) out->append(text_.substr(pos_, d->len));
      pos_ += d->len;
      continue;
    }
    // An escape.
    ++pos_;
    if (pos_ >= text_.size()) return core::fail(here(std::string(eof_string)));
    char e = text_[pos_++];
    char plain = 0;
    switch (e) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return core::fail(here("invalid escape"));
    }
    if (plain) {
      if (out) out->push_back(plain);
      continue;
    }
    auto hex4 = [&]() -> Result<char32_t> {
      // Fewer than four bytes left: the position moves to the end so the EOF error names the end
      // of the text.
      if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return core::fail(here(std::string(eof_string)));
      }
      char32_t v = 0;
      bool ok = true;
      // All four bytes are read before an invalid digit is reported, so the error sits after the
      // whole group.
      for (int i = 0; i < 4; ++i) {
        int h = hex_value(text_[pos_ + static_cast<std::size_t>(i)]);
        if (h < 0) ok = false;
        v = (v << 4) | static_cast<char32_t>(h < 0 ? 0 : h);
      }
      pos_ += 4;
      if (!ok) return core::fail(here("invalid escape"));
      return v;
    };
    auto n = hex4();
    if (!n) return core::fail(std::move(n.error()));
    char32_t cp = *n;
    // A code point in DC00–DFFF cannot begin a pair, so it is refused on its own.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return core::fail(here("lone leading surrogate in hex escape"));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return core::fail(here(std::string(eof_string)));
        if (text_[pos_++] != want) return core::fail(here("unexpected end of hex escape"));
      }
      auto n2 = hex4();
      if (!n2) return core::fail(std::move(n2.error()));
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return core::fail(here("lone leading surrogate in hex escape"));
      cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000;
    }
    if (out) encode_utf8(cp, *out);
  }
}

Result<Number> Reader::parse_number(bool value) {
  const std::size_t start = pos_;
  // Callers have checked that a '-' or a digit is at pos_, so this read is in range.
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  // A lone "-" at the end of the text.
  if (pos_ >= text_.size()) return core::fail(here(std::string(eof_value)));
  char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  // A leading 0 cannot be followed by another digit: "01" is refused, pointing at the second
  // digit.
  if (first == '0') {
    if (pos_ < text_.size() && is_digit(text_[pos_])) return core::fail(peek_error("invalid number"));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // significand * 10 + digit would exceed 2^64-1 exactly when significand > (2^64-1-digit)/10;
      // from then on the value stops growing but the digits are still taken, so
      // 18446744073709551616 becomes a float.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    // Anything else after a '-' is refused, e.g. "-a".
    return core::fail(here("invalid number"));
  }
  bool is_float = overflow;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    // "1." at the end is an EOF; "1.e5" and "1.x" are invalid because a digit must follow the
    // point.
    if (pos_ >= text_.size()) return core::fail(peek_error(std::string(eof_value)));
    if (!is_digit(text_[pos_])) return core::fail(peek_error("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    // An optional exponent sign, then at least one digit: "1e" at the end is an EOF, and "1e+x" is
    // invalid.
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return core::fail(here(std::string(eof_value)));
    if (!is_digit(text_[pos_++])) return core::fail(here("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  Number n;
  // skip_value passes false: only the syntax is checked and a default U64 number comes back.
  if (!value) return n;
  std::string_view spelled = text_.substr(start, pos_ - start);
  n.text = std::string(spelled);
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::U64;
      n.u = significand;
      return n;
    }
    // 2^63 is the magnitude of the lowest int64 and cannot be negated as an int64, so it is mapped
    // directly: "-9223372036854775808" gives the I64 minimum.
    constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
    if (significand != 0 && significand <= min_magnitude) {
      n.kind = Number::Kind::I64;
      n.i = significand == min_magnitude ? std::numeric_limits<std::int64_t>::min()
                                         : -static_cast<std::int64_t>(significand);
      return n;
    }
    // "-0" and integers below -2^63 have no integer form.
  }
  n.kind = Number::Kind::F64;
  double f = 0;
  // from_chars reads the whole spelling, sign included.
  auto r = std::from_chars(spelled.data(), spelled.data() + spelled.size(), f);
  // from_chars reports both too large and too small magnitudes this way.
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    std::size_t i = negative ? 1 : 0;
    long long point = 0;  // digits before the decimal point, counted from the first non-zero
    bool seen_nonzero = false, after_point = false;
    // Walks the digits up to any exponent: each integer digit from the first non-zero one adds 1,
    // each zero after the point before any non-zero digit subtracts 1, so "123.4" gives 3 and
    // "0.00012" gives -3.
    for (; i < spelled.size() && spelled[i] != 'e' && spelled[i] != 'E'; ++i) {
      char c = spelled[i];
      if (c == '.') {
        after_point = true;
      } else if (!seen_nonzero && c == '0') {
        if (after_point) --point;
      } else {
        seen_nonzero = true;
        if (!after_point) ++point;
      }
    }
    long long exponent = 0;
    if (i < spelled.size()) {
      ++i;
      bool neg_exp = spelled[i] == '-';
      if (spelled[i] == '+' || spelled[i] == '-') ++i;
      for (; i < spelled.size(); ++i) {
        // Stops growing past a billion so a very long run of exponent digits cannot overflow the
        // counter.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (spelled[i] - '0');
      }
      if (neg_exp) exponent = -exponent;
    }
    // The magnitude is about 10^(point + exponent - 1): a positive sum is an overflow, as "1e400"
    // gives 1 + 400; otherwise, as with "1e-400" (1 - 400), the value underflows to zero.
    if (seen_nonzero && point + exponent > 0) return core::fail(here("number out of range"));
    f = 0;
  }
  // The sign is put back on the magnitude, so an underflowed negative number keeps it: "-1e-400"
  // gives -0.0.
  n.f = negative ? -std::fabs(f) : f;
  return n;
}

// Scalars are read through, so the error's column sits after the whole value, e.g. "invalid type:
// boolean `true`, expected a string"; a malformed scalar reports its own syntax error instead.
// Brackets are not taken.
Error Reader::invalid_type(std::string_view expected) {
  auto make = [&](const std::string& found) {
    return here("invalid type: " + found + ", expected " + std::string(expected));
  };
  // At the end of the text c is NUL, which matches no case and ends as "expected value".
  char c = pos_ < text_.size() ? text_[pos_] : '\0';
  switch (c) {
    case 'n': {
      ++pos_;
      if (auto ok = parse_ident("ull"); !ok) return ok.error();
      return make("null");
    }
    case 't': {
      ++pos_;
      if (auto ok = parse_ident("rue"); !ok) return ok.error();
      return make("boolean `true`");
    }
    case 'f': {
      ++pos_;
      if (auto ok = parse_ident("alse"); !ok) return ok.error();
      return make("boolean `false`");
    }
    case '"': {
      ++pos_;
      std::string s;
      if (auto ok = parse_string(&s); !ok) return ok.error();
      return make("string " + quoted(s));
    }
    case '[': return make("sequence");
    case '{': return make("map");
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return n.error();
    return make(describe(*n));
  }
  return peek_error("expected value");
}

// remaining_depth_ starts at max_depth + 1 and is decremented before the test, so 127 nested opens
// succeed and the 128th is refused.
Result<void> Reader::enter(char open, std::string_view expected) {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  // A value of the wrong kind: invalid_type describes it, taking it when it is a scalar.
  if (**c != open) return core::fail(invalid_type(expected));
  if (--remaining_depth_ == 0) return core::fail(peek_error("recursion limit exceeded"));
  ++pos_;
  // A new true flag: no member or element taken yet in this container.
  first_.push_back(true);
  return {};
}

Result<void> Reader::begin_object(std::string_view expected) { return enter('{', expected); }

Result<std::optional<std::string>> Reader::next_key() {
  auto c = peek_ws();
  // A '}' closes the object and gives back its depth, whether it comes first or after a member's
  // value; a '}' right after a comma is refused below as a trailing comma.
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    first_.pop_back();
    return std::optional<std::string>();
  }
  // After the first member each key must follow a ','.
  if (!first_.back()) {
    if (!c) return core::fail(peek_error(std::string(eof_object)));
    if (*c != ',') return core::fail(peek_error("expected `,` or `}`"));
    ++pos_;
    c = peek_ws();
  } else {
    if (!c) return core::fail(peek_error(std::string(eof_object)));
    first_.back() = false;
  }
  // Reached only when the text ends right after a comma, as both branches above already refuse an
  // end at their own point.
  if (!c) return core::fail(peek_error(std::string(eof_value)));
  if (*c == '}') return core::fail(peek_error("trailing comma"));
  if (*c != '"') return core::fail(peek_error("key must be a string"));
  ++pos_;
  std::string key;
  if (auto ok = parse_string(&key); !ok) return core::fail(std::move(ok.error()));
  // The next value reader, or skip_value, takes the ':' through start_value.
  pending_colon_ = true;
  return std::optional<std::string>(std::move(key));
}

Result<void> Reader::begin_array(std::string_view expected) { return enter('[', expected); }

Result<bool> Reader::next_element() {
  auto c = peek_ws();
  // Closes the array and gives back its depth, as next_key does for objects.
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    first_.pop_back();
    return false;
  }
  if (!first_.back()) {
    if (!c) return core::fail(peek_error(std::string(eof_list)));
    if (*c != ',') return core::fail(peek_error("expected `,` or `]`"));
    ++pos_;
    c = peek_ws();
  } else {
    if (!c) return core::fail(peek_error(std::string(eof_list)));
    first_.back() = false;
  }
  if (!c) return core::fail(peek_error(std::string(eof_value)));
  if (*c == ']') return core::fail(peek_error("trailing comma"));
  // The element itself is left in place for the caller's value reader.
  return true;
}

Result<bool> Reader::read_optional() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  // Only 'n' starts null here; start_value has already taken any ':' owed, so the caller's next
  // reader does not look for it again.
  if (*c != 'n') return true;
  ++pos_;
  if (auto ok = parse_ident("ull"); !ok) return core::fail(std::move(ok.error()));
  return false;
}

Result<std::string> Reader::read_string() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  if (**c != '"') return core::fail(invalid_type("a string"));
  ++pos_;
  std::string s;
  if (auto ok = parse_string(&s); !ok) return core::fail(std::move(ok.error()));
  return s;
}

Result<bool> Reader::read_bool() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  if (**c == 't' || **c == 'f') {
    bool v = **c == 't';
    ++pos_;
    // 't' or 'f' must spell out "true" or "false"; "tru" at the end of the text gives the EOF
    // message.
    if (auto ok = parse_ident(v ? "rue" : "alse"); !ok) return core::fail(std::move(ok.error()));
    return v;
  }
  return core::fail(invalid_type("a boolean"));
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view name) {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  // Any non-number, including null, gets an "invalid type" message from invalid_type.
  if (**c != '-' && !is_digit(**c)) return core::fail(invalid_type(name));
  auto n = parse_number();
  if (!n) return core::fail(std::move(n.error()));
  // Only a non-negative integer up to max is accepted; for u32, "-3" gives "invalid value: integer
  // `-3`, expected u32" and "1.5" gives "invalid type: floating point `1.5`, expected u32".
  if (n->kind == Number::Kind::U64 && n->u <= max) return n->u;
  const char* what = n->kind == Number::Kind::F64 ? "invalid type: " : "invalid value: ";
  return core::fail(here(what + describe(*n) + ", expected " + std::string(name)));
}

Result<std::uint32_t> Reader::read_u32() {
  auto v = read_unsigned(UINT32_MAX, "u32");
  if (!v) return core::fail(std::move(v.error()));
  // read_unsigned has bounded the value by UINT32_MAX, so the cast keeps it whole.
  return static_cast<std::uint32_t>(*v);
}

Result<unsigned __int128> Reader::read_u128() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  if (**c != '-' && !is_digit(**c)) return core::fail(invalid_type("u128"));
  auto n = parse_number();
  if (!n) return core::fail(std::move(n.error()));
  if (n->kind == Number::Kind::U64) return static_cast<unsigned __int128>(n->u);
  // Negative integers from -1 down to -2^63.
  if (n->kind == Number::Kind::I64) return core::fail(here("number out of range"));
  // From here n is F64: a float, "-0", or an integer too wide for 64 bits, told apart by its
  // spelling; digits only means an unsigned integer above 2^64-1.
  bool digits_only = !n->text.empty();
  for (char ch : n->text) digits_only = digits_only && is_digit(ch);
  if (!digits_only) {
    // A negative spelling without point or exponent is "-0" or an integer below -2^63: out of
    // range rather than a type error.
    if (n->text.starts_with('-') && n->text.find_first_of(".eE") == std::string::npos) {
      return core::fail(here("number out of range"));
    }
    return core::fail(here("invalid type: " + describe(*n) + ", expected u128"));
  }
  unsigned __int128 v = 0;
  constexpr unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char ch : n->text) {
    auto digit = static_cast<unsigned>(ch - '0');
    // The same overflow test as in parse_number, now against 2^128-1:
    // 340282366920938463463374607431768211456 (2^128) is refused.
    if (v > (max - digit) / 10) return core::fail(here("number out of range"));
    v = v * 10 + digit;
  }
  return v;
}

Result<double> Reader::read_f64() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  if (**c != '-' && !is_digit(**c)) return core::fail(invalid_type("f64"));
  auto n = parse_number();
  if (!n) return core::fail(std::move(n.error()));
  // Integers are accepted too and converted to double.
  return as_double(*n);
}

Result<Number> Reader::read_number() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  if (**c != '-' && !is_digit(**c)) return core::fail(invalid_type("a number"));
  return parse_number();
}

Result<Value> Reader::read_value() {
  auto c = start_value();
  if (!c) return core::fail(std::move(c.error()));
  if (!*c) return core::fail(peek_error(std::string(eof_value)));
  Value v;
  switch (**c) {
    // null leaves the default Null kind; true and false set Bool.
    case 'n':
    case 't':
    case 'f': {
      char first = **c;
      ++pos_;
      auto ok = parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
      if (!ok) return core::fail(std::move(ok.error()));
      if (first != 'n') {
        v.kind = Value::Kind::Bool;
        v.boolean = first == 't';
      }
      return v;
    }
    case '"': {
      ++pos_;
      v.kind = Value::Kind::String;
      if (auto ok = parse_string(&v.string); !ok) return core::fail(std::move(ok.error()));
      return v;
    }
    case '[': {
      // Each element is read by a recursive call; the depth stays bounded because every nested
      // array or object passes through begin_array or begin_object.
      v.kind = Value::Kind::Array;
      if (auto ok = begin_array(); !ok) return core::fail(std::move(ok.error()));
      for (;;) {
        auto more = next_element();
        if (!more) return core::fail(std::move(more.error()));
        if (!*more) return v;
        auto element = read_value();
        if (!element) return element;
        v.array.push_back(std::move(*element));
      }
    }
    case '{': {
      v.kind = Value::Kind::Object;
      // Members are appended in document order and repeated keys are kept.
      if (auto ok = begin_object("a map"); !ok) return core::fail(std::move(ok.error()));
      for (;;) {
        auto key = next_key();
        if (!key) return core::fail(std::move(key.error()));
        if (!*key) return v;
        auto member = read_value();
        if (!member) return member;
        v.object.emplace_back(std::move(**key), std::move(*member));
      }
    }
    default: break;
  }
  if (**c == '-' || is_digit(**c)) {
    auto n = parse_number();
    if (!n) return core::fail(std::move(n.error()));
    v.kind = Value::Kind::Number;
    v.number = std::move(*n);
    return v;
  }
  // Any other byte, such as a stray ']' or a letter, cannot start a value.
  return core::fail(peek_error("expected value"));
}

Result<void> Reader::skip_value() {
  // Takes a ':' owed from next_key, as every value reader does; the loop's own peek_ws then finds
  // the value.
  auto start = start_value();
  if (!start) return core::fail(std::move(start.error()));
  // The brackets of the arrays and objects still open inside the skipped value: a heap stack,
  // so no depth of nesting can exhaust the call stack.
  std::vector<char> open;
  // Takes a member's key and its ":" (after the "{" or the ","); the value comes next.
  auto member_key = [&]() -> Result<void> {
    auto c = peek_ws();
    if (!c) return core::fail(peek_error(std::string(eof_object)));
    if (*c != '"') return core::fail(peek_error("key must be a string"));
    ++pos_;
    if (auto ok = parse_string(nullptr); !ok) return ok;
    c = peek_ws();
    if (!c) return core::fail(peek_error(std::string(eof_object)));
    if (*c != ':') return core::fail(peek_error("expected `:`"));
    ++pos_;
    return {};
  };
  for (;;) {
    // A value starts here.
    auto c = peek_ws();
    if (!c) return core::fail(peek_error(std::string(eof_value)));
    switch (*c) {
      case 'n':
      case 't':
      case 'f': {
        ++pos_;
        auto ok = parse_ident(*c == 'n' ? "ull" : *c == 't' ? "rue" : "alse");
        if (!ok) return ok;
        break;
      }
      case '"': {
        ++pos_;
        if (auto ok = parse_string(nullptr); !ok) return ok;
        break;
      }
      case '[':
      case '{': {
        ++pos_;
        const char close = *c == '[' ? ']' : '}';
        // An empty container closes at once and is not pushed, so the code after the switch treats
        // it as a finished value.
        if (peek_ws() == close) {
          ++pos_;
          break;
        }
        // An object's first key and ':' are read now, so the loop's next pass starts at its first
        // value.
        open.push_back(*c);
        if (*c == '{') {
          if (auto ok = member_key(); !ok) return ok;
        }
        continue;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          // Only the syntax is checked; no Number is built.
          if (auto n = parse_number(false); !n) return core::fail(std::move(n.error()));
          break;
        }
        return core::fail(peek_error("expected value"));
    }
    // After a value: close what ends here, then go on to the next element or member.
    for (;;) {
      // Once every bracket opened inside the skipped value is closed, the value is over; a
      // top-level scalar ends here at once.
      if (open.empty()) return {};
      const char top = open.back();
      auto next = peek_ws();
      if (!next) return core::fail(peek_error(std::string(top == '[' ? eof_list : eof_object)));
      // Closing the innermost container finishes a value of the container around it, so the loop
      // goes on closing.
      if (*next == (top == '[' ? ']' : '}')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (*next != ',') {
        return core::fail(peek_error(top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // After a ',' inside an object the next key and ':' are taken before the next value.
      ++pos_;
      if (top == '{') {
        if (auto ok = member_key(); !ok) return ok;
      }
      break;
    }
  }
}

Result<void> Reader::finish() {
  // Any byte other than white space after the root value is refused.
  if (peek_ws()) return core::fail(peek_error("trailing characters"));
  return {};
}

}  // namespace core::base::json
