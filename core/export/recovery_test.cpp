// The commit under a process killed at each of its steps, and the next export's recovery when the
// world changed in between: a user's save, a renamed folder, another device number, a volume
// without hard links, records that this program did not write or can't read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/export/commit.h"
#include "core/export/commit_seam.h"
#include "core/export/tags_test_support.h"
#include "core/export/write_test_support.h"
#include "testing/fsync_log.h"

namespace core::export_ {
namespace {

using namespace export_testing;
using testing_support::read_all;
using testing_support::TempDir;

// Every file under `root` with its bytes (a link as "-> target"); folders as "/".
std::map<std::string, std::string> contents(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& name : tree(root)) {
    const std::string path = root + "/" + name;
    if (name.ends_with("/")) {
      out[name] = "/";
    } else if (std::filesystem::is_symlink(path)) {
      out[name] = "-> " + std::filesystem::read_symlink(path).string();
    } else if (std::filesystem::is_regular_file(path)) {
      out[name] = read_all(path);
    } else {
      out[name] = "?";
    }
  }
  return out;
}

std::vector<std::string> hidden_in(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& p : tree(root)) {
    if (p.starts_with(".") || p.find("/.") != std::string::npos) out.push_back(p);
  }
  return out;
}

// For export_killed: dies before the commit step `what` for the file whose path ends in `path_end`.
std::function<bool(std::size_t, std::string_view, const std::string&)> killed_at(std::string what,
                                                                                 std::string path_end) {
  return [what = std::move(what), path_end = std::move(path_end)](std::size_t, std::string_view step,
                                                                   const std::string& path) {
    return step == what && path.ends_with(path_end);
  };
}

// For export_killed: dies before the `nth` commit step named `what`, whatever its file.
std::function<bool(std::size_t, std::string_view, const std::string&)> killed_at_nth(std::string what,
                                                                                     std::size_t nth) {
  return [what = std::move(what), nth, seen = std::size_t{0}](std::size_t, std::string_view step,
                                                             const std::string&) mutable {
    return step == what && ++seen == nth;
  };
}

// Settings that export `album` over earlier tracks, each a path under its output folder with the
// bytes it holds.
ExportSettings over_earlier(Album& album, const std::vector<std::pair<std::string, std::string>>& earlier) {
  auto s = album.settings();
  s.overwrite = true;
  for (const auto& [name, bytes] : earlier) {
    std::filesystem::create_directories(std::filesystem::path(album.out + "/" + name).parent_path());
    album.dir.write("out/" + name, bytes);
  }
  return s;
}

// The next export, without Overwrite: it settles what an interrupted one left, then stops at the
// files already there, with Exists.
Result<ExportReport, ExportError> recovering(const Album& album, ExportSettings s) {
  s.overwrite = false;
  Sink sink;
  auto r = export_with(album.analysis, album.release, s, sink);
  if (!r) {
    EXPECT_TRUE(r.error().is<ExportError::Exists>()) << r.error().message();
  }
  return r;
}

// What changes between the kill and the next export.
struct World {
  const char* name;
  bool no_links = false;         // a FUSE-like volume, for the commit and the recovery
  std::uint64_t device_shift = 0;  // the volume comes back as another device
  bool rename_folder = false;    // the album's folder is renamed (and exported into again)
};

void kill_at_every_step(const World& world, std::size_t expected_steps) {
  SCOPED_TRACE(world.name);
  Album album;
  // One track a side keeps the number of steps (and of child processes) down; two folders keep
  // a commit that spans folders.
  album.analysis.sides[0].tracks.resize(1);
  album.analysis.sides[1].tracks.resize(1);
  auto s = album.settings();
  s.cover = CoverImage{export_fixtures::jpeg(8, 8, 3), ImageKind::Jpeg};
  s.overwrite = true;
  const std::string first_out = album.out;
  // The new album, written once elsewhere: the export's files are the same bytes every time.
  std::map<std::string, std::string> fresh;
  {
    auto ref = s;
    ref.out_dir = album.dir.file("ref");
    Sink sink;
    ASSERT_TRUE(export_with(album.analysis, album.release, ref, sink));
    for (const auto& name : tree(ref.out_dir)) {
      if (!name.ends_with("/")) fresh[name] = read_all(ref.out_dir + "/" + name);
    }
    ASSERT_EQ(fresh.size(), 4u);
  }
  // The previous album had side A and its cover; side B is new.
  const std::map<std::string, std::string> old{{"A/01 One.flac", "old one"}, {"A/folder.jpg", "old cover"}};
  std::string out = first_out;
  const auto state = [&](const std::string& where, bool between_renames = false) {
    // Each final name holds its previous or its new file, whole; answers which of all-old,
    // all-new or a mix the folder holds. Without hard links a process killed between the two
    // renames leaves a name empty, its previous file under the backup name beside it.
    bool all_old = true;
    bool all_new = true;
    for (const auto& [name, bytes] : fresh) {
      const std::string path = out + "/" + name;
      const auto before = old.find(name);
      if (!path_exists(path)) {
        const std::string backup = sibling_of(path, "." + base::file_name(path).value_or("") + ".old.part");
        const bool aside = between_renames && before != old.end() && path_exists(backup) &&
                           read_all(backup) == before->second;
        EXPECT_TRUE(before == old.end() || aside) << where << name << " has no file";
        all_new = false;
        continue;
      }
      const std::string got = read_all(path);
      const bool is_new = got == bytes;
      const bool is_old = before != old.end() && got == before->second;
      EXPECT_TRUE(is_new || is_old) << where << name << " holds neither file whole";
      all_new = all_new && is_new;
      all_old = all_old && is_old == (before != old.end()) && !is_new;
    }
    return all_old ? std::string("old") : all_new ? std::string("new") : std::string("mixed");
  };

  std::size_t k = 1;
  std::set<std::string> seen;
  for (;; ++k) {
    out = first_out;
    album.out = first_out;
    std::filesystem::remove_all(first_out);
    std::filesystem::remove_all(first_out + "-renamed");
    for (const auto& [name, bytes] : old) {
      std::filesystem::create_directories(first_out + "/A");
      album.dir.write("out/" + name, bytes);
    }
    s.out_dir = first_out;
    const int status = export_killed(
        album, s, [&](std::size_t n, std::string_view, const std::string&) { return n == k; }, world.no_links);
    const std::string where = "killed before commit step " + std::to_string(k) + ": ";
    if (status == 0) break;  // the commit has fewer steps: it ran to its end
    ASSERT_EQ(status, kKilled) << where;
    state(where, world.no_links);

    if (world.rename_folder) {
      std::filesystem::rename(first_out, first_out + "-renamed");
      out = album.out = s.out_dir = first_out + "-renamed";
    }
    detail::CommitHooks changed;
    changed.no_links = world.no_links;
    changed.device_shift = world.device_shift;
    CommitSeam seam(changed);

    // The next export first undoes the interrupted commit, or completes it when every file was
    // already in place; without overwrite it then stops at the existing files.
    auto keep = s;
    keep.overwrite = false;
    Sink sink;
    auto refused = export_with(album.analysis, album.release, keep, sink);
    ASSERT_FALSE(refused) << where;
    EXPECT_TRUE(refused.error().is<ExportError::Exists>()) << where << refused.error().message();
    const std::string after = state(where + "after the next export: ");
    EXPECT_NE(after, "mixed") << where;
    EXPECT_TRUE(hidden_in(out).empty()) << where << hidden_in(out).front();
    if (!seen.insert(after).second) continue;

    // And from either state an export that replaces the album finishes cleanly.
    auto done = export_with(album.analysis, album.release, s, sink);
    ASSERT_TRUE(done) << where << done.error().message();
    EXPECT_EQ(state(where + "after writing again: "), "new") << where;
    EXPECT_TRUE(hidden_in(out).empty()) << where << hidden_in(out).front();
  }
  // A trial of hard links, records in two folders, a link (or a move aside) and a rename per
  // replaced file, a rename per new one, syncs, the mark in each folder, removals: every one of
  // them was a place to die.
  EXPECT_EQ(k, expected_steps);
  EXPECT_EQ(seen, (std::set<std::string>{"old", "new"}));
  EXPECT_EQ(state("after the whole commit: "), "new");
  EXPECT_TRUE(hidden_in(out).empty());
}

