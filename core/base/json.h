// A strict JSON pull reader for records read from outside (catalogue answers, saved cuts): every
// error names its line and column, nesting is limited, a record's named keys may not repeat,
// integers and floats are told apart by their spelling, and unknown values are skipped without
// recursion. Problem texts follow serde_json's wording, which callers pass on to users unchanged,
// e.g. "invalid type: null, expected a string at line 1 column 14".
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.h"

namespace core::base::json {

// A reading error: the problem and where reading stopped (line from 1; column in bytes, the
// column of the last byte read, 0 before the first byte of a line).
struct Error {
  std::string problem;
  std::size_t line = 1;
  std::size_t column = 0;

  // "{problem} at line {line} column {column}"
  std::string message() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = core::Result<T, Error>;

// A number as written. Integers without fraction or exponent are U64 (0 to 2^64-1) or I64
// (negative, down to -2^63); every other number, "-0" and integers beyond those ranges are F64.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;  // the number's own spelling, e.g. for values wider than 64 bits

  bool operator==(const Number&) const = default;
};

// Any JSON value, held as read; used where a field accepts whatever the outside sends.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  json::Number number;
  std::string string;
  std::vector<Value> array;
  std::vector<std::pair<std::string, Value>> object;  // members in document order, repeats kept

  bool operator==(const Value&) const = default;
};

// The named keys of a record, in the order their "missing field" errors are checked.
struct FieldSpec {
  std::string_view key;
  bool required = false;
};

// Records and lists nested this deep are refused ("recursion limit exceeded"); the root counts
// as the first level. Values skipped with `skip_value` do not count.
inline constexpr int max_depth = 127;

// Reads one JSON text from start to end. Value readers skip white space first; inside an object
// they also take the ":" after the key that `next_key` returned. The first error ends the reading:
// after an error the reader's state is unspecified.
class Reader {
 public:
  explicit Reader(std::string_view text);

  // "{" opens an object; anything else is refused as "invalid type: {found}, expected {expected}"
  // (e.g. expected = "struct RawRelease" or "a map").
  Result<void> begin_object(std::string_view expected);
  // The next key of the open object (escapes decoded), or nothing after its "}", which is taken.
  Result<std::optional<std::string>> next_key();

  // "[" opens an array; anything else: "invalid type: {found}, expected {expected}".
  Result<void> begin_array(std::string_view expected = "a sequence");
  // Whether another element follows in the open array; false after its "]", which is taken.
  Result<bool> next_element();

  // null is taken and gives false; any other value is left for the caller and gives true.
  Result<bool> read_optional();

  // Texts: "expected a string" on any other type.
  Result<std::string> read_string();
  Result<bool> read_bool();  // "a boolean"
  // Integers written without fraction or exponent, 0..max. A negative or larger integer gives
  // "invalid value: integer `{n}`, expected {name}"; a float or another type "invalid type".
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view name);
  Result<std::uint64_t> read_u64() { return read_unsigned(UINT64_MAX, "u64"); }
  Result<std::uint32_t> read_u32();
  // Unsigned integers beyond 64 bits, from the number's digits ("number out of range" above
  // 2^128-1 or for a negative number; "invalid type" for a float or another type).
  Result<unsigned __int128> read_u128();
  // Any number as a double ("f64" on another type).
  Result<double> read_f64();
  // Any number, with its spelling ("a number" on another type).
  Result<Number> read_number();
  // Any value. Its arrays and objects count as nesting levels.
  Result<Value> read_value();
  // Reads over any value of any depth without recursion.
  Result<void> skip_value();

  // After the root value: only white space may follow ("trailing characters").
  Result<void> finish();

  // An error with this problem at the current place (after the last byte taken): for the
  // record-level problems such as "missing field `x`" or "duplicate field `x`".
  Error fail(std::string problem) const;
  // The same after skipping white space: a repeated key is reported where the reader stands
  // when it looks for the ":" that follows the key.
  Error fail_after_white_space(std::string problem);

 private:
  // Skips white space; the next byte, or nothing at the end of the text.
  std::optional<char> peek_ws();
  // Takes the ":" owed after a key, then skips white space to the value.
  Result<std::optional<char>> start_value();
  Error error_at(std::size_t index, std::string problem) const;
  // At the next byte (or the end): for problems with the byte about to be read.
  Error peek_error(std::string problem) const;
  Error here(std::string problem) const { return error_at(pos_, std::move(problem)); }
  Result<void> parse_ident(std::string_view rest);
  // After the opening quote; decodes into `out` (when not null) and takes the closing quote.
  Result<void> parse_string(std::string* out);
  // At the first byte of a number ("-" or a digit). Without `value` only the syntax is checked.
  Result<Number> parse_number(bool value = true);
  // Describes the value at hand for an "invalid type" error, taking it when it is a scalar.
  Error invalid_type(std::string_view expected);
  Result<void> enter(char open, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = max_depth + 1;
  bool pending_colon_ = false;
  std::vector<bool> first_;  // per open object or array: no member or element taken yet
};

// Reads one record object: calls `on_field(index, reader)` for each key named in `fields` (the
// callback reads the value), skips the values of every other key, refuses a named key that
// appears twice ("duplicate field `k`") and, at the end, the first missing required field in
// `fields` order ("missing field `k`"). `expected` names the record in type errors.
template <class F>
Result<void> read_record(Reader& r, std::string_view expected, std::initializer_list<FieldSpec> fields,
                         F&& on_field) {
  if (auto ok = r.begin_object(expected); !ok) return ok;
  std::bitset<64> seen;
  for (;;) {
    auto key = r.next_key();
    if (!key) return core::fail(std::move(key.error()));
    if (!*key) break;
    std::size_t index = 0;
    const FieldSpec* hit = nullptr;
    for (const FieldSpec& f : fields) {
      if (f.key == **key) {
        hit = &f;
        break;
      }
      ++index;
    }
    if (!hit) {
      if (auto ok = r.skip_value(); !ok) return ok;
      continue;
    }
    if (seen[index]) {
      return core::fail(r.fail_after_white_space("duplicate field `" + std::string(hit->key) + "`"));
    }
    seen[index] = true;
    if (Result<void> ok = on_field(index, r); !ok) return ok;
  }
  std::size_t index = 0;
  for (const FieldSpec& f : fields) {
    if (f.required && !seen[index]) return core::fail(r.fail("missing field `" + std::string(f.key) + "`"));
    ++index;
  }
  return {};
}

// Reads a whole text as one value with `read_root(reader)` and then refuses trailing characters.
template <class T, class F>
Result<T> read_document(std::string_view text, F&& read_root) {
  Reader r(text);
  Result<T> value = read_root(r);
  if (!value) return value;
  if (auto end = r.finish(); !end) return core::fail(std::move(end.error()));
  return value;
}

}  // namespace core::base::json
