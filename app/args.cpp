/*
 * Reads typed values out of one command's JSON argument object. Every Args accessor first goes
 * through value() to find the key, then checks the type, and words each refusal through error()
 * with the command and the key. Numbers pass through unsigned_of, which accepts unsigned,
 * non-negative signed and whole-valued floating numbers up to a given maximum. Args keeps only a
 * view of the command name and a reference to the JSON, so both must outlive it. The free checks
 * work on a whole message: too_deep on the parsed object, repeated_key on the raw text, and
 * nul_refusal on one file name.
 */
#include "app/args.h"

#include <cmath>
#include <limits>
#include <set>

#include "core/base/text.h"

namespace app::args {

// Returns nothing at once when there is no NUL. Otherwise each NUL is written as the two
// characters backslash and zero, so a path "a", NUL, "b" is quoted as a\0b.
std::optional<std::string> nul_refusal(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  std::string shown;
  for (char c : path) {
    if (c == '\0') {
      shown += "\\0";
    } else {
      shown += c;
    }
  }
  return "the path '" + core::base::lossy_utf8(shown) + "' holds a NUL character, which no file name can";
}

// With key "fresh", command analyze and what "expected a boolean", this gives "invalid argument
// 'fresh' for analyze: expected a boolean".
std::string Args::error(std::string_view key, std::string_view what) const {
  std::string s = "invalid argument '";
  s += key;
  s += "' for ";
  s += command_;
  s += ": ";
  s += what;
  return s;
}

// The pointer returned points into args_, so it is valid only as long as the JSON that args_
// refers to.
core::Result<const nlohmann::json*, std::string> Args::value(std::string_view key) const {
  if (!args_.is_object()) return core::fail(error(key, "the arguments are not an object"));
  auto it = args_.find(key);
  if (it == args_.end()) return core::fail(error(key, "missing"));
  return &*it;
}

core::Result<bool, std::string> Args::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  if (!(*v)->is_boolean()) return core::fail(error(key, "expected a boolean"));
  return (*v)->get<bool>();
}

// The range text is built before any test because every refusal uses the same wording, whatever
// the kind of the number.
core::Result<std::uint64_t, std::string> unsigned_of(const nlohmann::json& v, std::uint64_t max) {
  std::string range = "expected an unsigned integer up to " + std::to_string(max);
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) return core::fail(range);
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return core::fail(range);
    if (static_cast<std::uint64_t>(n) > max) return core::fail(range);
    return static_cast<std::uint64_t>(n);
  }
  if (v.is_number_float()) {
    // 5.0 is written by some senders for 5; anything with a fraction is refused.
    double d = v.get<double>();
    // The checks are ordered so that the cast runs only on a finite, non-negative, whole value
    // below 2^64, where converting to uint64 is defined. For example, 5.0 gives 5, while 5.5, -1.0
    // and infinity are refused.
    if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d >= 18446744073709551616.0 ||
        static_cast<std::uint64_t>(d) > max) {
      return core::fail(range);
    }
    return static_cast<std::uint64_t>(d);
  }
  return core::fail(range);
}

core::Result<std::uint64_t, std::string> Args::u64(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  auto n = unsigned_of(**v, std::numeric_limits<std::uint64_t>::max());
  if (!n) return core::fail(error(key, n.error()));
  return *n;
}