TEST(Recovery, AProcessKilledAtAnyStepOfTheCommitLeavesWholeFilesAndTheNextExportCleansUp) {
  kill_at_every_step({"as it was"}, 28);
}

TEST(Recovery, TheFolderRenamedAfterAKillEndsWhole) {
  kill_at_every_step({"renamed", false, 0, true}, 28);
}

TEST(Recovery, ADeviceNumberChangedAfterAKillEndsWhole) {
  kill_at_every_step({"another device", false, 1000, false}, 28);
}

TEST(Recovery, AVolumeWithoutHardLinksOrExclusiveRenameCommitsAndRecoversAtEveryStep) {
  kill_at_every_step({"no hard links", true, 0, false}, 30);
  // And on such a volume that also comes back as another device after the kill.
  kill_at_every_step({"no hard links, another device", true, 1000, false}, 30);
}

TEST(Recovery, TheTemporariesOfAnExportKilledWhileWritingGoWithTheNextAndNothingElse) {
  Album album;
  // A '%' in a name claimed in the lock file comes back as it was.
  album.release.tracks[0].title = "100% Pure";
  std::filesystem::create_directories(album.out + "/A");
  // Someone else's file named like one of the export's temporary files.
  album.dir.write("out/A/.side-a.part.wav", "a recording");
  const int status = in_child([&] {
    // Tracks are written side by side: the export dies once the first two are both written,
    // whichever finishes last, so the first track's temporary file is surely there.
    std::atomic<int> written{0};
    Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string&) {
      if (i <= 1 && written.fetch_add(1) == 1) ::_exit(kKilled);
    }));
    Sink sink;
    return export_with(album.analysis, album.release, album.settings(), sink) ? 0 : 1;
  });
  ASSERT_EQ(status, kKilled);
  ASSERT_FALSE(hidden_in(album.out).size() <= 1) << "the killed export left no temporary file";
  ASSERT_TRUE(path_exists(album.out + "/A/.01 100% Pure.flac.part.flac"));
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(hidden_in(album.out), (std::vector<std::string>{"A/.side-a.part.wav"}));
  EXPECT_EQ(read_all(album.out + "/A/.side-a.part.wav"), "a recording");
}

// ---- A user's save after the kill ---------------------------------------------------------------

TEST(Recovery, AUsersSaveBetweenTheKillAndTheNextExportIsKept) {
  Album album;
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"A/02 Two.flac", "old two"}});
  // Dies once the first two tracks are in place, before the third moves.
  ASSERT_EQ(export_killed(album, s,
                          killed_at("rename", "/03 Three.flac")),
            kKilled);
  const std::string one = album.track("A", "01 One.flac");
  const std::string two = album.track("A", "02 Two.flac");
  ASSERT_NE(read_all(one), "old one");
  // The user re-tags track 01 through a copy and a rename, and track 02 in place.
  album.dir.write("out/A/.retag", "user one");
  ASSERT_EQ(::rename(album.dir.file("out/A/.retag").c_str(), one.c_str()), 0);
  alter_file(two, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
  const std::string two_edited = read_all(two);

  auto refused = recovering(album, s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(read_all(one), "user one");
  EXPECT_EQ(read_all(two), two_edited);
  const std::string backup_one = album.out + "/A/.01 One.flac.old.part";
  const std::string backup_two = album.out + "/A/.02 Two.flac.old.part";
  EXPECT_EQ(read_all(backup_one), "old one");
  EXPECT_EQ(read_all(backup_two), "old two");
  const std::string message = refused.error().message();
  const std::string canonical = std::filesystem::canonical(album.out).string();
  for (const auto& [name, backup] : {std::pair<std::string, std::string>{"01 One.flac", ".01 One.flac.old.part"},
                                     {"02 Two.flac", ".02 Two.flac.old.part"}}) {
    EXPECT_NE(message.find(canonical + "/A/" + name + " changed after an interrupted export; the earlier file is kept as " +
                           canonical + "/A/" + backup),
              std::string::npos)
        << message;
  }
  // Everything else of the interrupted commit is undone: nothing of it is left but the backups.
  // (B is the folder the interrupted export made.)
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/.01 One.flac.old.part", "A/.02 Two.flac.old.part",
                                                        "A/01 One.flac", "A/02 Two.flac", "B/"}));

  // The same with Overwrite on: the export replaces the user's files as asked, and its report
  // still names the earlier files recovery kept.
  std::filesystem::remove_all(album.out);
  std::filesystem::create_directories(album.out + "/A");
  album.dir.write("out/A/01 One.flac", "old one");
  ASSERT_EQ(export_killed(album, s,
                          killed_at("rename", "/02 Two.flac")),
            kKilled);
  alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
  Sink sink;
  auto replaced = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->notes,
            (std::vector<std::string>{canonical + "/A/01 One.flac changed after an interrupted export; the earlier file "
                                                  "is kept as " + canonical + "/A/.01 One.flac.old.part",
                                      "the interrupted export into " + canonical + "/A and " + canonical +
                                          "/B was rolled back"}));
  EXPECT_EQ(read_all(backup_one), "old one");
  EXPECT_EQ(hidden_in(album.out), (std::vector<std::string>{"A/.01 One.flac.old.part"}));
}

// A commit killed while it removes the backups, after every new file was in place and on the
// device, had passed its point of no return: the backups already removed can't be put back, so
// the next export finishes it, keeping the new files and a track the user changed or removed
// since as the user left it, and says so. It marks itself so before the first removal: killed
// before that mark, it is rolled back.
TEST(Recovery, AUsersChangeAtEachBackupRemovalStepLeavesTheAlbumWhole) {
  Album album;
  album.analysis.sides.resize(1);  // side A: three tracks, each replacing a previous file
  auto s = album.settings();
  s.overwrite = true;
  const std::vector<std::string> names{"01 One.flac", "02 Two.flac", "03 Three.flac"};
  std::map<std::string, std::string> fresh;
  {
    auto ref = s;
    ref.out_dir = album.dir.file("ref");
    Sink sink;
    ASSERT_TRUE(export_with(album.analysis, album.release, ref, sink));
    for (const auto& n : names) fresh[n] = read_all(ref.out_dir + "/A/" + n);
  }
  enum class Change { Edit, Remove };
  for (std::size_t removal = 0; removal <= names.size(); ++removal) {
    for (Change change : {Change::Edit, Change::Remove}) {
      for (std::size_t changed : {std::size_t{0}, names.size() - 1}) {
        // Removal 0: killed before the commit marked it had passed its point of no return.
        const std::string where = fmt::format("killed before backup removal {}, {} track {}: ", removal,
                                              change == Change::Edit ? "edited" : "removed", changed + 1);
        SCOPED_TRACE(where);
        std::filesystem::remove_all(album.out);
        std::filesystem::create_directories(album.out + "/A");
        for (const auto& n : names) album.dir.write("out/A/" + n, "old " + n);
        std::size_t seen = 0;
        ASSERT_EQ(export_killed(album, s,
                                [&](std::size_t, std::string_view what, const std::string&) {
                                  if (removal == 0) return what == "mark record";
                                  return what == "remove backup" && ++seen == removal;
                                }),
                  kKilled);
        const std::string target = album.track("A", names[changed]);
        std::string edited;
        if (change == Change::Edit) {
          alter_file(target, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
          edited = read_all(target);
        } else {
          ASSERT_EQ(::unlink(target.c_str()), 0);
        }

        auto refused = recovering(album, s);
        ASSERT_FALSE(refused);
        // Every other track is new, or (before the mark) every other is old.
        const bool forward = removal > 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (i == changed) continue;
          EXPECT_EQ(read_all(album.track("A", names[i])), forward ? fresh[names[i]] : "old " + names[i]) << names[i];
        }
        if (change == Change::Edit) {
          EXPECT_EQ(read_all(target), edited);
        } else {
          EXPECT_FALSE(path_exists(target));
        }
        // The changed track is named, and so is every hidden file left.
        const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
        const auto& notes = refused.error().notes;
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
          return n.starts_with(canonical + names[changed] + (change == Change::Edit ? " changed" : " was removed"));
        })) << refused.error().message();
        for (const auto& hidden : hidden_in(album.out)) {
          EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                                  [&](const std::string& n) { return n.ends_with(canonical + hidden.substr(2)); }))
              << hidden << " is named by no note: " << refused.error().message();
        }
      }
    }
  }
}

