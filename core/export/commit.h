// What an export does to its output folders besides writing tracks: the lock that keeps a second
// export out, the all-or-nothing commit that moves finished files into place while every final
// name keeps a whole file, the record that lets the next export undo a commit a crash cut short,
// and the rollback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/export/export.h"
#include "core/export/out_file.h"

namespace core::export_ {

// Files the export keeps in an output folder while it runs (removed before it answers).
inline constexpr std::string_view kLockName = ".platterhand-export.lock";
inline constexpr std::string_view kRecordName = ".platterhand-export.commit";

// A file's identity: it survives a rename and is shared by hard links. The device number is
// only advisory: a volume that comes back after a power cut may be another device, and FAT and
// exFAT make inode numbers up at every mount.
struct FileId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// A previous file as it was when the commit moved it aside: its size and time of last change, which
// a remount keeps when it changes the identity.
struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// One file of a commit, all paths absolute.
struct CommitEntry {
  std::string temp;        // the finished temporary file
  std::string final_path;  // where it goes
  FileId temp_id;
  std::string backup;      // a second name for the previous file; empty when none is kept
  FileId original_id;      // the previous file, when a backup is kept
  // Since the second format: what the new file holds, and the previous file's stamp (absent
  // when no backup is kept).
  std::optional<Content> fresh;
  std::optional<Stamp> original;
  bool operator==(const CommitEntry&) const = default;
};

// What a commit is about to do. A copy lies in each of its folders from before the first file
// is touched until the last step is done.
//
// The trust rule. A record is acted on only when each of these holds, checked in this order:
//  1. it is a regular file of this user of at most kMaxRecordBytes;
//  2. it reads as a record of a format this version knows, with at most kMaxRecordEntries
//     entries;
//  3. every entry's final name lies directly in one of its folders and is a name the export
//     makes: a track whose temporary name carries its format (".{name}.part.flac" for "{name}"
//     ending in ".flac", the same for ".wav") or the cover file ("folder.jpg" or "folder.png"
//     with ".{name}.part"), its backup ".{name}.old[-{n}].part" beside it; no name comes twice;
//  4. it lies in one of the folders it names, by path or, when the folder was renamed, by the
//     folder's inode, and in one alone;
//  5. each record folder lands on its own path: found at the same place relative to the one it
//     lies in, no two are one path or one folder;
//  6. every other folder it names that holds something at a record's name holds the same record
//     (under its name or, whole, under a temporary name, marked or not); a folder that holds none is left out
//     and nothing in it is touched (the commit had finished there, or the folder was moved away),
//     and a note says so when something of the commit may be left there;
//  7. a record of the first format, which knew files by identity alone, has every copy.
// Parsing checks 2 and 3; trust_record checks them all, and recovery acts on nothing else.
struct CommitRecord {
  // 1: without contents, stamps and folder identities; 2: a file's content digested in one run
  // (file_content_in_one_run); 3: its head apart (file_content); 4: also whether each folder's
  // volume keeps a previous file by a hard link or moves it aside, and which way the work goes.
  // A version that can't read a format refuses the record and touches nothing.
  int version = 4;
  std::vector<std::string> folders;  // absolute, each holds a copy
  std::vector<FileId> folder_ids;    // one per folder from the second format on
  // One per folder from the fourth format on: the volume has no hard links, so the commit moves
  // a previous file to its backup name, and the final name is empty until the new file arrives.
  std::vector<bool> moves_aside;
  std::vector<CommitEntry> entries;
  // Which way the work goes, written (fourth format) into a copy before acting on it: the commit
  // marks Forward once every new file is in place and before it removes the first backup; a
  // rollback marks Back before it puts the first previous file back. A record of the fourth
  // format without a mark is of a commit that had not passed its point of no return.
  enum class Direction { Unmarked, Forward, Back };
  Direction direction = Direction::Unmarked;

