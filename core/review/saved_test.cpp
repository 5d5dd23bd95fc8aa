/*
 * Tests the saved-cuts file end to end: the exact pretty JSON that to_json writes and parse reads
 * back; save's write under a temporary name, sync and rename, with cleanup when it fails; load's
 * refusals of missing, irregular, oversized and malformed files; the recording fingerprint and the
 * check_recordings and release_for built on it; the older-name move in path_for; and the numbering
 * and pruning of backups in set_aside. Each test works in its own TempDir. Many fix modification
 * times with set_mtime, because fingerprints and backup pruning both compare them. The sample
 * record and the golden text are a pair, and every round-trip and strict-reading case starts from
 * them.
 */
#include "core/review/saved.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/hash.h"
#include "testing/fsync_log.h"
#include "testing/temp_dir.h"

namespace core::saved {
namespace {

using review::CutState;
using review::SideState;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::read_all;
using testing_support::TempDir;

// The record behind golden: the path holds a quote and a backslash, and side "B\t" holds a tab, so
// escaping is tested. modified_ns exceeds 2^53, so a value passed through a double would not come
// back exact.
SavedCuts sample() {
  SavedCuts s;
  s.release_id = 249504;
  s.recordings.push_back(
      Recording{"/music/a \"b\"\\c.wav", 1000, 1700000000123456789, "0123456789abcdef"});
  s.sides.push_back(SideState{"A", 0, 441, 4410000,
                              {CutState{44100, 1.0, false, true}, CutState{88200, 0.25, true, false}},
                              3, true, false, true});
  s.sides.push_back(SideState{"B\t", 0, 0, 10, {}, 1, false, true, false});
  return s;
}

// The exact bytes to_json must give for sample(): two-space indent, an empty array as [],
// confidence 1.0 keeping its decimal point, and no final line break after the closing brace.
constexpr std::string_view golden = R"({
  "version": 1,
  "release_id": 249504,
  "recordings": [
    {
      "path": "/music/a \"b\"\\c.wav",
      "size": 1000,
      "modified_ns": 1700000000123456789,
      "hash": "0123456789abcdef"
    }
  ],
  "sides": [
    {
      "name": "A",
      "file_index": 0,
      "start": 441,
      "end": 4410000,
      "cuts": [
        {
          "frame": 44100,
          "confidence": 1.0,
          "flagged": false,
          "edited": true
        },
        {
          "frame": 88200,
          "confidence": 0.25,
          "flagged": true,
          "edited": false
        }
      ],
      "track_count": 3,
      "mapping_flagged": true,
      "start_flagged": false,
      "end_flagged": true
    },
    {
      "name": "B\t",
      "file_index": 0,
      "start": 0,
      "end": 10,
      "cuts": [],
      "track_count": 1,
      "mapping_flagged": false,
      "start_flagged": true,
      "end_flagged": false
    }
  ]
})";

// Sets both the access and the modification time. ASSERT_EQ only returns from this helper, so a
// failure here marks the test failed but the caller goes on.
void set_mtime(const std::string& path, std::int64_t secs, long nsecs) {
  timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Sorted so that tests can compare the folder's names as one vector, whatever order the directory
// lists them in.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SavedFile, WritesThePrettyLayout) {
  auto text = sample().to_json();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
  // An independent reading of the same text gives the record back.
  auto back = SavedCuts::parse(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());
  // Another library reads it and, pretty-printing with the same indent, writes the same bytes.
  EXPECT_EQ(nlohmann::ordered_json::parse(*text).dump(2), *text);

  SavedCuts empty;
  // A default record still writes every field, with empty lists as [].
  EXPECT_EQ(*empty.to_json(),
            "{\n  \"version\": 1,\n  \"release_id\": 0,\n  \"recordings\": [],\n  \"sides\": []\n}");
}

TEST(SavedFile, CutsGoToThePageCompact) {
  EXPECT_EQ(cut_json(CutState{44100, 1.0, false, true}),
            R"({"frame":44100,"confidence":1.0,"flagged":false,"edited":true})");
  // 0.125 is exact in binary, so the expected text does not depend on how doubles are rounded.
  EXPECT_EQ(cut_json(CutState{7, 0.125, true, false}),
            R"({"frame":7,"confidence":0.125,"flagged":true,"edited":false})");
}