// The previous album holds the same bytes as the new one (the same export again): a commit
// killed between the second name of a previous file and its replacement leaves both names one
// file, with the new file's bytes; the rollback leaves no second name behind, unnamed.
TEST(Recovery, NoHiddenFileStaysUnnamedWhenThePreviousFileHeldTheNewBytes) {
  Album album;
  album.analysis.sides.resize(1);
  auto s = album.settings();
  Sink sink;
  ASSERT_TRUE(export_with(album.analysis, album.release, s, sink));
  s.overwrite = true;
  ASSERT_EQ(export_killed(album, s,
                          killed_at("rename", "/02 Two.flac")),
            kKilled);
  const std::string one = album.track("A", "01 One.flac");
  alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(again) << again.error().message();
  const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
  EXPECT_EQ(again->notes, (std::vector<std::string>{canonical + "01 One.flac changed after an interrupted export; "
                                                                 "the earlier file is kept as " +
                                                        canonical + ".01 One.flac.old.part",
                                                    "the interrupted export into " + canonical.substr(0, canonical.size() - 1) +
                                                        " was rolled back"}));
  EXPECT_EQ(hidden_in(album.out), (std::vector<std::string>{"A/.01 One.flac.old.part"}));
}

// A commit killed after its last rename whose backup was replaced since: the backup is no longer
// the previous file alone, so it stays and the report names it; an untouched one goes.
TEST(Recovery, AReplacedBackupOfAFinishedCommitIsKeptAndNamed) {
  Album album;
  album.analysis.sides.resize(1);
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"A/02 Two.flac", "old two"}});
  ASSERT_EQ(export_killed(album, s,
                          [](std::size_t, std::string_view what, const std::string&) { return what == "remove backup"; }),
            kKilled);
  const std::string backup = album.out + "/A/.01 One.flac.old.part";
  ASSERT_EQ(read_all(backup), "old one");
  album.dir.write("out/A/.01 One.flac.replaced", "something else");
  ASSERT_EQ(::rename(album.dir.file("out/A/.01 One.flac.replaced").c_str(), backup.c_str()), 0);
  Sink sink;
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(again) << again.error().message();
  const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
  EXPECT_EQ(again->notes, (std::vector<std::string>{"the earlier file of " + canonical + "01 One.flac is kept as " +
                                                        canonical + ".01 One.flac.old.part",
                                                    "the interrupted export into " + canonical.substr(0, canonical.size() - 1) +
                                                        " was finished"}));
  EXPECT_EQ(read_all(backup), "something else");
  EXPECT_EQ(hidden_in(album.out), (std::vector<std::string>{"A/.01 One.flac.old.part"}));
}

// The record knows each new file by what its writer digested as it wrote it, FLAC or WAV, with
// a cover in the head or not: the next export, reading the files, knows them all, finishes the
// commit and says nothing.
TEST(Recovery, TheRecordKnowsTheNewFilesAsTheWriterWroteThem) {
  for (Fmt format : {Fmt::Flac, Fmt::Wav}) {
    for (std::size_t cover_side : {std::size_t{8}, std::size_t{300}}) {
      SCOPED_TRACE(fmt::format("{} with a {}x{} cover", format == Fmt::Flac ? "FLAC" : "WAV", cover_side, cover_side));
      Album album;
      album.analysis.sides.resize(1);
      auto s = album.settings(format);
      s.cover = CoverImage{export_fixtures::jpeg(cover_side, cover_side, 3), ImageKind::Jpeg};
      s.overwrite = true;
      const std::string ext = format == Fmt::Flac ? "flac" : "wav";
      std::filesystem::create_directories(album.out + "/A");
      for (const char* name : {"01 One", "02 Two", "03 Three"}) album.dir.write(fmt::format("out/A/{}.{}", name, ext), "old");
      ASSERT_EQ(export_killed(album, s,
                              [](std::size_t, std::string_view what, const std::string&) {
                                return what == "remove backup";
                              }),
                kKilled);
      auto again = recovering(album, s);
      ASSERT_FALSE(again);
      // Nothing but that it was finished.
      EXPECT_EQ(again.error().notes, (std::vector<std::string>{"the interrupted export into " +
                                                               std::filesystem::canonical(album.out + "/A").string() +
                                                               " was finished"}))
          << again.error().message();
      EXPECT_TRUE(hidden_in(album.out).empty()) << hidden_in(album.out).front();
    }
  }
}

// ---- A record that spans folders --------------------------------------------------------------

// An album over two folders (A and B, the first file of each replacing a previous one) whose
// commit died as it was about to move `dies_at` in place (by default B's first file: both
// folders hold the record, A's new files are in place).
void killed_across_folders(const Album& album, ExportSettings s,
                           std::string dies_at = "/04 Four.flac") {
  s.overwrite = true;
  std::filesystem::create_directories(album.out + "/A");
  std::filesystem::create_directories(album.out + "/B");
  album.dir.write("out/A/01 One.flac", "old one");
  album.dir.write("out/B/04 Four.flac", "old four");
  ASSERT_EQ(export_killed(album, s,
                          [&](std::size_t, std::string_view what, const std::string& path) {
                            return what == "rename" && path.ends_with(dies_at);
                          }),
            kKilled);
  ASSERT_TRUE(path_exists(album.out + "/B/" + std::string(kRecordName)));
}

// A folder of the record moved onto the path another of its folders would now be found at (an
// album filed under another artist): the record can't tell their entries apart and is refused
// before anything is settled, naming both folders.
TEST(Recovery, TwoRecordFoldersLandingOnOnePathAreRefusedNamingBoth) {
  Album album;
  killed_across_folders(album, album.settings());
  const std::string out = std::filesystem::canonical(album.out).string();
  const std::string elsewhere = album.dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  // out/A goes to elsewhere/B: from there the record finds its folder B at elsewhere/B too.
  ASSERT_EQ(::rename((album.out + "/A").c_str(), (elsewhere + "/B").c_str()), 0);
  const auto before_out = contents(album.out);
  const auto before_elsewhere = contents(elsewhere);
  auto s = album.settings();
  s.out_dir = elsewhere;
  s.overwrite = true;
  auto analysis = album.analysis;
  analysis.sides.erase(analysis.sides.begin());  // side B: writes to elsewhere/B
  Sink sink;
  auto report = export_with(analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  const std::string landed = std::filesystem::canonical(elsewhere).string() + "/B";
  EXPECT_EQ(report.error().message(),
            landed + "/" + std::string(kRecordName) + " is the record of an interrupted export into " + out + "/A and " +
                out + "/B, which would now both be " + landed +
                "; move one of them back, or move the record away once their files are as they should be");
  EXPECT_EQ(contents(album.out), before_out);
  EXPECT_EQ(contents(elsewhere), before_elsewhere);
}

// One of the two folders moved away after the kill: each folder's record, found by its own
// folder, settles that folder's entries (rolled back: the commit had not passed its point of no
// return), and says which other folder it could not reach.
TEST(Recovery, ARecordSettlesItsOwnFolderWhenAnotherWasMovedAway) {
  Album album;
  killed_across_folders(album, album.settings());
  const std::string out = std::filesystem::canonical(album.out).string();
  const std::string moved = album.dir.file("moved");
  std::filesystem::create_directories(moved);
  ASSERT_EQ(::rename((album.out + "/B").c_str(), (moved + "/B").c_str()), 0);
  auto s = album.settings();
  s.overwrite = true;

  auto side_a = album.analysis;
  side_a.sides.resize(1);
  Sink sink;
  auto a = export_with(side_a, album.release, s, sink);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->notes, (std::vector<std::string>{"the interrupted export also wrote to " + out +
                                                    "/B, which was not found: nothing there was settled; an export "
                                                    "into it settles it",
                                                "the interrupted export into " + out + "/A was rolled back"}));
  EXPECT_TRUE(hidden_in(album.out).empty()) << hidden_in(album.out).front();
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/01 One.flac", "A/02 Two.flac", "A/03 Three.flac"}));

  // The moved folder's own record settles it: the previous file is back, nothing of the
  // interrupted export is left, and the export into it writes.
  auto side_b = album.analysis;
  side_b.sides.erase(side_b.sides.begin());
  s.out_dir = moved;
  s.overwrite = false;
  auto b = export_with(side_b, album.release, s, sink);
  ASSERT_FALSE(b);
  ASSERT_TRUE(b.error().is<ExportError::Exists>()) << b.error().message();
  EXPECT_EQ(read_all(moved + "/B/04 Four.flac"), "old four");
  EXPECT_EQ(tree(moved), (std::vector<std::string>{"B/", "B/04 Four.flac"}));
  EXPECT_EQ(b.error().notes, (std::vector<std::string>{"the interrupted export also wrote to " +
                                                           std::filesystem::canonical(moved).string() +
                                                           "/A, which was not found: nothing there was settled; an "
                                                           "export into it settles it",
                                                       "the interrupted export into " +
                                                           std::filesystem::canonical(moved).string() +
                                                           "/B was rolled back"}));
}

