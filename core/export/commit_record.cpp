// The commit record's text: its formats and the names a record may act on.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/export/commit.h"
#include "core/export/commit_detail.h"

namespace core::export_ {

namespace {

using detail::name_of;
using detail::Refusal;
using detail::split;
using detail::unescape;

// parse_record picks the version by an exact match of the whole first line. text() writes the head
// for `version`, and any version other than 1, 2 or 3 gets the fourth.
constexpr std::string_view kRecordHead1 = "platterhand export commit 1";
constexpr std::string_view kRecordHead2 = "platterhand export commit 2";
constexpr std::string_view kRecordHead3 = "platterhand export commit 3";
constexpr std::string_view kRecordHead4 = "platterhand export commit 4";
// These lines end only a fourth-format record. record_body and record_mark look for them as
// "\n{mark}\n" at the very end of the text.
constexpr std::string_view kForward = "direction forward";
constexpr std::string_view kBack = "direction back";

// "" or "-{n}" with n decimal digits.
bool is_number_suffix(std::string_view s) {
  // The empty suffix stands for the unnumbered first name. A lone "-" fails the size check, so
  // ".a.flac.part-.flac" is refused; "-12" passes and "-x" fails.
  if (s.empty()) return true;
  if (s.size() < 2 || s[0] != '-') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ".{name}.old.part" or ".{name}.old-{n}.part".
bool is_backup_name(std::string_view name, std::string_view final_name) {
  // For "01 One.flac" the head is ".01 One.flac.old". In ".01 One.flac.old-3.part" the part
  // between the head and ".part" (the 5 characters cut off) is "-3", which passes.
  const std::string head = fmt::format(".{}.old", final_name);
  if (!name.starts_with(head) || !name.ends_with(".part")) return false;
  return is_number_suffix(name.substr(head.size(), name.size() - head.size() - 5));
}

// Only these two finals take the temporary shape without an extension after it, ".folder.jpg.part"
// or ".folder.jpg.part-{n}"; every other final needs a track extension.
bool is_cover_name(std::string_view name) { return name == "folder.jpg" || name == "folder.png"; }

// Part (3) of the trust rule for one entry: `final_name` is a name the export makes and `temp`
// the temporary name it would write it under.
bool is_own_pair(std::string_view temp, std::string_view final_name) {
  // A final starting with '.' is refused; this also covers "." and "..". No entry can therefore
  // target a hidden name, the folder itself or its parent.
  if (final_name.empty() || final_name[0] == '.' || final_name == "." || final_name == "..") return false;
  // For a track, the temporary name repeats the extension: "a.flac" gives ".a.flac.part" plus ""
  // or "-{n}" plus ".flac". Trace ".a.wav.part.flac" for "a.wav": rest is ".flac". The final does
  // not end in ".flac", and rest does not end in ".wav", so both loop rounds fail.
  const std::string head = fmt::format(".{}.part", final_name);
  if (!temp.starts_with(head)) return false;
  std::string_view rest = temp.substr(head.size());
  if (is_cover_name(final_name)) return is_number_suffix(rest);
  for (std::string_view ext : {std::string_view("flac"), std::string_view("wav")}) {
    const std::string tail = fmt::format(".{}", ext);
    if (final_name.ends_with(tail) && rest.ends_with(tail) && is_number_suffix(rest.substr(0, rest.size() - tail.size())))
      return true;
  }
  return false;
}

// Two numbers "a:b" (never signed where their type is not), the second in hex when `hex`.
template <class A, class B>
std::optional<std::pair<A, B>> parse_pair(std::string_view s, bool hex = false) {
  // Both numbers must use up their side entirely. from_chars takes no '+' or whitespace and
  // refuses '-' for an unsigned type, so "-1:2" fails. In hex it stops at the 'x' of "0x1", so the
  // pointer check refuses it.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  A a{};
  B b{};
  const auto ra = std::from_chars(s.data(), s.data() + colon, a);
  const auto rb = std::from_chars(s.data() + colon + 1, s.data() + s.size(), b, hex ? 16 : 10);
  if (ra.ec != std::errc() || ra.ptr != s.data() + colon || rb.ec != std::errc() || rb.ptr != s.data() + s.size())
    return std::nullopt;
  return std::make_pair(a, b);
}

// This is the inverse of parse_id: the device and inode in decimal, joined by ':'.
std::string id_text(const FileId& id) { return fmt::format("{}:{}", id.dev, id.ino); }

std::optional<FileId> parse_id(std::string_view s) {
  auto p = parse_pair<std::uint64_t, std::uint64_t>(s);
  if (!p) return std::nullopt;
  return FileId{p->first, p->second};
}

}  // namespace

namespace detail {

// Every byte up to space, DEL and '%' becomes '%' plus two upper-case hex digits, so "A b" becomes
// "A%20b". A path holding a space, tab or newline therefore can't split a field or a line. Bytes
// from 0x80 upward, such as 0xFF, pass through unchanged.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '%') {
      out += fmt::format("%{:02X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    unsigned v = 0;
    // Two characters must follow the '%'. A '%' as the last or next-to-last byte, as in "a.flac%",
    // is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // "%4." is refused here: from_chars reads the '4' and stops at the '.', one short of the pair.
    if (r.ec != std::errc() || r.ptr != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// The mark is stripped only in a fourth-format text, and the newline before it stays (size minus
// line size, plus 1). So a marked text ending "link\ndirection back\n" yields the same text as the
// unmarked record.
std::string_view record_body(std::string_view text) {
  for (std::string_view mark : {kForward, kBack}) {
    const std::string line = fmt::format("\n{}\n", mark);
    if (text.ends_with(line) && text.starts_with(kRecordHead4)) return text.substr(0, text.size() - line.size() + 1);
  }
  return text;
}

// This looks only at the head and the last line, without a full parse. Anything that is not a
// fourth-format text ending in a mark line counts as Unmarked.
CommitRecord::Direction record_mark(std::string_view text) {
  if (!text.starts_with(kRecordHead4)) return CommitRecord::Direction::Unmarked;
  if (text.ends_with(fmt::format("\n{}\n", kForward))) return CommitRecord::Direction::Forward;
  if (text.ends_with(fmt::format("\n{}\n", kBack))) return CommitRecord::Direction::Back;
  return CommitRecord::Direction::Unmarked;
}

bool is_record_temp_name(std::string_view name) {
  const std::string first = record_temp_name();
  return name.starts_with(first) && is_number_suffix(name.substr(first.size()));
}

// Empty pieces are kept: "a\n" gives {"a", ""} and "" gives {""}. parse_record relies on this to
// see the final newline as an empty last piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  for (;;) {
    const auto next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}


std::optional<CommitRecord> parse_record(std::string_view text, Refusal& why) {
  // The reason stays Unreadable through the whole format check. It becomes NotOurs only once the
  // text has parsed with at least one folder, and None on success.
  why = Refusal::Unreadable;
  auto lines = split(text, '\n');
  // A record whose last newline is missing, such as one cut off part way, is refused as
  // unreadable.
  if (lines.empty() || !lines.back().empty()) return std::nullopt;
  CommitRecord r;
  if (lines.front() == kRecordHead1) {
    r.version = 1;
  } else if (lines.front() == kRecordHead2) {
    r.version = 2;
  } else if (lines.front() == kRecordHead3) {
    r.version = 3;
  } else if (lines.front() == kRecordHead4) {
    r.version = 4;
  } else {
    return std::nullopt;
  }
  // Counts include the keyword. A folder line has 2 fields in version 1; versions 2 and 3 add the
  // identity, and version 4 adds "link" or "aside". An entry line has 6 fields in version 1 and 8
  // later, with the fresh content and the original's stamp added.
  const std::size_t folder_fields = r.version == 1 ? 2 : r.version < 4 ? 3 : 4;
  const std::size_t entry_fields = r.version == 1 ? 6 : 8;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const auto fields = split(lines[i], ' ');
    // A mark counts only as the line just before the empty last piece of a fourth-format text.
    // Anywhere else "direction back" is a two-field line that matches nothing, so it falls through
    // to the refusal.
    if (r.version >= 4 && i + 2 == lines.size() && (lines[i] == kForward || lines[i] == kBack)) {
      // The mark, last.
      r.direction = lines[i] == kForward ? CommitRecord::Direction::Forward : CommitRecord::Direction::Back;
    } else if (fields.size() == folder_fields && fields[0] == "folder") {
      auto f = unescape(fields[1]);
      // A folder must be absolute once unescaped; "m" is refused.
      if (!f || !f->starts_with('/')) return std::nullopt;
      r.folders.push_back(std::move(*f));
      if (r.version >= 2) {
        auto id = parse_id(fields[2]);
        if (!id) return std::nullopt;
        r.folder_ids.push_back(*id);
      }
      if (r.version >= 4) {
        if (fields[3] != "link" && fields[3] != "aside") return std::nullopt;
        r.moves_aside.push_back(fields[3] == "aside");
      }
    } else if (fields.size() == entry_fields && fields[0] == "entry") {
      auto temp = unescape(fields[1]);
      auto final_path = unescape(fields[2]);
      auto temp_id = parse_id(fields[3]);
      // "-" means no backup and is kept as an empty string. Later checks and text() treat empty as
      // "none".
      auto backup = fields[4] == "-" ? std::optional<std::string>(std::string()) : unescape(fields[4]);
      auto original_id = parse_id(fields[5]);
      if (!temp || !final_path || !temp_id || !backup || !original_id) return std::nullopt;
      CommitEntry e{std::move(*temp), std::move(*final_path), *temp_id, std::move(*backup), *original_id, {}, {}};
      if (r.version >= 2) {
        // fresh is "size:digest" with the digest in hex, as text() writes it. original is
        // "size:mtime_ns" in decimal with a signed second part, so "6:-7" reads.
        auto fresh = parse_pair<std::uint64_t, std::uint64_t>(fields[6], true);
        if (!fresh) return std::nullopt;
        e.fresh = Content{fresh->first, fresh->second};
        if (fields[7] != "-") {
          auto original = parse_pair<std::uint64_t, std::int64_t>(fields[7]);
          if (!original) return std::nullopt;
          e.original = Stamp{original->first, original->second};
        }
        // A backup and the stamp of what it keeps come together.
        if (e.backup.empty() != !e.original) return std::nullopt;
      }
      r.entries.push_back(std::move(e));
    } else {
      return std::nullopt;
    }
  }
  if (r.folders.empty()) return std::nullopt;
  why = Refusal::NotOurs;
  // A commit moves each name once: a record naming one twice is guessing.
  std::vector<std::string_view> names;
  for (const CommitEntry& e : r.entries) {
    names.push_back(e.final_path);
    names.push_back(e.temp);
    if (!e.backup.empty()) names.push_back(e.backup);
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return std::nullopt;
  // Each final must sit directly in a listed folder, and its temporary and backup in that same
  // folder under names built from the final's name. A record can therefore only move names of the
  // export's own shapes within its own folders.
  for (const CommitEntry& e : r.entries) {
    const auto folder = base::parent(e.final_path);
    const auto name = base::file_name(e.final_path);
    if (!folder || !name || std::find(r.folders.begin(), r.folders.end(), *folder) == r.folders.end()) {
      return std::nullopt;
    }
    if (base::parent(e.temp) != folder || !is_own_pair(name_of(e.temp), *name)) return std::nullopt;
    if (!e.backup.empty() && (base::parent(e.backup) != folder || !is_backup_name(name_of(e.backup), *name))) {
      return std::nullopt;
    }
  }
  why = Refusal::None;
  return r;
}


}  // namespace detail

// This judges a bare name without knowing its final. "..part.flac" passes: ".part" is found at 1
// and nothing follows it. ".part.flac" fails because ".part" sits at 0. ".a.flac.part-x.flac"
// fails on its suffix.
bool is_temp_name(std::string_view name) {
  if (name.empty() || name[0] != '.') return false;
  for (std::string_view cover : {std::string_view(".folder.jpg.part"), std::string_view(".folder.png.part")}) {
    if (name.starts_with(cover) && is_number_suffix(name.substr(cover.size()))) return true;
  }
  // "." + the final file's name (possibly empty) + ".part" + "-{n}" or nothing + "." + the extension.
  for (std::string_view ext : {std::string_view(".flac"), std::string_view(".wav")}) {
    if (!name.ends_with(ext)) continue;
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    const auto part = stem.rfind(".part");
    if (part == std::string_view::npos || part == 0) continue;
    if (is_number_suffix(stem.substr(part + 5))) return true;
  }
  return false;
}

// Version 1 writes neither identities nor stamps. Missing folder_ids or moves_aside entries are
// written as a default FileId and "link", a missing fresh as a default Content, and a missing
// original as "-".
std::string CommitRecord::text() const {
  std::string out(version == 1   ? kRecordHead1
                  : version == 2 ? kRecordHead2
                  : version == 3 ? kRecordHead3
                                 : kRecordHead4);
  out += '\n';
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (version == 1) {
      out += fmt::format("folder {}\n", detail::escape(folders[i]));
    } else if (version < 4) {
      out += fmt::format("folder {} {}\n", detail::escape(folders[i]), id_text(i < folder_ids.size() ? folder_ids[i] : FileId{}));
    } else {
      out += fmt::format("folder {} {} {}\n", detail::escape(folders[i]),
                         id_text(i < folder_ids.size() ? folder_ids[i] : FileId{}),
                         i < moves_aside.size() && moves_aside[i] ? "aside" : "link");
    }
  }
  for (const auto& e : entries) {
    out += fmt::format("entry {} {} {} {} {}", detail::escape(e.temp), detail::escape(e.final_path), id_text(e.temp_id),
                       e.backup.empty() ? std::string("-") : detail::escape(e.backup), id_text(e.original_id));
    if (version != 1) {
      const Content fresh = e.fresh.value_or(Content{});
      // The digest is padded to 16 hex digits. Parsing reads hex of any width, so "5:00ff" also
      // reads.
      out += fmt::format(" {}:{:016x} {}", fresh.size, fresh.digest,
                         e.original ? fmt::format("{}:{}", e.original->size, e.original->mtime_ns) : std::string("-"));
    }
    out += '\n';
  }
  // An unmarked record writes no mark line, so its text equals record_body of the same record
  // marked.
  if (version >= 4 && direction != Direction::Unmarked) {
    out += direction == Direction::Forward ? kForward : kBack;
    out += '\n';
  }
  return out;
}

// The reason for a refusal is dropped here; callers needing it call detail::parse_record.
std::optional<CommitRecord> CommitRecord::parse(std::string_view text) {
  Refusal why;
  return detail::parse_record(text, why);
}

}  // namespace core::export_
