// The saved-cuts file beside the recordings: the release the cuts were made for, a fingerprint
// of every recording and the reviewed sides, so that work on an album resumes where it stopped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/review/review.h"

namespace core::saved {

using u128 = unsigned __int128;

// An I/O error: the operating system's error, or a ready text for failures of our own making.
struct IoError {
  int code = 0;      // errno; 0 when `text` says it all
  std::string text;  // when not empty, the whole message
  std::string message() const;
  bool not_found() const;
};

// The fingerprint of one recording.
struct Recording {
  std::string path;  // canonical: absolute, links and "." and ".." resolved
  std::uint64_t size = 0;
  u128 modified_ns = 0;  // since 1970-01-01 UTC; 0 before it
  std::string hash;      // 16 lower-case hex digits of FNV-1a over the first and last MiB
  bool operator==(const Recording&) const = default;
};

// The largest saved-cuts file read. A real one is a few KB (a cut is about a hundred bytes);
// a larger file in its place is not ours to trust, and reading it would hold the window.
inline constexpr std::uint64_t max_saved_bytes = 4 * 1024 * 1024;

// The content of one saved-cuts file.
struct SavedCuts {
  std::uint32_t version = 1;
  std::uint64_t release_id = 0;
  std::vector<Recording> recordings;  // file-list order; a side's file_index points here
  std::vector<review::SideState> sides;

  // Fingerprints every recording; fails with the first recording's error.
  static Result<SavedCuts, IoError> create(std::uint64_t release_id,
                                           const std::vector<std::string>& recordings,
                                           std::vector<review::SideState> sides);
  // Replaces the file at `target` atomically; the data reach the device before the rename. A
  // recording path that is not UTF-8 fails with "path contains invalid UTF-8 characters" and
  // touches nothing.
  Result<void, IoError> save(const std::string& target) const;
  // Nothing when there is no file; otherwise the record, or the reader's text (which names the
  // line and column), "unknown version {v}", "{path} is not a regular file" or "{path} is
  // larger than {max_saved_bytes} bytes".
  static Result<std::optional<SavedCuts>, std::string> load(const std::string& path);
  // Whether the record was made for exactly these recordings and none changed since: nothing
  // when so, otherwise "they were made for other recordings", "{file} has changed since they
  // were saved" or "{file}: {I/O error}".
  Result<void, std::string> check_recordings(const std::vector<std::string>& paths) const;

  // The file's text (pretty JSON, no final line break), and the strict reading of it. `parse`
  // does not test the version.
  Result<std::string, IoError> to_json() const;
  static Result<SavedCuts, std::string> parse(std::string_view bytes);

  bool operator==(const SavedCuts&) const = default;
};

// The compact JSON of one cut, as the page receives it:
// {"frame":44100,"confidence":1.0,"flagged":false,"edited":true}
std::string cut_json(const review::CutState& cut);

// The saved-cuts file of a recording: "{name}.platterhand.json" beside it. An older
// "{name}.platterwork.json" is moved to that name when no file holds it yet. Never fails.
std::string path_for(const std::string& recording);

Result<Recording, IoError> fingerprint(const std::string& path);

// The release remembered for these recordings, when their saved cuts still fit them.
std::optional<std::uint64_t> release_for(const std::vector<std::string>& recordings);

// How many backups of one recording's saved cuts set_aside keeps: the cuts of the last few
// fresh starts stay within reach, and fresh starts over and over never fill the folder.
inline constexpr std::size_t kept_backups = 5;

// Moves the file at `path` out of the way to "{path}.bak", or to "{path}.1.bak", "{path}.2.bak",
// ... when that is taken, never replacing a file. Returns the path written, or nothing when
// there is no file at `path`. Then, for a saved-cuts file, keeps only the newest `kept_backups`
// of its own backups beside it (the one just made always among them, the others by when their
// cuts were saved); a file at a backup's name that is not positively such a backup, read as
// saved cuts of the same recording, is never removed.
Result<std::optional<std::string>, IoError> set_aside(const std::string& path);

}  // namespace core::saved