// A recovery killed between removing its two copies of the record leaves the copy by which its
// own folder knows it; the next export settles from it and is not refused.
TEST(Recovery, ARecoveryKilledBetweenItsCopyRemovalsIsFinishedByTheNext) {
  Album album;
  auto s = album.settings();
  killed_across_folders(album, s);
  s.overwrite = false;
  ASSERT_EQ(export_killed(album, s,
                          killed_at_nth("remove record", 2)),
            kKilled);
  // The other folder's copy went first; the one by which A knows the record is left.
  EXPECT_TRUE(path_exists(album.out + "/A/" + std::string(kRecordName)));
  EXPECT_FALSE(path_exists(album.out + "/B/" + std::string(kRecordName)));
  Sink sink;
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<ExportError::Exists>()) << again.error().message();
  // The killed recovery's own notes are said too: it had rolled back both folders.
  const std::string out = std::filesystem::canonical(album.out).string();
  EXPECT_EQ(again.error().notes,
            (std::vector<std::string>{"the interrupted export into " + out + "/A and " + out + "/B was rolled back",
                                      "the interrupted export into " + out + "/A was rolled back"}))
      << again.error().message();
  EXPECT_EQ(read_all(album.out + "/A/01 One.flac"), "old one");
  EXPECT_EQ(read_all(album.out + "/B/04 Four.flac"), "old four");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/01 One.flac", "B/", "B/04 Four.flac"}));
}

// A copy of the album taken after the crash is refused, and the refusal says where the earlier
// tracks are.
TEST(Recovery, ACopiedAlbumsRefusalSaysTheHiddenBackupsHoldTheEarlierTracks) {
  Album album;
  killed_across_folders(album, album.settings());
  const std::string copy = album.dir.file("copy");
  std::filesystem::create_directories(copy);
  std::filesystem::copy(album.out + "/A", copy + "/A", std::filesystem::copy_options::recursive);
  ASSERT_TRUE(path_exists(copy + "/A/.01 One.flac.old.part"));
  const auto before = contents(copy);
  auto s = album.settings();
  s.out_dir = copy;
  s.overwrite = true;
  auto side_a = album.analysis;
  side_a.sides.resize(1);
  Sink sink;
  auto report = export_with(side_a, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            std::filesystem::canonical(copy).string() + "/A/" + std::string(kRecordName) +
                " was not written by this program's last export; remove it or move it away; the hidden .*.old.part "
                "files there hold the earlier tracks");
  EXPECT_EQ(contents(copy), before);
}

// ---- Records recovery will not act on -------------------------------------------------------------

