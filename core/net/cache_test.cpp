/*
 * Tests DiskCache: how keys become file names, write and read round trips into a missing folder,
 * misses for entries that are not regular files, the exact freshness boundary, zero lifetime and
 * future modification times, which files a purge deletes, returned write errors, and concurrent
 * writers of one key. Ages are measured from a FakeClock against modification times pinned with
 * utimensat. Only the concurrency test uses the real clock, so its freshly written files count as
 * fresh.
 */
#include "core/net/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace core::cache {
namespace {

using namespace std::chrono_literals;
using testing_support::FakeClock;
using testing_support::TempDir;

constexpr auto kSixHours = std::chrono::nanoseconds(6h);

// A fixed modification time, well inside the range of every clock.
const std::chrono::system_clock::time_point kMtime{std::chrono::seconds(1'700'000'000) +
                                                   std::chrono::nanoseconds(123'456'789)};

// Splits nanoseconds into seconds and a remainder and sets both access and modification time.
// kMtime gives tv_sec 1700000000 and tv_nsec 123456789, which exercises the nanosecond part of the
// age.
void set_mtime(const std::string& path, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Sorted, so comparisons do not depend on the order the directory lists entries in.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiskCache, EntryNamesReplaceEachOddCharacterOnce) {
  FakeClock clock;
  DiskCache cache("/c", kSixHours, clock);
  EXPECT_EQ(cache.path_for("discogs/releases/249504", "json"), "/c/discogs_releases_249504.json");
  // Each unkept code point becomes one "_", the two-byte é included: a, _, b, _, _, _, c.
  EXPECT_EQ(cache.path_for("a b/\xC3\xA9.c", "json"), "/c/a_b___c.json");
  EXPECT_EQ(cache.path_for("q=\"x\"'y'", "bin"), "/c/q__x__y_.bin");
  // Distinct keys can map to the same entry file.
  EXPECT_EQ(cache.path_for("a/b", "json"), cache.path_for("a.b", "json"));

  auto t1 = cache.temp_path_for("discogs/releases/1", "json");
  auto t2 = cache.temp_path_for("discogs/releases/1", "json");
  EXPECT_NE(t1, t2);
  for (const auto& t : {t1, t2}) {
    // Temporary names keep the entry's prefix and end in ".json.tmp", so purge_expired still
    // matches a leftover one.
    EXPECT_TRUE(t.starts_with("/c/discogs_releases_1.")) << t;
    EXPECT_TRUE(t.ends_with(".json.tmp")) << t;
  }
}

TEST(DiskCache, WriteThenReadInAMissingFolder) {
  TempDir tmp;
  FakeClock clock;
  DiskCache cache(tmp.file("a/b/cache"), kSixHours, clock);
  // A missing folder is a plain miss, and purging it does nothing.
  EXPECT_EQ(cache.read("discogs/releases/1", "json"), std::nullopt);
  cache.purge_expired();

  // Written files get the real modification time; setting the fake clock to real now keeps their
  // age near zero.
  clock.set_system_now(std::chrono::system_clock::now());
  ASSERT_TRUE(cache.write("discogs/releases/1", "json", "{\"id\":1}"));
  EXPECT_EQ(cache.read("discogs/releases/1", "json"), "{\"id\":1}");
  ASSERT_TRUE(cache.write("discogs/releases/1", "json", "{}"));
  EXPECT_EQ(cache.read("discogs/releases/1", "json"), "{}");
  EXPECT_EQ(cache.read("discogs/releases/1", "bin"), std::nullopt);
  // Only the entry is left: no temporary file survives a write.
  EXPECT_EQ(names_in(cache.dir()), std::vector<std::string>{"discogs_releases_1.json"});
}

TEST(DiskCache, AnEntryThatIsNotARegularFileIsAMiss) {
  TempDir tmp;
  FakeClock clock;
  // One minute ahead keeps the entries fresh by age, so only their file type can make these reads
  // miss.
  clock.set_system_now(std::chrono::system_clock::now() + 1min);
  DiskCache cache(tmp.path(), kSixHours, clock);
  // Fresh by their age, but a FIFO (which would hold the reader until a writer came) and a
  // link to an endless device are misses, at once.
  ASSERT_EQ(::mkfifo(cache.path_for("discogs/releases/1", "json").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", cache.path_for("discogs/image", "bin").c_str()), 0);
  EXPECT_EQ(cache.read("discogs/releases/1", "json"), std::nullopt);
  EXPECT_EQ(cache.read("discogs/image", "bin"), std::nullopt);
}

TEST(DiskCache, AgeEqualToTheTimeToLiveIsStillFresh) {
  TempDir tmp;
  FakeClock clock;
  DiskCache cache(tmp.path(), kSixHours, clock);
  auto path = tmp.write("discogs_releases_7.json", "seven");
  set_mtime(path, kMtime);

  clock.set_system_now(kMtime + kSixHours);
  // Age exactly equal to the lifetime is fresh; one nanosecond more is expired, because the test
  // is age > ttl.
  EXPECT_EQ(cache.expired(path), false);
  EXPECT_EQ(cache.read("discogs/releases/7", "json"), "seven");

  clock.set_system_now(kMtime + kSixHours + 1ns);
  EXPECT_EQ(cache.expired(path), true);
  EXPECT_EQ(cache.read("discogs/releases/7", "json"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));  // reading never deletes

  // An unreadable age gives nothing rather than true or false.
  EXPECT_EQ(cache.expired(tmp.file("missing.json")), std::nullopt);
}

TEST(DiskCache, ZeroTimeToLiveAndFutureModificationTimes) {
  TempDir tmp;
  FakeClock clock;
  DiskCache cache(tmp.path(), 0ns, clock);
  auto path = tmp.write("discogs_x.json", "x");
  set_mtime(path, kMtime);

  clock.set_system_now(kMtime);
  EXPECT_EQ(cache.read("discogs/x", "json"), "x");
  clock.set_system_now(kMtime + 1ns);
  EXPECT_EQ(cache.read("discogs/x", "json"), std::nullopt);
  // A modification time in the future counts as age zero.
  clock.set_system_now(kMtime - 24h);
  // The age is clamped to zero, so even a zero lifetime counts the entry as fresh.
  EXPECT_EQ(cache.read("discogs/x", "json"), "x");
}

TEST(DiskCache, PurgeDeletesOnlyExpiredCacheFiles) {
  TempDir tmp;
  FakeClock clock;
  DiskCache cache(tmp.path(), kSixHours, clock);
  const std::vector<std::string> old_cache = {
      "discogs_images_0123456789abcdef.bin", "discogs_releases_1.json",
      "discogs_search_q_a.123-0-deadbeef.json.tmp", "musicbrainz_release_x.json",
      "musicbrainz_y.bin.tmp"};
  // Kept because the prefix lacks the underscore, the ending is not one of the four, or the prefix
  // is another one.
  const std::vector<std::string> kept_old = {"notes.txt", "discogs.json", "discogs_x.jsonl",
                                             "other_releases_1.json"};
  for (const auto& n : old_cache) set_mtime(tmp.write(n, "old"), kMtime);
  for (const auto& n : kept_old) set_mtime(tmp.write(n, "old"), kMtime);
  set_mtime(tmp.write("discogs_releases_2.json", "fresh"), kMtime + 5h);
  // A folder with a matching name survives, since unlink does not remove directories.
  std::filesystem::create_directory(tmp.file("discogs_dir.json"));
  set_mtime(tmp.file("discogs_dir.json"), kMtime);

  // Six hours and one second puts every kMtime file past the lifetime, while the file stamped 5h
  // later is 1h01s old.
  clock.set_system_now(kMtime + 6h + 1s);
  cache.purge_expired();

  std::vector<std::string> want = kept_old;
  want.push_back("discogs_releases_2.json");
  want.push_back("discogs_dir.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(tmp.path()), want);
}

TEST(DiskCache, WriteErrorsAreReturned) {
  TempDir tmp;
  FakeClock clock;
  // The folder's place is taken by a file.
  DiskCache blocked(tmp.write("file", "x"), kSixHours, clock);
  // The cache folder's path is taken by a file, so creating it fails and the error is returned.
  EXPECT_FALSE(blocked.write("k", "json", "v"));

  // The rename fails because the entry's place is a folder; the temporary file is removed.
  DiskCache cache(tmp.file("c"), kSixHours, clock);
  std::filesystem::create_directories(cache.path_for("k", "json"));
  auto r = cache.write("k", "json", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // Only the blocking folder remains, so the temporary file of the failed write was removed.
  EXPECT_EQ(names_in(cache.dir()), std::vector<std::string>{"k.json"});
}

TEST(DiskCache, ConcurrentWritersOfOneKeyNeverMixTheirBytes) {
  TempDir tmp;
  DiskCache cache(tmp.path(), kSixHours);  // real clock: the entries are fresh
  auto writer = [&](char fill) {
    std::string bytes(1 << 16, fill);
    // Each write is 64 KiB of one letter, 40 times per thread, all to the same key.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(cache.write("discogs/releases/9", "json", bytes));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  for (int i = 0; i < 40; ++i) {
    if (auto got = cache.read("discogs/releases/9", "json")) {
      ASSERT_EQ(got->size(), 1u << 16);
      // Any hit must be a whole entry made of a single letter: one writer's bytes, never a mix.
      EXPECT_EQ(got->find_first_not_of((*got)[0]), std::string::npos);
    }
  }
  a.join();
  b.join();
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"discogs_releases_9.json"});
}

}  // namespace
}  // namespace core::cache
