// What an export does to its output folders besides writing tracks: the lock that keeps a second
// export out, the all-or-nothing commit that moves finished files into place while every final
// name keeps a whole file, the record that lets the next export undo a commit a crash cut short,
// and the rollback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/export/export.h"

namespace core::export_ {

// Files the export keeps in an output folder while it runs (removed before it answers).
inline constexpr std::string_view kLockName = ".platterhand-export.lock";
inline constexpr std::string_view kRecordName = ".platterhand-export.commit";

// A file's identity: it survives a rename and is shared by hard links.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// One file of a commit, all paths absolute.
struct CommitEntry {
  std::string temp;        // the finished temporary file
  std::string final_path;  // where it goes
  FileId temp_id;
  std::string backup;      // a second name for the previous file; empty when none is kept
  FileId original_id;      // the previous file, when a backup is kept
  bool operator==(const CommitEntry&) const = default;
};

// What a commit is about to do. A copy lies in each of its folders from before the first file
// is touched until the last step is done.
struct CommitRecord {
  std::vector<std::string> folders;  // absolute, each holds a copy
  std::vector<CommitEntry> entries;

  std::string text() const;
  // Absent for anything but a record this program wrote: each path must lie in one of the
  // record's folders, and temporary and backup names must be of the export's own making.
  static std::optional<CommitRecord> parse(std::string_view text);
  bool operator==(const CommitRecord&) const = default;
};

// Whether `name` is one of the export's temporary names: ".{name}.part.flac", ".{name}.part.wav",
// ".folder.jpg.part", ".folder.png.part".
bool is_temp_name(std::string_view name);

// Exclusive locks on output folders, one lock file per folder held with flock. A lock file is
// only ever removed by its holder, and a taker checks after locking that the file it locked is
// still the one at the name, so a removal can never let two exports in.
class FolderLocks {
 public:
  FolderLocks() = default;
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  ~FolderLocks() { release(); }

  // Locks `folder` (which exists) unless this holds it already, and answers its absolute path.
  // Fails at once with Busy when another export holds it, or Write naming the folder.
  Result<std::string, ExportError> lock(const std::string& folder);
  bool holds(const std::string& absolute_folder) const;
  // Removes the lock files and lets go of every lock.
  void release() noexcept;

 private:
  struct Held {
    std::string folder;
    std::string path;
    FileId folder_id;
    FileId file_id;
    int fd;
  };
  std::vector<Held> held_;
};

// Everything the export has done on disk that a failure must undo. Unless `succeeded` is called,
// the destructor undoes it: an interrupted commit rolled back, the temporary files removed, the
// locks let go, then the folders the export created removed when they are empty.
class Run {
 public:
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run();

  FolderLocks locks;
  std::vector<std::string> dirs;   // created by the export, outer before inner
  std::vector<std::string> files;  // temporary files, removed on failure

  // Locks every folder, then finishes in each what an interrupted export left there: a commit
  // record is rolled back (or completed, when every file had been moved into place), the
  // temporary files of the export's naming are removed. Fails with Busy or Write.
  Result<void, ExportError> lock_and_recover(const std::vector<std::string>& folders);

  // One finished file to move into place; `folder` is the final path's folder (locked).
  struct Move {
    std::string temp;
    std::string final_path;
    std::string folder;
  };
  // Moves every file into place, all or nothing. With `overwrite`, an existing file or link keeps
  // a second name (a hard link) until the end, so its final name always holds a whole file;
  // without it nothing existing is replaced. Fails with Write (naming the final path, or the
  // record or folder that could not be written or synced) or Exists.
  Result<void, ExportError> commit(const std::vector<Move>& moves, bool overwrite);

  // The export is complete: nothing is undone and the lock files go.
  void succeeded();

 private:
  Result<void, ExportError> recover(const std::string& folder);
  void rollback() noexcept;

  std::optional<CommitRecord> commit_;        // set once its records are on disk
  std::vector<std::string> records_;          // record copies and their temporary names
  bool done_ = false;
};

}  // namespace core::export_