// Writes `text` as the record in `folder`.
void put_record(const std::string& folder, const std::string& text) {
  std::FILE* f = std::fopen((folder + "/" + std::string(kRecordName)).c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// A line of a record of the first format: no backup.
std::string entry_line(const std::string& folder, std::string name, FileId temp_id) {
  for (std::size_t at; (at = name.find(' ')) != std::string::npos;) name.replace(at, 1, "%20");
  return fmt::format("entry {0}/.{1}.part.flac {0}/{1} {2}:{3} - 0:0\n", folder, name, temp_id.dev, temp_id.ino);
}

FileId id_at(const std::string& path) {
  struct stat st{};
  ::lstat(path.c_str(), &st);
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

TEST(Recovery, ARecordThisProgramDidNotWriteTouchesNothingAndIsRefused) {
  struct Case {
    const char* name;
    // Writes the record (and anything it needs) given the album's folder A and a folder of
    // documents beside it.
    std::function<void(const std::string& a, const std::string& docs)> plant;
  };
  const std::vector<Case> cases{
      // As an archive or `cp -a` of a folder with its hidden files would bring it.
      {"another folder",
       [](const std::string& a, const std::string& docs) {
         put_record(a, "platterhand export commit 1\nfolder " + docs + "\n" +
                           entry_line(docs, "notes.flac", id_at(docs + "/notes.flac")));
       }},
      {"its own folder and another without a copy",
       [](const std::string& a, const std::string& docs) {
         const FileId id = id_at(docs + "/notes.flac");
         put_record(a, "platterhand export commit 1\nfolder " + a + "\nfolder " + docs + "\n" +
                           entry_line(docs, "notes.flac", id));
       }},
      {"a name the export never makes",
       [](const std::string& a, const std::string&) {
         const FileId id = id_at(a + "/thesis.odt");
         put_record(a, "platterhand export commit 1\nfolder " + a + "\n" +
                           fmt::format("entry {0}/.thesis.odt.part.flac {0}/thesis.odt {1}:{2} - 0:0\n", a, id.dev,
                                       id.ino));
       }},
      {"an inode sweep",
       [](const std::string& a, const std::string&) {
         const FileId id = id_at(a + "/01 One.flac");
         std::string text = "platterhand export commit 1\nfolder " + a + "\n";
         for (std::uint64_t ino = id.ino > 500 ? id.ino - 500 : 1; ino < id.ino + 500; ++ino)
           text += entry_line(a, "01 One.flac", {id.dev, ino});
         put_record(a, text);
       }},
      {"a record over the size limit",
       [](const std::string& a, const std::string&) {
         const FileId id = id_at(a + "/01 One.flac");
         std::string text = "platterhand export commit 1\nfolder " + a + "\n" + entry_line(a, "01 One.flac", id);
         while (text.size() <= kMaxRecordBytes) text += "folder " + a + "\n";
         put_record(a, text);
       }},
      // A link to a record that would be obeyed as a file.
      {"a symbolic link to a valid record",
       [](const std::string& a, const std::string& docs) {
         const FileId id = id_at(a + "/01 One.flac");
         const std::string text = "platterhand export commit 1\nfolder " + a + "\n" + entry_line(a, "01 One.flac", id);
         std::FILE* f = std::fopen((docs + "/valid").c_str(), "wb");
         std::fwrite(text.data(), 1, text.size(), f);
         std::fclose(f);
         ASSERT_EQ(::symlink((docs + "/valid").c_str(), (a + "/" + std::string(kRecordName)).c_str()), 0);
       }},
      // A copy in the other folder that is a FIFO would hold recovery, and the folder locks, for ever.
      {"a FIFO as the other folder's copy",
       [](const std::string& a, const std::string& docs) {
         const std::string other = std::filesystem::path(a).parent_path().string() + "/B";
         std::filesystem::create_directories(other);
         const FileId id = id_at(a + "/01 One.flac");
         put_record(a, "platterhand export commit 1\nfolder " + a + "\nfolder " + other + "\n" +
                           entry_line(a, "01 One.flac", id));
         ASSERT_EQ(::mkfifo((other + "/" + std::string(kRecordName)).c_str(), 0600), 0);
         (void)docs;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Album album;
    album.analysis.sides.resize(1);  // side A alone: the export writes to out/A
    const std::string a = album.out + "/A";
    const std::string docs = album.dir.file("documents");
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(docs);
    album.dir.write("documents/thesis.odt", "twelve megabytes of thesis");
    album.dir.write("documents/notes.flac", "notes");
    album.dir.write("out/A/01 One.flac", "the user's track");
    album.dir.write("out/A/thesis.odt", "another thesis");
    c.plant(std::filesystem::canonical(a).string(), std::filesystem::canonical(docs).string());
    const auto before_a = contents(album.out);
    const auto before_docs = contents(docs);
    auto s = album.settings();
    s.overwrite = true;
    Sink sink;
    auto report = export_with(album.analysis, album.release, s, sink);
    ASSERT_FALSE(report);
    const std::string record = std::filesystem::canonical(a).string() + "/" + std::string(kRecordName);
    EXPECT_EQ(report.error().message(),
              record + " was not written by this program's last export; remove it or move it away");
    EXPECT_EQ(contents(album.out), before_a);
    EXPECT_EQ(contents(docs), before_docs);
  }
}

TEST(Recovery, ARecordThisVersionCannotReadIsKeptAndNamed) {
  for (const char* text : {"platterhand export commit 5\nfolder /x 1:2 link\n", "platterhand export commit 4\nfolder /x 1:2\n",
                           "platterhand export commit 2\nfold",
                           "\x7f" "ELF\x02\x01"}) {
    SCOPED_TRACE(text);
    Album album;
    std::filesystem::create_directories(album.out + "/A");
    album.dir.write("out/A/01 One.flac", "the user's track");
    album.dir.write("out/A/.01 One.flac.old.part", "what the interrupted export kept");
    album.dir.write("out/A/" + std::string(kRecordName), text);
    const auto before = contents(album.out);
    auto s = album.settings();
    s.overwrite = true;
    Sink sink;
    auto report = export_with(album.analysis, album.release, s, sink);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<ExportError::Record>());
    const std::string record = std::filesystem::canonical(album.out + "/A").string() + "/" + std::string(kRecordName);
    EXPECT_EQ(report.error().message(),
              record + " is the record of an interrupted export that this version can't read (damaged, or written by "
                       "a later version); move it away only once that export's files are as they should be");
    auto after = contents(album.out);
    // Side B's folder was made and removed again; A is as it was.
    EXPECT_EQ(after, before);
  }
}

// ---- The record on the device, and folders another export holds -------------------------------

TEST(Recovery, TheRecordIsOnTheDeviceBeforeTheFirstNameIsTouched) {
  Album album;
  auto s = album.settings();
  testing_support::clear_synced_files();
  // At each record's rename: how many syncs there were; at the first track's rename: the syncs
  // of each folder since its record was renamed.
  std::map<std::string, std::size_t> renamed_at;
  std::vector<std::string> unsynced;
  bool first = true;
  CommitSeam seam(CommitSeam::step([&](std::string_view what, const std::string& path) -> std::optional<int> {
    if (what == "rename record") renamed_at[base::parent(path).value_or("")] = testing_support::synced_files().size();
    if (what == "rename" && first) {
      first = false;
      const auto synced = testing_support::synced_files();
      for (const auto& [folder, at] : renamed_at) {
        const bool seen = std::any_of(synced.begin() + static_cast<std::ptrdiff_t>(at), synced.end(),
                                      [&](const testing_support::Synced& f) { return f.path == folder; });
        if (!seen) unsynced.push_back(folder);
      }
    }
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(renamed_at.size(), 2u);
  EXPECT_FALSE(first);
  EXPECT_TRUE(unsynced.empty()) << "a track was renamed before this folder's record was on the device: "
                                << unsynced.front();
}

TEST(Recovery, AFolderTheExportMakesIsSyncedInItsParent) {
  Album album;
  testing_support::clear_synced_files();
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_TRUE(report) << report.error().message();
  const auto synced = testing_support::synced_files();
  // out/ was made in the test's folder, A/ and B/ in out/.
  for (const std::string& parent : {album.dir.path(), album.out}) {
    const std::string canonical = std::filesystem::canonical(parent).string();
    EXPECT_TRUE(std::any_of(synced.begin(), synced.end(),
                            [&](const testing_support::Synced& f) { return f.path == canonical; }))
        << canonical;
  }
}

// Whatever lies at the record's first temporary name is someone else's: the record is written
// under the next free one, with Overwrite on or off, and recovery knows that one by its shape.
TEST(Recovery, AFileLinkOrFolderAtTheRecordsTemporaryNameIsLeftAlone) {
  enum class Kind { File, Link, Folder };
  for (Kind kind : {Kind::File, Kind::Link, Kind::Folder}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Album album;
    std::filesystem::create_directories(album.out + "/B");
    const std::string victim = album.dir.write("victim", "keep me");
    const std::string temp = album.out + "/B/" + std::string(kRecordName) + ".part";
    if (kind == Kind::File) {
      album.dir.write("out/B/" + std::string(kRecordName) + ".part", "the user's notes");
    } else if (kind == Kind::Link) {
      ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
    } else {
      std::filesystem::create_directories(temp);
    }
    auto s = album.settings();
    for (bool overwrite : {false, true}) {
      s.overwrite = overwrite;
      Sink sink;
      auto report = export_with(album.analysis, album.release, s, sink);
      ASSERT_TRUE(report) << report.error().message();
    }
    EXPECT_EQ(read_all(victim), "keep me");
    if (kind == Kind::File) {
      EXPECT_EQ(read_all(temp), "the user's notes");
    }
    auto expected = kFlacTree;
    std::erase_if(expected, [](const std::string& p) { return p.ends_with("folder.jpg"); });
    expected.push_back("B/" + std::string(kRecordName) + ".part" + (kind == Kind::Folder ? "/" : ""));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(tree(album.out), expected);

    // A commit killed with B's copy of its record still under the next name is recovered from
    // A's, which knows that copy by its shape and removes it, and nothing else.
    s.overwrite = true;
    ASSERT_EQ(export_killed(album, s,
                            killed_at_nth("rename record", 2)),
              kKilled);
    ASSERT_TRUE(path_exists(album.out + "/A/" + std::string(kRecordName)));
    ASSERT_TRUE(path_exists(album.out + "/B/" + std::string(kRecordName) + ".part-2"));
    Sink sink;
    auto again = export_with(album.analysis, album.release, s, sink);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(tree(album.out), expected);
    if (kind == Kind::File) {
      EXPECT_EQ(read_all(temp), "the user's notes");
    }
  }
}

// Something put at the chosen name between the choice and the creation is named, and kept.
TEST(Recovery, SomethingAppearingAtTheRecordsTemporaryNameIsNamed) {
  Album album;
  CommitSeam seam(CommitSeam::step([&](std::string_view what, const std::string& path) -> std::optional<int> {
    if (what == "create record" && path.find("/A/") != std::string::npos) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fputs("just in time", f);
      std::fclose(f);
    }
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(report);
  const std::string temp = std::filesystem::canonical(album.out + "/A").string() + "/" + std::string(kRecordName) + ".part";
  EXPECT_EQ(report.error().message(), "could not write " + temp + ": " + base::os_error(EEXIST).message());
  EXPECT_EQ(read_all(temp), "just in time");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/" + std::string(kRecordName) + ".part"}));
}

TEST(Recovery, ARecordSpanningAFolderAnotherExportHoldsFailsWithBusy) {
  Album album;
  auto s = album.settings();
  // Dies with the first file of each folder in place.
  killed_across_folders(album, s, "/05 Five.flac");
  s.overwrite = true;
  const auto before = contents(album.out);
  FolderLocks other;
  ASSERT_TRUE(other.lock(album.out + "/B"));
  // An export of side A alone meets the record that spans B as well.
  album.analysis.sides.resize(1);
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<ExportError::Busy>()) << report.error().message();
  EXPECT_EQ(report.error().message(), "another export is writing to " +
                                          std::filesystem::canonical(album.out + "/B").string() +
                                          "; wait until it has finished");
  EXPECT_EQ(contents(album.out), before);
}


// ---- Which way an interrupted commit goes -----------------------------------------------------

// Side A's three tracks once more over an earlier album whose 01 and 03 differ and whose 02 holds
// the new bytes already (the same export again, two tracks edited since).
struct SameBytesAlbum {
  Album album;
  ExportSettings s;
  std::map<std::string, std::string> fresh;
  SameBytesAlbum() {
    album.analysis.sides.resize(1);
    s = album.settings();
    s.overwrite = true;
    Sink sink;
    EXPECT_TRUE(export_with(album.analysis, album.release, s, sink));
    for (const char* n : {"01 One.flac", "02 Two.flac", "03 Three.flac"}) fresh[n] = read_all(album.track("A", n));
    album.dir.write("out/A/01 One.flac", "old one");
    album.dir.write("out/A/03 Three.flac", "old three");
  }
  std::string at(const char* name) const { return read_all(album.track("A", name)); }
};

// The commit died before 03's link; the recovery that rolled it back died after it had put 02
// back and before 01. 02's name then holds the new bytes with its backup gone, as it would past
// the commit's point of no return: the next recovery still rolls back, and 01's earlier file,
// whose only copy is its backup, comes back.
TEST(Recovery, ARecoveryKilledWhileRollingBackGoesOnRollingBack) {
  SameBytesAlbum a;
  ASSERT_EQ(export_killed(a.album, a.s,
                          killed_at("link", "/03 Three.flac")),
            kKilled);
  ASSERT_EQ(export_killed(a.album, a.s,
                          killed_at_nth("restore", 2)),
            kKilled);
  ASSERT_TRUE(a.at("02 Two.flac") == a.fresh["02 Two.flac"]);
  ASSERT_FALSE(path_exists(a.album.out + "/A/.02 Two.flac.old.part"));
  auto again = recovering(a.album, a.s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(a.at("01 One.flac") == "old one") << "the earlier 01 is lost";
  EXPECT_TRUE(a.at("02 Two.flac") == a.fresh["02 Two.flac"]);
  EXPECT_TRUE(a.at("03 Three.flac") == "old three");
  EXPECT_TRUE(hidden_in(a.album.out).empty()) << hidden_in(a.album.out).front();
  for (const auto& n : again.error().notes) EXPECT_EQ(n.find("changed"), std::string::npos) << n;
}

// A new file still at its temporary name proves the commit never reached its end: a backup the
// user removed since does not turn the recovery into a finish that removes the others.
TEST(Recovery, ANewFileStillAtItsTemporaryNameMeansTheCommitIsRolledBack) {
  for (const char* removed : {".01 One.flac.old.part", ".02 Two.flac.old.part"}) {
    SCOPED_TRACE(removed);
    Album album;
    album.analysis.sides.resize(1);
    auto s = over_earlier(album,
                          {{"A/01 One.flac", "old one"}, {"A/02 Two.flac", "old two"}, {"A/03 Three.flac", "old three"}});
    ASSERT_EQ(export_killed(album, s,
                            killed_at("link", "/03 Three.flac")),
              kKilled);
    ASSERT_EQ(::unlink((album.out + "/A/" + removed).c_str()), 0);
    auto again = recovering(album, s);
    ASSERT_FALSE(again);
    // The name whose backup is gone keeps the new file; every other name has its earlier file back.
    const bool one_gone = std::string(removed).starts_with(".01");
    EXPECT_EQ(read_all(album.track("A", "01 One.flac")) == "old one", !one_gone);
    EXPECT_EQ(read_all(album.track("A", "02 Two.flac")) == "old two", one_gone);
    EXPECT_TRUE(read_all(album.track("A", "03 Three.flac")) == "old three");
    EXPECT_TRUE(hidden_in(album.out).empty()) << hidden_in(album.out).front();
    // And the name left with the new file is told.
    const std::string kept = std::filesystem::canonical(album.out).string() + "/A/" + (one_gone ? "01 One.flac" : "02 Two.flac");
    const auto& notes = again.error().notes;
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(kept); }))
        << again.error().message();
  }
}

// One of two folders moved away after the kill: the folder left behind is rolled back, and the
// one moved away, settled later from its own record, is rolled back too rather than finished
// alone.
TEST(Recovery, AFolderMovedAwayNeverLetsTheOtherFinishAlone) {
  Album album;
  killed_across_folders(album, album.settings());
  const std::string elsewhere = album.dir.file("elsewhere");
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::rename((album.out + "/A").c_str(), (elsewhere + "/A").c_str()), 0);
  auto s = album.settings();
  s.overwrite = false;
  Sink sink;
  auto side_b = album.analysis;
  side_b.sides.erase(side_b.sides.begin());
  auto b = export_with(side_b, album.release, s, sink);
  ASSERT_FALSE(b);
  ASSERT_TRUE(b.error().is<ExportError::Exists>()) << b.error().message();
  EXPECT_EQ(read_all(album.out + "/B/04 Four.flac"), "old four");

  auto side_a = album.analysis;
  side_a.sides.resize(1);
  s.out_dir = elsewhere;
  auto a = export_with(side_a, album.release, s, sink);
  ASSERT_FALSE(a);
  ASSERT_TRUE(a.error().is<ExportError::Exists>()) << a.error().message();
  EXPECT_TRUE(read_all(elsewhere + "/A/01 One.flac") == "old one") << "the earlier A/01 is lost";
  EXPECT_EQ(tree(elsewhere), (std::vector<std::string>{"A/", "A/01 One.flac"}));
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"B/", "B/04 Four.flac"}));
}

// ---- A recovery killed part way -----------------------------------------------------------------

// The claims of an export killed while writing stay claimed until their files are gone: a
// recovery killed before it removed them leaves them to the next.
TEST(Recovery, ARecoveryKilledBeforeRemovingClaimedTemporariesLeavesThemClaimed) {
  for (std::size_t dies_at : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(dies_at);
    Album album;
    std::filesystem::create_directories(album.out + "/A");
    const int status = in_child([&] {
      Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string&) {
        if (i == 2) ::_exit(kKilled);
      }));
      Sink sink;
      return export_with(album.analysis, album.release, album.settings(), sink) ? 0 : 1;
    });
    ASSERT_EQ(status, kKilled);
    ASSERT_FALSE(hidden_in(album.out).empty());
    ASSERT_EQ(export_killed(album, album.settings(),
                            killed_at_nth("remove leftover", dies_at)),
              kKilled);
    Sink sink;
    auto report = export_with(album.analysis, album.release, album.settings(), sink);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(hidden_in(album.out).empty()) << hidden_in(album.out).front();
  }
}