TEST(SavedFile, SavesAndLoadsWideModificationTimes) {
  TempDir dir;
  SavedCuts s = sample();
  // 2^70 does not fit in 64 bits; the text below is its full decimal value, so the writer must
  // print the whole u128.
  s.recordings[0].modified_ns = u128{1} << 70;
  std::string target = dir.file("a.wav.platterhand.json");
  ASSERT_TRUE(s.save(target));
  EXPECT_THAT(read_all(target), HasSubstr("\"modified_ns\": 1180591620717411303424,"));
  auto back = SavedCuts::load(target);
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(*back);
  EXPECT_EQ(**back, s);

  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside the target after a successful save.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"a.wav.platterhand.json"});
}

TEST(SavedFile, MissingFileLoadsAsNothing) {
  TempDir dir;
  auto r = SavedCuts::load(dir.file("none.json"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(SavedFile, TheNewTextReachesTheDeviceBeforeItReplacesTheOld) {
  TempDir dir;
  std::string target = dir.write("a.wav.platterhand.json", "old");
  // Empties the log kept by testing/fsync_log, so only this save's syncs are counted below.
  testing_support::clear_synced_files();
  ASSERT_TRUE(sample().save(target));
  const std::string text = read_all(target);
  const auto synced_files = testing_support::synced_files();
  ASSERT_EQ(synced_files.size(), 1u) << "the saved cuts were not forced to the device";
  // Forced while still under its temporary name, holding the whole new text.
  EXPECT_EQ(std::filesystem::path(synced_files[0].path).parent_path(),
            std::filesystem::canonical(dir.path()));
  // The synced path is in the same folder but is not the target, so the data were forced under the
  // temporary name before the rename.
  EXPECT_NE(synced_files[0].path, std::filesystem::canonical(target).string());
  EXPECT_EQ(synced_files[0].bytes, text);
}

TEST(SavedFile, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  std::string target = dir.write("a.wav.platterhand.json", "old");
  SavedCuts s = sample();
  // 0xff never occurs in UTF-8, so save must fail before it writes anything.
  s.recordings[0].path = "/music/\xff.wav";
  auto r = s.save(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_all(target), "old");

  auto missing_folder = sample().save(dir.file("gone/x.json"));
  ASSERT_FALSE(missing_folder);
  // The OS error is shown as its text plus the errno number.
  EXPECT_EQ(missing_folder.error().message(), "No such file or directory (os error 2)");
  // The failed save into a missing folder made no file in the folder that does exist.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"a.wav.platterhand.json"});

  // The rename fails over a folder: the temporary file goes too.
  std::filesystem::create_directory(dir.file("taken"));
  std::filesystem::create_directory(dir.file("taken/sub"));
  ASSERT_FALSE(sample().save(dir.file("taken")));
  EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"a.wav.platterhand.json", "taken"}));
}

