// Paths as byte strings with the meaning this system gives them: a trailing "/" is ignored,
// "." components in the middle are dropped and ".." is never resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::base {

// The last normal component ("a/b/" -> "b"); nothing for "/", "", "..", or a path ending in "..".
std::optional<std::string> file_name(std::string_view path);
// The file name before its last "." ("a.tar.gz" -> "a.tar"); a leading dot does not count
// (".bashrc" -> ".bashrc").
std::optional<std::string> file_stem(std::string_view path);
// The file name after its last "." (".bashrc" and "a" have none).
std::optional<std::string> extension(std::string_view path);
// The path without its last component ("a/b/" -> "a", "a" -> "", "/a" -> "/"); nothing for
// "/" and "".
std::optional<std::string> parent(std::string_view path);
// Joins two paths; an absolute `rel` replaces `base`.
std::string join(std::string_view base, std::string_view rel);
// The path with its extension replaced (or added): ("config.toml", "toml.tmp") -> "config.toml.tmp".
std::string with_extension(std::string_view path, std::string_view ext);
// An absolute path without touching the disk: a relative path is joined to `cwd`, "." components
// and repeated separators are dropped, ".." is kept.
std::string lexical_absolute(std::string_view path, std::string_view cwd);

}  // namespace core::base