// A recovery that settled a record and removed it, then died before its export answered: what it
// kept aside is still said by the next export.
TEST(Recovery, WhatAKilledRecoveryKeptIsSaidByTheNextExport) {
  Album album;
  album.analysis.sides.resize(1);
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}});
  ASSERT_EQ(export_killed(album, s,
                          killed_at("rename", "/02 Two.flac")),
            kKilled);
  const std::string one = album.track("A", "01 One.flac");
  alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
  // The recovering export dies once its first track is written.
  ASSERT_EQ(in_child([&] {
              Hooks hooks(Hooks::after_write([&](std::size_t, const std::string&) { ::_exit(kKilled); }));
              Sink sink;
              return export_with(album.analysis, album.release, s, sink) ? 0 : 1;
            }),
            kKilled);
  ASSERT_FALSE(path_exists(album.out + "/A/" + std::string(kRecordName)));
  Sink sink;
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(again) << again.error().message();
  const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
  const auto& notes = again->notes;
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      canonical + "01 One.flac changed after an interrupted export; the earlier file is kept as " +
                          canonical + ".01 One.flac.old.part"),
            notes.end())
      << ::testing::PrintToString(notes);
  EXPECT_EQ(read_all(album.out + "/A/.01 One.flac.old.part"), "old one");
}

// A commit killed between a track's second name and its replacement; the user then removes or
// renames the track: the name stays as the user left it, and a note names the earlier file.
TEST(Recovery, ANameTheUserEmptiedAfterAKillBetweenLinkAndRenameStaysEmpty) {
  for (bool rename_away : {false, true}) {
    SCOPED_TRACE(rename_away);
    Album album;
    album.analysis.sides.resize(1);
    auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"A/02 Two.flac", "old two"}});
    ASSERT_EQ(export_killed(album, s,
                            killed_at("rename", "/02 Two.flac")),
              kKilled);
    const std::string two = album.track("A", "02 Two.flac");
    if (rename_away) {
      ASSERT_EQ(::rename(two.c_str(), (album.out + "/A/02 Two (kept).flac").c_str()), 0);
    } else {
      ASSERT_EQ(::unlink(two.c_str()), 0);
    }
    auto again = recovering(album, s);
    ASSERT_FALSE(again);
    EXPECT_FALSE(path_exists(two));
    EXPECT_TRUE(read_all(album.track("A", "01 One.flac")) == "old one");
    const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
    EXPECT_TRUE(read_all(album.out + "/A/.02 Two.flac.old.part") == "old two");
    const auto& notes = again.error().notes;
    EXPECT_NE(std::find(notes.begin(), notes.end(),
                        canonical + "02 Two.flac was removed after an interrupted export; the earlier file is kept as " +
                            canonical + ".02 Two.flac.old.part"),
              notes.end())
        << again.error().message();
  }
}