core::Result<std::uint32_t, std::string> Args::u32(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  auto n = unsigned_of(**v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return core::fail(error(key, n.error()));
  // The cast cannot truncate, because unsigned_of has already refused anything above the 32-bit
  // maximum.
  return static_cast<std::uint32_t>(*n);
}

core::Result<std::string, std::string> Args::text(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  if (!(*v)->is_string()) return core::fail(error(key, "expected a string"));
  return (*v)->get<std::string>();
}

// Stops at the first element that is not a string, so a partial list is never returned. An empty
// array gives an empty list.
core::Result<std::vector<std::string>, std::string> Args::texts(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  if (!(*v)->is_array()) return core::fail(error(key, "expected a list of strings"));
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string()) return core::fail(error(key, "expected a list of strings"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

core::Result<std::vector<std::string>, std::string> Args::paths(std::string_view key) const {
  auto out = texts(key);
  if (!out) return out;
  for (const auto& path : *out) {
    if (auto refusal = nul_refusal(path)) return core::fail(error(key, *refusal));
  }
  return out;
}

// Both the {"channel": N} form and a bare number give N, and extra keys in the object are ignored.
// Every failure past a missing key, including a number out of range, is reported as "expected a
// channel" rather than the range text.
core::Result<std::uint64_t, std::string> Args::channel(std::string_view key) const {
  auto v = value(key);
  if (!v) return core::fail(v.error());
  const nlohmann::json* id = *v;
  if (id->is_object()) {
    auto it = id->find("channel");
    if (it == id->end()) return core::fail(error(key, "expected a channel"));
    id = &*it;
  }
  auto n = unsigned_of(*id, std::numeric_limits<std::uint64_t>::max());
  if (!n) return core::fail(error(key, "expected a channel"));
  return *n;
}

namespace {

// Whether `value` nests arrays and objects more than `limit` levels deep.
bool deeper_than(const nlohmann::json& value, std::size_t limit) {
  struct Level {
    const nlohmann::json* value;
    std::size_t depth;
  };
  // Uses an explicit stack in place of recursion, and the top value counts as depth 1.
  std::vector<Level> pending{{&value, 1}};
  while (!pending.empty()) {
    Level level = pending.back();
    pending.pop_back();
    // Scalars are skipped before the depth test, so only arrays and objects count. An array nested
    // 512 deep around a number puts its innermost array at depth 512 and passes, while 513 levels
    // returns true.
    if (!level.value->is_structured()) continue;
    if (level.depth > limit) return true;
    for (const auto& inner : *level.value) pending.push_back({&inner, level.depth + 1});
  }
  return false;
}

}  // namespace

// A non-object gives nothing here. The first key in items() order whose value is too deep is
// returned.
std::optional<std::string> too_deep(const nlohmann::json& args, std::size_t limit) {
  if (!args.is_object()) return std::nullopt;
  for (const auto& [key, value] : args.items()) {
    if (deeper_than(value, limit)) return key;
  }
  return std::nullopt;
}

// Follows the parser's callback events. Each opened object pushes a Level with its own set of seen
// keys and its current key, and each closing pops it. Arrays push nothing, so two separate objects
// in a list may both hold "a". For {"args":{"options":{"flac":1,"flac":2}}}, the path is args,
// options, flac, built from each open object's current key.
std::optional<std::vector<std::string>> repeated_key(std::string_view text) {
  struct Level {
    std::set<std::string, std::less<>> seen;
    std::string key;
  };
  std::vector<Level> levels;
  std::optional<std::vector<std::string>> found;
  using Event = nlohmann::json::parse_event_t;
  auto note = [&](int, Event event, nlohmann::json& parsed) {
    // Once a repeat is found, later events are ignored. Returning true keeps parsing going.
    if (found) return true;
    if (event == Event::object_start) {
      levels.emplace_back();
    } else if (event == Event::object_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == Event::key && !levels.empty() && parsed.is_string()) {
      Level& level = levels.back();
      level.key = parsed.get<std::string>();
      if (!level.seen.insert(level.key).second) {
        std::vector<std::string> path;
        for (const Level& l : levels) path.push_back(l.key);
        found = std::move(path);
      }
    }
    return true;
  };
  // Parsing runs without exceptions. If the text is malformed, the result is discarded and nothing
  // is returned, even when a repeated key was already seen before the error.
  if (nlohmann::json::parse(text, note, false).is_discarded()) return std::nullopt;
  return found;
}

}  // namespace app::args
