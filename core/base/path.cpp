/*
 * Treats paths as text only, without touching the disk. parse splits a path into a root flag and
 * its components, dropping the empty ones left by repeated or trailing slashes, and render joins a
 * prefix of them back. file_name, parent and lexical_absolute work on the parsed list, while stem,
 * extension and with_extension search the file name for its last dot.
 */
#include "core/base/path.h"

#include <vector>

namespace core::base {

namespace {

struct Parsed {
  bool root = false;
  std::vector<std::string_view> comps;  // ".", "..", or normal names; a "." only at the front
};

Parsed parse(std::string_view p) {
  Parsed out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.root = true;
    i = 1;
  }
  bool first = true;
  // Using <= also takes the component after the last slash; the empty one a trailing slash leaves
  // is dropped below.
  while (i <= p.size()) {
    auto slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    auto c = p.substr(i, slash - i);
    // A "." is kept only as the first component of a relative path: "./a/./b" keeps ".", a and b,
    // while "/./a" keeps only a.
    if (!c.empty() && !(c == "." && !(first && !out.root))) out.comps.push_back(c);
    if (!c.empty()) first = false;
    i = slash + 1;
  }
  return out;
}

std::string render(bool root, const std::vector<std::string_view>& comps, std::size_t n) {
  std::string out = root ? "/" : "";
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) out += '/';
    out += comps[k];
  }
  return out;
}

}  // namespace

std::optional<std::string> file_name(std::string_view path) {
  auto p = parse(path);
  if (p.comps.empty()) return std::nullopt;
  auto last = p.comps.back();
  if (last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::optional<std::string> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

std::optional<std::string> parent(std::string_view path) {
  auto p = parse(path);
  if (p.comps.empty()) return std::nullopt;
  return render(p.root, p.comps, p.comps.size() - 1);
}

std::string join(std::string_view base, std::string_view rel) {
  if (!rel.empty() && rel[0] == '/') return std::string(rel);
  if (base.empty()) return std::string(rel);
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string with_extension(std::string_view path, std::string_view ext) {
  auto name = file_name(path);
  std::string out(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!name) return out;
  auto dot = name->rfind('.');
  // Cuts the old extension and its dot from the end: "a/b.txt" with "md" loses four bytes to
  // become "a/b", then gets ".md".
  if (dot != std::string::npos && dot != 0) out.resize(out.size() - (name->size() - dot));
  if (!ext.empty()) {
    out += '.';
    out += ext;
  }
  return out;
}

std::string lexical_absolute(std::string_view path, std::string_view cwd) {
  std::string full = (!path.empty() && path[0] == '/') ? std::string(path) : join(cwd, path);
  auto p = parse(full);
  std::vector<std::string_view> kept;
  for (auto c : p.comps) {
    // Drops a "." that parse kept at the front, while ".." stays.
    if (c != ".") kept.push_back(c);
  }
  // The result always starts at the root, even when cwd is empty and the path is relative.
  return render(true, kept, kept.size());
}

}  // namespace core::base