// A first-format record knows a new file by its identity alone, which a file of the user's may
// have been handed since: that file is moved aside under a free hidden name and named, never
// removed.
TEST(Recovery, AFirstFormatRecordMovesAsideAFileItKnowsByIdentityAlone) {
  Album album;
  album.analysis.sides.resize(1);
  const std::string a = album.out + "/A";
  std::filesystem::create_directories(a);
  album.dir.write("out/A/01 One.flac", "the user's track");
  album.dir.write("out/A/.01 One.flac.old.part", "someone's file");
  const std::string canonical = std::filesystem::canonical(a).string();
  // The second entry's new file is nowhere: the record is rolled back.
  put_record(canonical, "platterhand export commit 1\nfolder " + canonical + "\n" +
                            entry_line(canonical, "01 One.flac", id_at(a + "/01 One.flac")) +
                            entry_line(canonical, "02 Two.flac", {0, 0}));
  auto s = album.settings();
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(read_all(a + "/.01 One.flac.old.part"), "someone's file");
  std::string aside;
  for (const auto& h : hidden_in(album.out)) {
    if (read_all(album.out + "/" + h) == "the user's track") aside = h;
  }
  ASSERT_FALSE(aside.empty()) << "the user's file is gone";
  const auto& notes = report->notes;
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
    return n.starts_with(canonical + "/01 One.flac is moved aside as " + canonical + "/" + aside.substr(2));
  })) << ::testing::PrintToString(notes);
}

// ---- Every outcome is told -------------------------------------------------------------------

// A backup that can't be removed at the end of the commit stays, and the report says which and why.
TEST(Recovery, ABackupTheCommitCannotRemoveIsNamedWithWhy) {
  Album album;
  album.analysis.sides.resize(1);
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"A/02 Two.flac", "old two"}});
  CommitSeam seam(CommitSeam::step([](std::string_view what, const std::string& path) -> std::optional<int> {
    if (what == "remove backup" && path.ends_with("/.02 Two.flac.old.part")) return EIO;
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  const std::string canonical = std::filesystem::canonical(album.out).string() + "/A/";
  EXPECT_EQ(report->notes, (std::vector<std::string>{"the earlier file of " + canonical +
                                                     "02 Two.flac could not be removed and is kept as " + canonical +
                                                     ".02 Two.flac.old.part: " + base::os_error(EIO).message()}));
  EXPECT_EQ(hidden_in(album.out), (std::vector<std::string>{"A/.02 Two.flac.old.part"}));
}

// An export into a new folder killed after two tracks, the first then edited in place: the next
// export's report says the interrupted one was rolled back and the edited track kept.
TEST(Recovery, TheRecoverysRollbackAndWhatItKeptAreSaid) {
  Album album;
  album.analysis.sides.resize(1);
  auto s = album.settings();
  ASSERT_EQ(export_killed(album, s,
                          killed_at("rename", "/03 Three.flac")),
            kKilled);
  const std::string one = album.track("A", "01 One.flac");
  alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });
  s.overwrite = true;
  Sink sink;
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(again) << again.error().message();
  const std::string folder = std::filesystem::canonical(album.out).string() + "/A";
  EXPECT_EQ(again->notes,
            (std::vector<std::string>{folder + "/01 One.flac changed after an interrupted export and is kept as it is",
                                      "the interrupted export into " + folder + " was rolled back"}));
}

// ---- Cases pinned ---------------------------------------------------------------------------

// Two record folders that are one folder through a symbolic link are refused like two that are
// one path.
TEST(Recovery, TwoRecordFoldersThatAreOneThroughALinkAreRefused) {
  Album album;
  killed_across_folders(album, album.settings());
  const std::string moved = album.dir.file("moved-b");
  ASSERT_EQ(::rename((album.out + "/B").c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink("A", (album.out + "/B").c_str()), 0);
  const auto before = contents(album.out);
  auto s = album.settings();
  s.overwrite = true;
  auto side_a = album.analysis;
  side_a.sides.resize(1);
  Sink sink;
  auto report = export_with(side_a, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<ExportError::Record>()) << report.error().message();
  EXPECT_NE(report.error().message().find("which would now both be"), std::string::npos) << report.error().message();
  EXPECT_EQ(contents(album.out), before);
}

// A failing export's own rollback goes back, even once every new file is in place: a folder
// sync failing after the last rename leaves every name with its earlier file.
TEST(Recovery, AnExportWhoseLastFolderSyncFailsPutsEveryEarlierFileBack) {
  Album album;
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"B/04 Four.flac", "old four"}});
  std::size_t syncs = 0;
  CommitSeam seam(CommitSeam::step([&](std::string_view what, const std::string&) -> std::optional<int> {
    // Two for the records, then one per folder after the renames: the last fails.
    if (what == "sync folder" && ++syncs == 4) return EIO;
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(syncs, 4u);
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/01 One.flac", "B/", "B/04 Four.flac"}));
  EXPECT_EQ(read_all(album.out + "/A/01 One.flac"), "old one");
  EXPECT_EQ(read_all(album.out + "/B/04 Four.flac"), "old four");
}


// A commit killed while it marked its folders as past its point of no return: A says forward, B
// not yet. With B not found, A can't know whether B will finish or roll back: it is refused and
// nothing is touched. With B back, both finish.
TEST(Recovery, AForwardMarkWithAFolderNotFoundThatMayNotKnowItIsRefused) {
  Album album;
  auto s = over_earlier(album, {{"A/01 One.flac", "old one"}, {"B/04 Four.flac", "old four"}});
  ASSERT_EQ(export_killed(album, s,
                          killed_at_nth("mark record", 2)),
            kKilled);
  const std::string aside = album.dir.file("aside");
  ASSERT_EQ(::rename((album.out + "/B").c_str(), aside.c_str()), 0);
  const auto before = contents(album.out);
  const std::string out = std::filesystem::canonical(album.out).string();
  auto side_a = album.analysis;
  side_a.sides.resize(1);
  Sink sink;
  auto refused = export_with(side_a, album.release, s, sink);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            out + "/A/" + std::string(kRecordName) +
                " is the record of an interrupted export that was being finished, but it also wrote to " + out +
                "/B, which was not found; put that folder back so that both are finished alike");
  EXPECT_EQ(contents(album.out), before);

  ASSERT_EQ(::rename(aside.c_str(), (album.out + "/B").c_str()), 0);
  s.overwrite = false;
  auto again = export_with(side_a, album.release, s, sink);
  ASSERT_FALSE(again);
  ASSERT_TRUE(again.error().is<ExportError::Exists>()) << again.error().message();
  EXPECT_EQ(again.error().notes,
            (std::vector<std::string>{"the interrupted export into " + out + "/A and " + out + "/B was finished"}));
  EXPECT_TRUE(hidden_in(album.out).empty()) << hidden_in(album.out).front();
  EXPECT_NE(read_all(album.out + "/A/01 One.flac"), "old one");
  EXPECT_NE(read_all(album.out + "/B/04 Four.flac"), "old four");
}


// A recovery killed at each of its own steps, going back (the commit died before its last link)
// or forward (it died at its first backup removal), over an album whose 02 held the new bytes
// already: the export after it ends the same way, nothing lost, nothing hidden.
TEST(Recovery, ARecoveryKilledAtAnyOfItsStepsEndsTheWayItWasGoing) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view, const std::string&)> commit_dies;
    bool forward;
  };
  const std::vector<Case> cases{
      {"going back",
       [](std::string_view what, const std::string& path) { return what == "link" && path.ends_with("/03 Three.flac"); },
       false},
      {"going forward", [](std::string_view what, const std::string&) { return what == "remove backup"; }, true},
  };
  for (const Case& c : cases) {
    for (std::size_t k = 1;; ++k) {
      const std::string where = fmt::format("{}, recovery killed before its step {}", c.name, k);
      SCOPED_TRACE(where);
      SameBytesAlbum a;
      ASSERT_EQ(export_killed(a.album, a.s, [&](std::size_t, std::string_view what, const std::string& path) {
        return c.commit_dies(what, path);
      }),
                kKilled);
      auto keep = a.s;
      keep.overwrite = false;
      const int status =
          export_killed(a.album, keep, [&](std::size_t n, std::string_view, const std::string&) { return n == k; });
      auto again = recovering(a.album, a.s);
      ASSERT_FALSE(again);
      for (const char* n : {"01 One.flac", "02 Two.flac", "03 Three.flac"}) {
        const std::string old = std::string(n) == "01 One.flac" ? "old one" : std::string(n) == "03 Three.flac" ? "old three" : a.fresh[n];
        EXPECT_TRUE(a.at(n) == (c.forward ? a.fresh[n] : old)) << n;
      }
      EXPECT_TRUE(hidden_in(a.album.out).empty()) << hidden_in(a.album.out).front();
      for (const auto& n : again.error().notes) EXPECT_EQ(n.find("changed"), std::string::npos) << n;
      if (status != kKilled) break;  // the recovery has fewer steps: it ran to its end
    }
  }
}