  std::string text() const;
  // Absent for anything that does not meet rules 2 and 3 of the trust rule.
  static std::optional<CommitRecord> parse(std::string_view text);
  bool operator==(const CommitRecord&) const = default;
};

inline constexpr std::size_t kMaxRecordBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxRecordEntries = 10000;


// Whether `name` is one of the export's temporary names: ".{name}.part.flac", ".{name}.part.wav",
// ".folder.jpg.part", ".folder.png.part", or one of them with "-{n}" after "part" (taken when
// something else lies at the first).
bool is_temp_name(std::string_view name);

// Forces a folder's entries to the device; answers 0 or the errno. File systems that can't sync
// a folder say so with EINVAL, which is no failure.
int sync_folder(const std::string& folder);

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
  // The temporary names (file names, no folder) an export that died while holding the lock of
  // `absolute_folder` (held by this) had claimed there. The claims stay in the lock file until
  // it is removed at release, so a recovery killed before their files are gone leaves them
  // claimed.
  std::vector<std::string> leftover(const std::string& absolute_folder);
  // What an export that died holding the lock of `absolute_folder` had still to say.
  std::vector<std::string> unsaid(const std::string& absolute_folder) const;
  // Keeps `note` in the lock file of `absolute_folder` (held by this), on the device, until the
  // lock file goes at release.
  void keep_note(const std::string& absolute_folder, const std::string& note);
  // Notes in the lock file of the folder of `path` (held by this) that the export is about to
  // create the temporary file `path`, so that an export that finds it after a crash knows it
  // for one of ours.
  void claim(const std::string& path);
  // Removes the lock files (but one still holding a dead export's claims or notes that this one
  // did not deal with, kept for the next export) and lets go of every lock.
  void release() noexcept;

 private:
  struct Held {
    std::string folder;
    std::string path;
    FileId folder_id;
    FileId file_id;
    int fd;
    std::string leftover;  // what the lock file held when it was taken
    bool dealt = false;    // its claims were dealt with by this export
  };
  std::vector<Held> held_;
};

// A record found in a folder, placed: its folders and entries with the paths they have now.
struct TrustedRecord {
  CommitRecord record;  // paths rewritten to where the folders are now; the folders it acts in
  std::string text;     // the bytes every copy holds, but for its mark
  std::string own;      // the folder it was found in, where it is now
  // One line for each folder it names that is left out although something of the commit may be
  // left there (not found, or without a copy of the record).
  std::vector<std::string> left_out;
  // The mark of the copies in each folder of `record` (Back over Forward over none).
  std::vector<CommitRecord::Direction> marks;
  // Where the folders of `record` were in the record as written (the order the commit marks
  // them in), and the places there of the folders not found, with where they would be now.
  std::vector<std::size_t> places;
  std::vector<std::size_t> absent;
  std::vector<std::string> absent_paths;
};
// Applies the trust rule to the record at `folder`/kRecordName (`folder` absolute and locked),
// locking every other folder that holds something at a record's name before reading it. Fails
// with Record naming it (unreadable, or not one this program wrote), Busy or Write; touches
// nothing but lock files.
Result<TrustedRecord, ExportError> trust_record(const std::string& folder, FolderLocks& locks);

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
  // What recovery, the rollback of this export's own commit or the end of the commit kept,
  // removed, finished or rolled back, and why: "{name} changed after an interrupted export; the
  // earlier file is kept as {backup}", "the interrupted export into {folder} was rolled back".
  // Recovery keeps them in the folder's lock file until the export answers, so a recovery
  // killed after it settled a record still has them said by the next.
  std::vector<std::string> notes;

  // A temporary file the export is about to create in a locked folder: claimed in the folder's
  // lock file and removed on failure.
  void add_temp(const std::string& path);

  // Locks every folder, then finishes in each what an interrupted export left there: a commit
  // record is settled the way it is marked (rollback.h), under the trust rule, and the
  // temporary files a dead export had claimed are removed. Nothing is removed for its name
  // alone. Fails with Busy, Record or Write.
  Result<void, ExportError> lock_and_recover(const std::vector<std::string>& folders);

  // One finished file to move into place; `folder` is the final path's folder (locked).
  struct Move {
    std::string temp;
    std::string final_path;
    std::string folder;
    // What the temporary file holds, when its writer digested it as it wrote; else it is read.
    std::optional<Content> content;
  };
  // Moves every file into place, all or nothing. With `overwrite`, an existing file or link keeps
  // a second name (a hard link, or a rename where the volume has no hard links) until the end,
  // so its final name always holds a whole file; without it nothing existing is replaced. Fails with Write (naming the final path, or the
  // record or folder that could not be written or synced) or Exists.
  Result<void, ExportError> commit(const std::vector<Move>& moves, bool overwrite);

  // The export is complete: nothing is undone and the lock files go.
  void succeeded();
  // The export failed: everything is undone now (as the destructor would), so that `notes` says
  // what the rollback kept.
  void failed() noexcept;

 private:
  Result<void, ExportError> recover(const std::string& folder);
  void rollback() noexcept;

  std::optional<CommitRecord> commit_;        // set once its records are on disk
  std::vector<std::string> records_;          // record copies and their temporary names
  bool marked_forward_ = false;               // the commit began to mark it passed its point
  bool done_ = false;
};

}  // namespace core::export_