// Replaces only the first match. A pattern that is not found fails the test, so an out-of-date
// pattern cannot quietly test the unchanged golden text.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(SavedFile, ReadsStrictly) {
  const std::string good(golden);
  struct Case {
    std::string text;
    // Only a prefix is compared, because the reader adds a position after it (for example, the
    // column).
    std::string error;  // the start of the reader's text
  };
  // The version-2 case with "sides" renamed fails on the missing field, not on the version: the
  // reading must succeed before the version is tested. 4294967296 is 2^32, one above the largest
  // u32. 1e3 is refused as a float although its value is whole. An empty text and an array in
  // place of the object are both refused.
  const Case cases[] = {
      {replace(good, "\"release_id\": 249504,", "\"release_id\": 249504,\n  \"release_id\": 1,"),
       "duplicate field `release_id` at line 4 column"},
      {replace(good, "\"size\": 1000", "\"size\": -1"), "invalid value: integer `-1`, expected u64 at line 7"},
      {replace(good, "\"size\": 1000", "\"size\": 1.0"), "invalid type: floating point `1.0`, expected u64 at line 7"},
      {replace(good, "\"size\": 1000", "\"size\": 1e3"), "invalid type: floating point `1000.0`, expected u64 at line 7"},
      {good + "x", "trailing characters at line 49 column 2"},
      {replace(good, "\"mapping_flagged\": true,\n", ""), "missing field `mapping_flagged` at line 35 column 5"},
      {replace(good, "\"version\": 1", "\"version\": 2"), "unknown version 2"},
      {replace(replace(good, "\"version\": 1", "\"version\": 2"), "\"sides\"", "\"ides\""),
       "missing field `sides` at line 49 column 1"},
      {replace(good, "\"hash\": \"0123456789abcdef\"", "\"hash\": 5"), "invalid type: integer `5`, expected a string"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1, 249504, [], []]", "invalid type: sequence, expected struct SavedCuts at line 1"},
      {replace(good, "\"version\": 1", "\"version\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32 at line 2"},
      {replace(good, "\"modified_ns\": 1700000000123456789",
               "\"modified_ns\": 340282366920938463463374607431768211456"),
       "number out of range at line 8"},
      {replace(good, "\"modified_ns\": 1700000000123456789", "\"modified_ns\": -1"),
       "number out of range at line 8"},
      {replace(good, "\"file_index\": 0", "\"file_index\": -1"),
       "invalid value: integer `-1`, expected usize at line 15"},
      {replace(good, "\"confidence\": 1.0", "\"confidence\": null"),
       "invalid type: null, expected f64 at line 21"},
      {replace(good, "\"flagged\": false", "\"flagged\": 0"),
       "invalid type: integer `0`, expected a boolean at line 22"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Every case overwrites the same x.json, so each load sees only that case's text.
    std::string path = dir.write("x.json", c.text);
    auto r = SavedCuts::load(path);
    ASSERT_FALSE(r) << c.error;
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
}

TEST(SavedFile, ReadsLeniently) {
  std::string text(golden);
  // Removing both flags of side B shows that missing start_flagged and end_flagged are read as
  // false. mapping_flagged is not optional, as ReadsStrictly shows.
  text = replace(text, "      \"start_flagged\": true,\n      \"end_flagged\": false\n", "");
  // Drops the comma that is now dangling before the closing brace, so the text stays valid JSON.
  text = replace(text, "      \"mapping_flagged\": false,\n", "      \"mapping_flagged\": false\n");
  // Unknown keys are skipped, even a repeated unknown key, whereas a repeated known key such as
  // release_id is refused.
  text = replace(text, "\"version\": 1,", "\"version\": 1, \"extra\": {\"a\": [1, {\"b\": null}]}, \"extra\": 2,");
  text = replace(text, "\"frame\": 44100,", "\"frame\": 44100, \"note\": \"x\",");
  text = replace(text, "\"confidence\": 0.25", "\"confidence\": 1");
  // Whitespace after the object is allowed, although any other trailing character is refused.
  auto r = SavedCuts::parse(text + " \n\t");
  ASSERT_TRUE(r) << r.error();
  SavedCuts expected = sample();
  expected.sides[1].start_flagged = false;
  expected.sides[0].cuts[1].confidence = 1.0;  // any number is a confidence
  EXPECT_EQ(*r, expected);
}

TEST(SavedFile, LoadPassesOnOtherReadErrors) {
  TempDir dir;
  dir.write("file.json", "{}");
  // A path through a regular file fails with ENOTDIR. load passes this on as an error instead of
  // treating it as a missing file.
  auto r = SavedCuts::load(dir.file("file.json") + "/inner.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// What is not a regular file is refused at once: a FIFO in its place would hold the reader for
// ever.
TEST(SavedFile, AnythingButARegularFileIsRefusedAtOnce) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("folder.json"));
  const std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A folder and a FIFO give the same message, which names the path.
  for (const std::string& path : {dir.file("folder.json"), fifo}) {
    auto r = SavedCuts::load(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), path + " is not a regular file");
  }
  auto print = fingerprint(fifo);
  ASSERT_FALSE(print);
  // fingerprint's text does not name the path, unlike load's.
  EXPECT_EQ(print.error().message(), "not a regular file");
}

// A real file is a few KB; a huge one in its place is refused by its size, at once, before any
// of it is read (a 2 GiB file took the window's thread 94 s and 2 GB of memory).
TEST(SavedFile, AFileOverTheCapIsRefusedUnread) {
  TempDir dir;
  for (std::uint64_t size : {max_saved_bytes + 1, std::uint64_t{2} << 30}) {
    // A sparse file has the full size without taking disk space, so even 2 GiB is cheap to create.
    const std::string path = dir.sparse("huge.json", size);
    const std::uint64_t before = testing_support::bytes_read_by_this_thread();
    auto r = SavedCuts::load(path);
    // Fewer than one page read proves that the size was checked before any content was read.
    EXPECT_LT(testing_support::bytes_read_by_this_thread() - before, 4096u) << size;
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error(), path + " is larger than 4194304 bytes");
  }
  // At the cap the file is read as ever (and then fails as the JSON it is not).
  auto at_cap = SavedCuts::load(dir.sparse("full.json", max_saved_bytes));
  ASSERT_FALSE(at_cap);
  EXPECT_THAT(at_cap.error(), HasSubstr("line 1"));
}