// Two kills in a row: the commit killed at each of its steps, a user's change to one track, the
// recovering export killed at each of its own steps, then a last export. The album is side A's
// three tracks over earlier ones whose 02 held the new bytes already. After every sequence the
// album is all earlier or all new but for the track the user changed, which is as the user left
// it; every earlier file the user did not destroy is at its name, replaced by the finished
// commit, or in a hidden file a note names; nothing hidden is unnamed, nothing outside is touched.
enum class Change { Edit, Remove };
struct UserChange {
  const char* track;
  Change change;
};

void two_kills_in_a_row(const UserChange& uc) {
  const std::vector<std::string> names{"01 One.flac", "02 Two.flac", "03 Three.flac"};
  SameBytesAlbum a;
  std::map<std::string, std::string> earlier;
  for (const auto& n : names) earlier[n] = a.at(n.c_str());
  a.album.dir.write("beside.txt", "not the album's");
  const auto outside = [&] {
    auto all = contents(a.album.dir.path());
    std::erase_if(all, [](const auto& item) { return item.first.starts_with("out/") || item.first == "out/"; });
    return all;
  };
  const auto outside_before = outside();
  TempDir said_dir;
  const std::string said = said_dir.file("said");
  auto keep = a.s;
  keep.overwrite = false;

  std::size_t sequences = 0;
  bool commit_ended = false;
  for (std::size_t k = 1; !commit_ended; ++k) {
    for (std::size_t j = 1;; ++j) {
      const std::string where =
          fmt::format("{} {}, commit killed at step {}, recovery at step {}", uc.change == Change::Edit ? "edited" : "removed",
                      uc.track, k, j);
      SCOPED_TRACE(where);
      // The fsync log keeps every synced file's bytes: a long sweep would fork an ever larger process.
      testing_support::clear_synced_files();
      std::filesystem::remove_all(a.album.out);
      std::filesystem::create_directories(a.album.out + "/A");
      for (const auto& n : names) a.album.dir.write("out/A/" + n, earlier[n]);
      const int commit = export_killed(a.album, a.s, [&](std::size_t n, std::string_view, const std::string&) { return n == k; });
      if (commit == 0) {
        commit_ended = true;
        break;
      }
      ASSERT_EQ(commit, kKilled);
      ++sequences;

      // The user's change, and which earlier files are still anywhere but at a temporary name.
      const std::string target = a.album.track("A", uc.track);
      std::string left;
      if (uc.change == Change::Edit) {
        alter_file(target, [](std::string& b) { b.insert(0, "edited "); });
        left = read_all(target);
      } else {
        ASSERT_EQ(::unlink(target.c_str()), 0);
      }
      const auto still_there = [&](const std::string& n) {
        for (const auto& [p, bytes] : contents(a.album.out)) {
          const std::string file = p.substr(2);
          if ((file == n || (file.starts_with("." + n + ".old") && file.ends_with(".part"))) && bytes == earlier[n])
            return true;
        }
        return false;
      };
      std::map<std::string, bool> kept;
      for (const auto& n : names) kept[n] = still_there(n);

      // The recovering export, killed before its step j; what it says when it answers is kept aside.
      std::filesystem::remove(said);
      const int recovery = in_child([&] {
        std::size_t n = 0;
        CommitSeam seam(CommitSeam::step([&](std::string_view, const std::string&) -> std::optional<int> {
          if (++n == j) ::_exit(kKilled);
          return std::nullopt;
        }));
        Sink sink;
        auto r = export_with(a.album.analysis, a.album.release, keep, sink);
        std::string text;
        for (const auto& n : r ? r->notes : r.error().notes) text += n + '\0';
        std::FILE* f = std::fopen(said.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return r ? 0 : r.error().is<ExportError::Exists>() ? 2 : 1;
      });
      ASSERT_TRUE(recovery == kKilled || recovery == 2) << recovery;
      std::vector<std::string> notes;
      if (recovery != kKilled) {
        const std::string text = read_all(said);
        for (std::size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
          notes.push_back(text.substr(at, end - at));
      }
      auto last = recovering(a.album, a.s);
      ASSERT_FALSE(last);
      notes.insert(notes.end(), last.error().notes.begin(), last.error().notes.end());
      const std::string said_all = ::testing::PrintToString(notes);

      // All earlier or all new, but for the user's track, which is as the user left it.
      std::set<std::string> ways;
      for (const auto& n : names) {
        const std::string path = a.album.track("A", n);
        if (n == uc.track) {
          if (uc.change == Change::Edit) {
            EXPECT_TRUE(path_exists(path) && read_all(path) == left) << n << " is not as the user left it";
          } else {
            EXPECT_FALSE(path_exists(path)) << n << " the user removed is back";
          }
          continue;
        }
        ASSERT_TRUE(path_exists(path)) << n;
        const std::string now = read_all(path);
        const bool is_new = now == a.fresh[n];
        const bool is_old = now == earlier[n];
        EXPECT_TRUE(is_new || is_old) << n << " holds neither file whole";
        if (is_new != is_old) ways.insert(is_new ? "new" : "old");
      }
      EXPECT_LE(ways.size(), 1u) << "the album is mixed";
      const bool finished = ways.count("new") > 0;
      // No earlier file lost without a note naming where it is kept.
      const std::string canonical = std::filesystem::canonical(a.album.out).string() + "/";
      for (const auto& n : names) {
        if (!kept[n] || (finished && n != uc.track)) continue;
        const std::string path = a.album.track("A", n);
        if (path_exists(path) && read_all(path) == earlier[n]) continue;
        bool named = false;
        for (const auto& h : hidden_in(a.album.out)) {
          if (read_all(a.album.out + "/" + h) != earlier[n]) continue;
          named = named || std::any_of(notes.begin(), notes.end(),
                                       [&](const std::string& note) { return note.ends_with(canonical + h); });
        }
        EXPECT_TRUE(named) << "the earlier " << n << " is lost: " << said_all;
      }
      // Nothing hidden unnamed, nothing outside touched.
      for (const auto& h : hidden_in(a.album.out)) {
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& note) {
          return note.find(canonical + h) != std::string::npos;
        })) << h << " is named by no note: " << said_all;
      }
      EXPECT_EQ(outside(), outside_before);
      if (recovery != kKilled) break;  // the recovery has fewer steps: it ran to its end
    }
  }
  // Every step of the commit and of each recovery was a place to die.
  EXPECT_GT(sequences, 100u);
}

// The track whose bytes did not change, edited in place; a track that changed, removed. (Each
// sweep is some 170 sequences of three exports, each commit step crossed with each recovery step.)
TEST(Recovery, TwoKillsInARowAroundAnEditOfTheTrackWithUnchangedBytes) { two_kills_in_a_row({"02 Two.flac", Change::Edit}); }
TEST(Recovery, TwoKillsInARowAroundARemovalOfAChangedTrack) { two_kills_in_a_row({"03 Three.flac", Change::Remove}); }

}  // namespace
}  // namespace core::export_
