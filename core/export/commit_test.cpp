/*
 * Tests the commit record's text and the folder locks. The record tests write samples of every
 * format with text(), read them back with parse and compare, then hand parse texts that each break
 * one rule and expect a refusal. is_temp_name is checked against the export's own temporary names
 * and close misses. The lock tests fork a child that takes a folder's lock, claims names or keeps
 * notes and ends with _exit, which runs no destructors, so nothing is released. The next holder
 * must then find those claims and notes, and the lock file must be gone once it releases.
 */
#include "core/export/commit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/export/commit_detail.h"
#include "testing/temp_dir.h"

namespace core::export_ {
namespace {

using namespace std::string_literals;
using testing_support::TempDir;

// The second folder holds '%', a newline, a tab and a 0xFF byte to exercise escaping. For version
// 1 the identities, contents and stamps stay unset, since that format can't carry them. The third
// entry has neither backup nor stamp, as parse_record requires the two together.
CommitRecord sample(int version) {
  CommitRecord r;
  r.version = version;
  r.folders = {"/music/A b", "/music/odd%\n\t\xff"s};
  // 18446744073709551615 is the largest uint64, so the identity field is tested at its limit.
  if (version >= 2) r.folder_ids = {{2049, 5}, {0, 18446744073709551615u}};
  r.entries = {
      {"/music/A b/.01 One.flac.part.flac", "/music/A b/01 One.flac", {2049, 17}, "/music/A b/.01 One.flac.old.part",
       {2049, 18}, {}, {}},
      {"/music/A b/.folder.jpg.part", "/music/A b/folder.jpg", {1, 2}, "/music/A b/.folder.jpg.old-12.part", {3, 4}, {},
       {}},
      {"/music/odd%\n\t\xff/.x y.wav.part.wav"s, "/music/odd%\n\t\xff/x y.wav"s, {5, 6}, "", {}, {}, {}},
  };
  // One flag per folder, in the folders' order.
  if (version >= 4) r.moves_aside = {false, true};
  if (version >= 2) {
    r.entries[0].fresh = Content{123456789, 0xfedcba9876543210u};
    // A negative mtime reads back because the stamp's second number parses as int64.
    r.entries[0].original = Stamp{0, -1};
    r.entries[1].fresh = Content{0, 0};
    r.entries[1].original = Stamp{18446744073709551615u, 1765600000123456789};
    r.entries[2].fresh = Content{1, 1};
  }
  return r;
}

// One folder and no entries: the smallest record parse accepts.
CommitRecord bare(int version) {
  CommitRecord r;
  r.version = version;
  r.folders = {"/m"};
  if (version >= 2) r.folder_ids = {{1, 2}};
  if (version >= 4) r.moves_aside = {true};
  return r;
}

TEST(CommitRecord, ReadsBackWhatItWrote) {
  // The first format, which a commit of the previous version left, still reads.
  for (int version : {1, 2, 3, 4}) {
    const CommitRecord r = sample(version);
    const std::string text = r.text();
    // One line per folder and entry: nothing in a path can break a line or a field.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << version;
    EXPECT_EQ(CommitRecord::parse(text), r) << version;
    EXPECT_EQ(CommitRecord::parse(bare(version).text()), bare(version)) << version;
  }
  // The fourth format's mark, one line at the end, and the record without it.
  for (auto way : {CommitRecord::Direction::Forward, CommitRecord::Direction::Back}) {
    CommitRecord r = sample(4);
    r.direction = way;
    const std::string text = r.text();
    EXPECT_TRUE(text.ends_with(way == CommitRecord::Direction::Forward ? "\ndirection forward\n" : "\ndirection back\n"));
    EXPECT_EQ(CommitRecord::parse(text), r);
    // Stripping the mark gives exactly the unmarked record's text.
    EXPECT_EQ(detail::record_body(text), sample(4).text());
    EXPECT_EQ(detail::record_mark(text), way);
  }
  EXPECT_EQ(detail::record_mark(sample(4).text()), CommitRecord::Direction::Unmarked);
  // The space in "A b" is written as %20; version 4 adds the identity and "link".
  EXPECT_TRUE(sample(4).text().starts_with("platterhand export commit 4\nfolder /music/A%20b 2049:5 link\n"));
  EXPECT_TRUE(sample(1).text().starts_with("platterhand export commit 1\nfolder /music/A%20b\n"));
}

TEST(CommitRecord, RefusesAnythingButItsOwnNamesInItsOwnFolders) {
  // This is a first-format head, so entry lines have six fields and carry no content or stamp.
  const std::string head = "platterhand export commit 1\nfolder /m\n";
  const std::string ok = "entry /m/.a.flac.part.flac /m/a.flac 1:2 /m/.a.flac.old.part 3:4\n";
  ASSERT_TRUE(CommitRecord::parse(head + ok));
  // A track's temporary name taken when something else lay at the first, and a cover file.
  ASSERT_TRUE(CommitRecord::parse(head + "entry /m/.a.flac.part-2.flac /m/a.flac 1:2 - 0:0\n"));
  ASSERT_TRUE(CommitRecord::parse(head + "entry /m/.folder.png.part-3 /m/folder.png 1:2 - 0:0\n"));
  // A second-format entry: content "5:00ff" with a hex digest, and a stamp "6:-7" with a negative
  // mtime.
  ASSERT_TRUE(CommitRecord::parse("platterhand export commit 2\nfolder /m 1:2\n"
                                  "entry /m/.a.flac.part.flac /m/a.flac 1:2 /m/.a.flac.old.part 3:4 5:00ff 6:-7\n"));
  // Each text breaks one rule. Only the refusal is checked, not whether it counts as unreadable or
  // not ours.
  const std::pair<const char*, std::string> refused[] = {
      {"empty", ""},
      {"another head", "platterhand export commit 2\nfolder /m\n"},
      {"no folder", "platterhand export commit 1\n"},
      {"relative folder", "platterhand export commit 1\nfolder m\n"},
      {"no last newline", head + ok.substr(0, ok.size() - 1)},
      {"final elsewhere", head + "entry /x/.a.flac.part.flac /x/a.flac 1:2 - 0:0\n"},
      {"temporary elsewhere", head + "entry /x/.a.flac.part.flac /m/a.flac 1:2 - 0:0\n"},
      {"temporary not ours", head + "entry /m/a.wav /m/a.flac 1:2 - 0:0\n"},
      {"backup not ours", head + "entry /m/.a.flac.part.flac /m/a.flac 1:2 /m/.b.flac.old.part 3:4\n"},
      {"backup numbered badly", head + "entry /m/.a.flac.part.flac /m/a.flac 1:2 /m/.a.flac.old-x.part 3:4\n"},
      {"backup elsewhere", head + "entry /m/.a.flac.part.flac /m/a.flac 1:2 /x/.a.flac.old.part 3:4\n"},
      {"bad escape", head + "entry /m/.a%4.flac.part.flac /m/a.flac 1:2 - 0:0\n"},
      {"escape at the end", head + "entry /m/.a.flac.part.flac /m/a.flac% 1:2 - 0:0\n"},
      {"bad id", head + "entry /m/.a.flac.part.flac /m/a.flac 1-2 - 0:0\n"},
      {"negative id", head + "entry /m/.a.flac.part.flac /m/a.flac -1:2 - 0:0\n"},
      {"field missing", head + "entry /m/.a.flac.part.flac /m/a.flac 1:2 -\n"},
      {"unknown line", head + "remove /m/a.flac\n"},
      // Names the export never makes, and names a commit never moves twice.
      {"final without its format", head + "entry /m/.a.odt.part.flac /m/a.odt 1:2 - 0:0\n"},
      {"final of the other format", head + "entry /m/.a.wav.part.flac /m/a.wav 1:2 - 0:0\n"},
      {"hidden final", head + "entry /m/..a.flac.part.flac /m/.a.flac 1:2 - 0:0\n"},
      {"cover temporary for a track", head + "entry /m/.a.flac.part /m/a.flac 1:2 - 0:0\n"},
      {"track temporary for a cover", head + "entry /m/.folder.jpg.part.flac /m/folder.jpg 1:2 - 0:0\n"},
      {"one final twice", head + ok + "entry /m/.a.flac.part-2.flac /m/a.flac 1:3 - 0:0\n"},
      {"one temporary twice", head + ok + ok},
      // The second format: folder identities, contents and stamps.
      {"second format without a folder identity", "platterhand export commit 2\nfolder /m\n"},
      {"second format entry of the first",
       "platterhand export commit 2\nfolder /m 1:2\nentry /m/.a.flac.part.flac /m/a.flac 1:2 - 0:0\n"},
      {"backup without its stamp",
       "platterhand export commit 2\nfolder /m 1:2\n"
       "entry /m/.a.flac.part.flac /m/a.flac 1:2 /m/.a.flac.old.part 3:4 5:00ff -\n"},
      {"stamp without a backup",
       "platterhand export commit 2\nfolder /m 1:2\nentry /m/.a.flac.part.flac /m/a.flac 1:2 - 0:0 5:00ff 6:7\n"},
      {"bad digest",
       "platterhand export commit 2\nfolder /m 1:2\nentry /m/.a.flac.part.flac /m/a.flac 1:2 - 0:0 5:0x1 -\n"},
      // The fourth format: each folder says how its volume keeps a previous file; the mark comes last.
      {"fourth format folder of the third", "platterhand export commit 4\nfolder /m 1:2\n"},
      {"unknown way of keeping", "platterhand export commit 4\nfolder /m 1:2 copy\n"},
      {"mark in the third format", "platterhand export commit 3\nfolder /m 1:2\ndirection back\n"},
      {"mark before the end", "platterhand export commit 4\ndirection back\nfolder /m 1:2 link\n"},
      {"two marks", "platterhand export commit 4\nfolder /m 1:2 link\ndirection back\ndirection forward\n"},
      {"unknown mark", "platterhand export commit 4\nfolder /m 1:2 link\ndirection sideways\n"},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(CommitRecord::parse(text)) << name;
}

TEST(TempName, OnlyTheExportsOwn) {
  // "..part.flac" is accepted: the final's name part may be empty.
  for (const char* name : {".01 One.flac.part.flac", ".x.wav.part.wav", "..part.flac", ".folder.jpg.part",
                           ".folder.png.part", ".01 One.flac.part-2.flac", ".folder.jpg.part-12"}) {
    EXPECT_TRUE(is_temp_name(name)) << name;
  }
  // Backup, lock and record names are refused, as are a suffix "-" without digits and an unhidden
  // name.
  for (std::string_view name : {std::string_view("01 One.flac.part.flac"), std::string_view(".01 One.flac.old.part"),
                                std::string_view(".folder.gif.part"), std::string_view(".part.flac"),
                                std::string_view(".platterhand-1234.part"), kLockName, kRecordName,
                                std::string_view(".a.flac.part-.flac"), std::string_view(".a.flac.part-x.flac"),
                                std::string_view(".folder.jpg.part-"),
                                std::string_view("a.flac")}) {
    EXPECT_FALSE(is_temp_name(name)) << name;
  }
}

TEST(FolderLocks, OneHolderAtATimeAndNoFileLeft) {
  TempDir dir;
  FolderLocks first;
  auto a = first.lock(dir.path());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(first.holds(*a));
  EXPECT_TRUE(first.lock(dir.path() + "/."));  // the same folder by another name: held already
  {
    FolderLocks second;
    auto busy = second.lock(dir.path());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "another export is writing to " + dir.path() + "; wait until it has finished");
  }
  first.release();
  // Releasing removes the lock file itself.
  EXPECT_FALSE(path_exists(dir.file(kLockName)));
  FolderLocks third;
  EXPECT_TRUE(third.lock(dir.path()));
  // Locking a folder that does not exist fails as a write error.
  auto missing = third.lock(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<ExportError::Write>());
}

TEST(FolderLocks, WhatADeadHolderClaimedGoesToTheNextAlone) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  // The child dies holding the lock, since _exit skips FolderLocks' destructor. The parent then
  // plays the next export.
  const pid_t pid = ::fork();
  if (pid == 0) {
    FolderLocks dying;
    if (!dying.lock(folder)) ::_exit(1);
    dying.claim(folder + "/.01 One.flac.part.flac");
    dying.claim(folder + "/.platterhand-export.commit.part");
    // A '%' and a line end come back as they were.
    dying.claim(folder + "/.100% Pure.flac.part.flac");
    // A newline inside a claimed name must survive the lock file's line format.
    dying.claim(folder + "/.a\nb.flac.part-2.flac");
    dying.claim(folder + "/.platterhand-export.commit.part-3");
    ::_exit(0);  // without letting go: the lock file stays with its claims
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A line that is no temporary name of ours claims nothing.
  {
    // These lines are added after the child died. None of them is a temporary name of the export's
    // own shape, so leftover must pass over every one.
    std::FILE* f = std::fopen((folder + "/" + std::string(kLockName)).c_str(), "ab");
    std::fputs("thesis.odt\n../x.flac.part.flac\n.platterhand-export.commit\n.platterhand-export.commit.part-x\n"
               ".platterhand-export.lock\n%2E100%25 Pure.flac\n", f);
    std::fclose(f);
  }
  FolderLocks next;
  ASSERT_TRUE(next.lock(folder));
  // The claims come back unescaped and in the order they were made.
  EXPECT_EQ(next.leftover(folder),
            (std::vector<std::string>{".01 One.flac.part.flac", ".platterhand-export.commit.part",
                                      ".100% Pure.flac.part.flac", ".a\nb.flac.part-2.flac",
                                      ".platterhand-export.commit.part-3"}));
  // A holder gets the leftover claims only once.
  EXPECT_TRUE(next.leftover(folder).empty());
  next.release();
  EXPECT_FALSE(path_exists(folder + "/" + std::string(kLockName)));
}

// Claims stay in the lock file until it goes: a holder that dies after it read them leaves them,
// with what it had still to say, to the next.
TEST(FolderLocks, ClaimsAndNotesStayUntilTheLockFileGoes) {
  TempDir dir;
  const std::string folder = std::filesystem::canonical(dir.path()).string();
  // The first child claims a name and keeps a note. The second must find that claim, then keeps
  // its own note. Both die without releasing.
  for (int dying = 0; dying < 2; ++dying) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      FolderLocks holder;
      if (!holder.lock(folder)) ::_exit(1);
      if (dying == 0) holder.claim(folder + "/.01 One.flac.part.flac");
      // Exit code 2 marks a missing claim, told apart from a failed lock (1).
      if (dying == 1 && holder.leftover(folder).size() != 1) ::_exit(2);
      holder.keep_note(folder, dying == 0 ? "a note with spaces\nand a line" : "100% said");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dying;
  }
  FolderLocks next;
  ASSERT_TRUE(next.lock(folder));
  // Notes from both dead holders come back in order, with their newline and '%' intact.
  EXPECT_EQ(next.unsaid(folder), (std::vector<std::string>{"a note with spaces\nand a line", "100% said"}));
  // The claim the second holder read is still there for this one, since claims stay until the lock
  // file goes.
  EXPECT_EQ(next.leftover(folder), (std::vector<std::string>{".01 One.flac.part.flac"}));
  next.release();
  EXPECT_FALSE(path_exists(folder + "/" + std::string(kLockName)));
}

}  // namespace
}  // namespace core::export_