TEST(SavedFingerprint, HashesTheFirstAndLastMebibyte) {
  TempDir dir;
  auto empty = fingerprint(dir.write("empty.wav", ""));
  ASSERT_TRUE(empty);
  // An empty file hashes no bytes, so this is FNV-1a's 64-bit starting value.
  EXPECT_EQ(empty->hash, "cbf29ce484222325");
  EXPECT_EQ(empty->size, 0u);

  std::string small(1000, '\0');
  for (std::size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i * 7);
  auto one = fingerprint(dir.write("small.wav", small));
  ASSERT_TRUE(one);
  // For a 1000-byte file the first MiB and the last MiB are both the whole file, so the hash runs
  // over its bytes twice.
  EXPECT_EQ(one->hash, base::hex16(base::fnv1a64(small + small)));
  EXPECT_EQ(one->size, 1000u);
  EXPECT_EQ(one->path, std::filesystem::canonical(dir.file("small.wav")).string());

  // Exactly 2 MiB: the first and last MiB together are the whole file once, with no overlap.
  std::string two(2 << 20, '\0');
  for (std::size_t i = 0; i < two.size(); i += 4099) two[i] = static_cast<char>(i);
  auto halves = fingerprint(dir.write("two.wav", two));
  ASSERT_TRUE(halves);
  EXPECT_EQ(halves->hash, base::hex16(base::fnv1a64(two)));

  // Between one and two mebibytes the middle counts twice.
  const std::string mid = two.substr(0, (3 << 20) / 2);
  auto over = fingerprint(dir.write("mid.wav", mid));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->hash,
            base::hex16(base::fnv1a64(mid.substr(0, 1 << 20) + mid.substr(mid.size() - (1 << 20)))));

  std::string path = dir.file("small.wav");
  set_mtime(path, 12, 345);
  // 12 s and 345 ns give 12 * 10^9 + 345 = 12,000,000,345 ns.
  EXPECT_EQ(fingerprint(path)->modified_ns, u128{12'000'000'345});
  set_mtime(path, -5, 0);
  // A time before 1970 is stored as 0.
  EXPECT_EQ(fingerprint(path)->modified_ns, u128{0});

  auto missing = fingerprint(dir.file("gone.wav"));
  ASSERT_FALSE(missing);
  // A missing file gives an error for which not_found() is true, so callers can tell it from other
  // I/O errors.
  EXPECT_TRUE(missing.error().not_found());
}

class SavedRecordings : public testing::Test {
 protected:
  void SetUp() override {
    // b is 3 MiB of 'm': its middle MiB [1 MiB, 2 MiB) lies outside both hashed ends, and the
    // letter lets a test restore edited bytes.
    std::string big(3 << 20, 'm');
    a = dir.write("a.wav", "first recording");
    b = dir.write("b.wav", big);
    // Fixed times with different nanoseconds, so copies and edited files can be given back exactly
    // the saved times.
    set_mtime(a, 1'600'000'000, 5);
    set_mtime(b, 1'600'000'000, 7);
    // No sides are needed: these tests look only at the recordings' fingerprints.
    auto made = SavedCuts::create(42, {a, b}, {});
    ASSERT_TRUE(made);
    saved = *made;
  }
  TempDir dir;
  std::string a, b;
  SavedCuts saved;
};

TEST_F(SavedRecordings, PassWhenUnchangedOrMoved) {
  EXPECT_TRUE(saved.check_recordings({a, b}));
  TempDir other;
  std::filesystem::copy_file(a, other.file("a.wav"));
  std::filesystem::copy_file(b, other.file("b.wav"));
  set_mtime(other.file("a.wav"), 1'600'000'000, 5);
  set_mtime(other.file("b.wav"), 1'600'000'000, 7);
  // Copies with the same names, sizes, times and content in another folder pass, so the folder
  // does not take part in the match.
  EXPECT_TRUE(saved.check_recordings({other.file("a.wav"), other.file("b.wav")}));

  // Only the first and last mebibyte count.
  int fd = ::open(b.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // Offset 1.5 MiB lies in b's unhashed middle. The time is reset because writing changes it; the
  // check then passes despite the edit.
  ASSERT_EQ(::pwrite(fd, "XYZ", 3, 1536 * 1024), 3);
  ::close(fd);
  set_mtime(b, 1'600'000'000, 7);
  EXPECT_TRUE(saved.check_recordings({a, b}));
}

TEST_F(SavedRecordings, SayWhyTheyDoNotFit) {
  auto why = [&](std::vector<std::string> paths) {
    auto r = saved.check_recordings(paths);
    return r ? std::string("fits") : r.error();
  };
  // Three paths against two recordings fails on the count alone.
  EXPECT_EQ(why({a, b, a}), "they were made for other recordings");
  EXPECT_EQ(why({dir.file("gone.wav")}), "they were made for other recordings");  // nothing read
  std::string renamed = dir.file("c.wav");
  std::filesystem::copy_file(b, renamed);
  set_mtime(renamed, 1'600'000'000, 7);
  // A copy under another name fails although its size, time and content match, so the file names
  // must match.
  EXPECT_EQ(why({a, renamed}), "they were made for other recordings");
  // Edited in its first or last mebibyte, with its size and time kept.
  for (off_t at : {off_t{10}, off_t{(3 << 20) - 10}}) {
    int fd = ::open(b.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "XYZ", 3, at), 3);
    set_mtime(b, 1'600'000'000, 7);
    EXPECT_EQ(why({a, b}), "b.wav has changed since they were saved") << at;
    // Writing 'm' back restores the original bytes, so the fingerprint matches again and the check
    // passes.
    ASSERT_EQ(::pwrite(fd, "mmm", 3, at), 3);
    ::close(fd);
    set_mtime(b, 1'600'000'000, 7);
    EXPECT_EQ(why({a, b}), "fits") << at;
  }
  // One second later with the same content is already a change.
  set_mtime(b, 1'600'000'001, 7);
  EXPECT_EQ(why({a, b}), "b.wav has changed since they were saved");
  std::filesystem::remove(b);
  // A read failure is prefixed with the file's base name, not its full path.
  EXPECT_EQ(why({a, b}), "b.wav: No such file or directory (os error 2)");
}

TEST_F(SavedRecordings, RememberTheirRelease) {
  // No saved file exists yet beside a, so there is no release.
  EXPECT_EQ(release_for({a, b}), std::nullopt);  // nothing saved yet
  ASSERT_TRUE(saved.save(path_for(a)));
  // Saved beside the first recording, the record is found and its fingerprints still fit a and b,
  // so its release is returned.
  EXPECT_EQ(release_for({a, b}), 42u);
  EXPECT_EQ(release_for({}), std::nullopt);
  set_mtime(a, 1'600'000'001, 5);
  // Changing a's time makes check_recordings fail, so the release is no longer offered.
  EXPECT_EQ(release_for({a, b}), std::nullopt);
}

TEST(SavedPlace, MovesAnOlderFileIntoPlace) {
  TempDir dir;
  std::string older = dir.write("a.wav.platterwork.json", "older");
  EXPECT_EQ(path_for(dir.file("a.wav")), dir.file("a.wav.platterhand.json"));
  EXPECT_EQ(read_all(dir.file("a.wav.platterhand.json")), "older");
  EXPECT_FALSE(std::filesystem::exists(older));

  dir.write("b.wav.platterwork.json", "older");
  dir.write("b.wav.platterhand.json", "newer");
  // When both names exist, neither file is touched and the newer name is returned.
  EXPECT_EQ(path_for(dir.file("b.wav")), dir.file("b.wav.platterhand.json"));
  EXPECT_EQ(read_all(dir.file("b.wav.platterwork.json")), "older");
  EXPECT_EQ(read_all(dir.file("b.wav.platterhand.json")), "newer");

  // A relative path gets only the suffix; the path is not made absolute.
  EXPECT_EQ(path_for("side-a.wav"), "side-a.wav.platterhand.json");

  // Only a regular file moves, also behind a link; a link already at the new name stays.
  std::filesystem::create_directory(dir.file("c.wav.platterwork.json"));
  // A folder at the older name is not moved, and the new name is returned anyway.
  EXPECT_EQ(path_for(dir.file("c.wav")), dir.file("c.wav.platterhand.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("c.wav.platterwork.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("c.wav.platterhand.json")));

  std::filesystem::create_symlink(dir.write("real.json", "linked"), dir.file("d.wav.platterwork.json"));
  EXPECT_EQ(path_for(dir.file("d.wav")), dir.file("d.wav.platterhand.json"));
  // A link to a regular file counts: its text is then read under the new name.
  EXPECT_EQ(read_all(dir.file("d.wav.platterhand.json")), "linked");

  dir.write("e.wav.platterwork.json", "older");
  std::filesystem::create_symlink(dir.file("nowhere"), dir.file("e.wav.platterhand.json"));
  // A dangling link at the new name counts as taken, so the older file stays where it is.
  EXPECT_EQ(path_for(dir.file("e.wav")), dir.file("e.wav.platterhand.json"));
  EXPECT_EQ(read_all(dir.file("e.wav.platterwork.json")), "older");
}

TEST(SavedSetAside, NeverReplacesAnEarlierBackup) {
  TempDir dir;
  std::string path = dir.file("a.wav.platterhand.json");
  // With no file to move, set_aside returns an empty result and creates nothing.
  auto none = set_aside(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(files_in(dir.path()).empty());

  // Each round writes a new file and sets it aside. The first free name is taken in turn, and
  // earlier backups are never overwritten.
  for (std::string expected : {".bak", ".1.bak", ".2.bak"}) {
    dir.write("a.wav.platterhand.json", "work" + expected);
    auto moved = set_aside(path);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(*moved);
    EXPECT_EQ(**moved, path + expected);
  }
  EXPECT_EQ(read_all(path + ".bak"), "work.bak");
  EXPECT_EQ(read_all(path + ".1.bak"), "work.1.bak");
  EXPECT_EQ(read_all(path + ".2.bak"), "work.2.bak");
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The saved cuts of a.wav made for release `id`, as the program writes them.
std::string saved_text(std::uint64_t id, const std::string& recording = "/music/a.wav") {
  // Built through to_json, so the text is exactly what save would write.
  SavedCuts s = sample();
  s.release_id = id;
  s.recordings[0].path = recording;
  return s.to_json().value();
}

// Cuts set aside again and again (a fresh start asked for each time) leave a bounded few backups:
// the one just made and the newest others by when their cuts were saved. Only files that are
// positively this program's backups of that recording's cuts are ever removed; whatever else
// lies at a backup's name (the user's own file, a link, another recording's cuts, a folder, a
// file it cannot read as saved cuts) is left alone and not counted.
TEST(SavedSetAside, KeepsTheNewestFewOfItsOwnBackups) {
  TempDir dir;
  const std::string path = dir.file("a.wav.platterhand.json");
  const std::string elsewhere = dir.write("elsewhere.json", saved_text(7));
  const std::map<std::string, std::string> foreign = {
      {"a.wav.platterhand.json.bak", "the user's notes"},
      {"a.wav.platterhand.json.2.bak", saved_text(8, "/music/b.wav")},
      {"a.wav.platterhand.json.04.bak", saved_text(9)},
      {"a.wav.platterhand.json.x.bak", saved_text(10)},
      {"b.wav.platterhand.json.1.bak", saved_text(11)},
  };
  // Each foreign file gets a time of 1 s, older than every real backup, so it would be the first
  // removed if it were wrongly counted as a backup.
  for (const auto& [name, text] : foreign) set_mtime(dir.write(name, text), 1, 0);
  std::filesystem::create_symlink(elsewhere, dir.file("a.wav.platterhand.json.1.bak"));
  // With .bak, .1.bak, .2.bak and .3.bak all taken by foreign entries, this recording's own
  // backups must take later numbers.
  std::filesystem::create_directory(dir.file("a.wav.platterhand.json.3.bak"));

  // Set aside in turn: ids 1 to 9, saved at times 100 to 900, except that 4 is not readable as
  // saved cuts and 9, the last set aside, holds the oldest cuts of all.
  std::vector<std::string> made;
  for (std::uint64_t id = 1; id <= 9; ++id) {
    dir.write("a.wav.platterhand.json", id == 4 ? "{not json" : saved_text(id));
    // Saved times 100 s to 800 s, with 9 at 50 s. The expected kept set shows that these times,
    // not the order of setting aside, rank the older backups.
    set_mtime(path, id == 9 ? 50 : static_cast<std::int64_t>(id) * 100, 0);
    auto moved = set_aside(path);
    ASSERT_TRUE(moved && *moved) << id;
    made.push_back(**moved);
  }
  // Kept: 9 (just made), the four newest others (8, 7, 6, 5), and 4, which is not known to be ours.
  std::set<std::uint64_t> kept;
  for (const auto& name : files_in(dir.path())) {
    // Only names in the backup pattern that are not among the foreign files are this test's own
    // backups.
    if (foreign.count(name) || !name.starts_with("a.wav.platterhand.json.") || !name.ends_with(".bak")) continue;
    const std::string file = dir.file(name);
    if (std::filesystem::is_symlink(file) || std::filesystem::is_directory(file)) continue;
    const std::string text = read_all(file);
    // Backup 4 is found by its text, because it cannot be parsed to read its release id.
    if (text == "{not json") {
      kept.insert(4);
      continue;
    }
    auto parsed = SavedCuts::parse(text);
    ASSERT_TRUE(parsed) << name;
    kept.insert(parsed->release_id);
  }
  // 1, 2 and 3 are gone: with 9 and the four newest, 8 to 5, the kept backups reach kept_backups,
  // which is 5. Backup 4 is not counted toward them.
  EXPECT_EQ(kept, (std::set<std::uint64_t>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(SavedCuts::parse(read_all(made.back())).value().release_id, 9u);
  for (const auto& [name, text] : foreign) EXPECT_EQ(read_all(dir.file(name)), text) << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("a.wav.platterhand.json.1.bak")));
  EXPECT_EQ(read_all(elsewhere), saved_text(7));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a.wav.platterhand.json.3.bak")));

  // Cuts saved within one moment, as a script's fresh starts are: still a bounded few, the last
  // one set aside among them.
  TempDir quick;
  const std::string quick_path = quick.file("a.wav.platterhand.json");
  std::string last;
  // Twelve set-asides with no times set, so the saved times are at most a moment apart and cannot
  // order the backups clearly.
  for (std::uint64_t id = 1; id <= 12; ++id) {
    quick.write("a.wav.platterhand.json", saved_text(id));
    last = set_aside(quick_path).value().value();
  }
  // Every main file was moved away, so the folder holds only the five kept backups.
  EXPECT_EQ(files_in(quick.path()).size(), kept_backups);
  EXPECT_EQ(SavedCuts::parse(read_all(last)).value().release_id, 12u);
}

}  // namespace
}  // namespace core::saved
