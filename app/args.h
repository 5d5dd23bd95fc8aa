// Strict reading of a command's JSON arguments: a missing key or a value of the wrong type is
// refused with "invalid argument '{key}' for {command}: {what}" and the command does not run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/result.h"

namespace app::args {

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  core::Result<bool, std::string> boolean(std::string_view key) const;
  core::Result<std::uint64_t, std::string> u64(std::string_view key) const;
  core::Result<std::uint32_t, std::string> u32(std::string_view key) const;
  core::Result<std::string, std::string> text(std::string_view key) const;
  core::Result<std::vector<std::string>, std::string> texts(std::string_view key) const;
  // File names: texts none of which holds a NUL character, which the system would take for the
  // end of the name and so open another file than the one named.
  core::Result<std::vector<std::string>, std::string> paths(std::string_view key) const;
  // The raw value of a present key (records decoded by their own readers).
  core::Result<const nlohmann::json*, std::string> value(std::string_view key) const;
  // A progress channel: {"channel": N} or a bare unsigned number.
  core::Result<std::uint64_t, std::string> channel(std::string_view key) const;

  std::string error(std::string_view key, std::string_view what) const;

 private:
  std::string_view command_;
  const nlohmann::json& args_;
};

// Why the file name `path` is refused when it holds a NUL character (shown as "\0"); nothing
// when it holds none.
std::optional<std::string> nul_refusal(std::string_view path);

// The first key that some object of the JSON `text` holds twice, after the keys of the objects
// that lead to it (outermost first, the repeated key last). A JSON reader keeps only one of the
// two, so a command must not run on such text. Nothing when no key repeats or `text` is not JSON.
std::optional<std::vector<std::string>> repeated_key(std::string_view text);

// How deep arguments may nest: enough for every record of the page many times over, and far
// from what would exhaust a stack in code that walks a value.
inline constexpr std::size_t kMaxNesting = 512;

// The first key of the object `args` whose value nests arrays and objects more than `limit`
// deep (the value itself counting as one level); nothing when none does. Walks without
// recursion, so any depth can be measured.
std::optional<std::string> too_deep(const nlohmann::json& args, std::size_t limit = kMaxNesting);

// Unsigned integer from a JSON number: no sign, no fraction, within `max`.
core::Result<std::uint64_t, std::string> unsigned_of(const nlohmann::json& v, std::uint64_t max);

}  // namespace app::args
