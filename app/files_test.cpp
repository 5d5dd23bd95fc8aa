/*
 * Drives the file-choosing commands set_files, load_recordings, find_release and pick_candidate
 * through a harness, against a catalogue server whose routes each test sets. The tests check that
 * bad arguments and source texts are refused before any state changes, that progress steps arrive
 * before the answer, that cancel ends loads and catalogue requests while keeping what was stored,
 * that a result for files replaced meanwhile is dropped, and that FIFOs and names that are not
 * UTF-8 are refused without blocking. A helper thread detects opens that would block on a FIFO.
 */
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/dto.h"
#include "app/fixtures_test.h"
#include "app/harness_test.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;

// Every progress argument uses channel 1.
ordered_json progress_arg() { return {{"channel", 1}}; }

TEST(Files, SetFilesListsEveryPathWithItsSizeAndClearsTheOldRoad) {
  Harness h;
  std::string a = h.dir.write("one.wav", "12345");
  // missing.wav is never written, so its stat fails and its size is 0; "/tmp/x/.." has no last
  // component, so its name is empty.
  auto v = value_of(h.run("set_files", {{"paths", {a, h.dir.file("missing.wav"), "/tmp/x/.."}}}));
  ASSERT_EQ(v["files"].size(), 3u);
  EXPECT_EQ(v["files"][0].dump(), ordered_json({{"path", a}, {"name", "one.wav"}, {"size", 5}}).dump());
  EXPECT_EQ(v["files"][1]["size"], 0);
  EXPECT_EQ(v["files"][2]["name"], "");
  EXPECT_TRUE(v["saved_release"].is_null());
  EXPECT_TRUE(v["guesses"].is_array());

  // A recording given as a symbolic link is the file it points to: its size is that file's.
  std::string link = h.dir.file("link.wav");
  // stat follows the link, so the size is the target's 5 bytes while the name stays the link's
  // own.
  std::filesystem::create_symlink(a, link);
  auto linked = value_of(h.run("set_files", {{"paths", {link}}}));
  EXPECT_EQ(linked["files"][0]["size"], 5);
  EXPECT_EQ(linked["files"][0]["name"], "link.wav");

  // An empty choice is accepted; loading it is what gets refused.
  auto empty = value_of(h.run("set_files", {{"paths", ordered_json::array()}}));
  EXPECT_EQ(empty.dump(), R"({"files":[],"saved_release":null,"guesses":[]})");
  EXPECT_EQ(error_of(h.run("load_recordings", {{"progress", progress_arg()}})), "no files given");
}

TEST(Files, BadArgumentsAreRefusedBeforeAnythingRuns) {
  Harness h;
  struct Case {
    const char* command;
    ordered_json args;
    const char* error;
  } cases[] = {
      {"set_files", ordered_json::object(), "invalid argument 'paths' for set_files: missing"},
      {"set_files", {{"paths", {1}}}, "invalid argument 'paths' for set_files: expected a list of strings"},
      // the system would open "/music/a.wav" for this name
      {"set_files", {{"paths", {"/music/b.wav", std::string("/music/a.wav\0.txt", 17)}}},
       "invalid argument 'paths' for set_files: the path '/music/a.wav\\0.txt' holds a NUL character, "
       "which no file name can"},
      {"pick_candidate", {{"id", -5}, {"progress", progress_arg()}},
       "invalid argument 'id' for pick_candidate: expected an unsigned integer up to 18446744073709551615"},
      {"pick_candidate", {{"id", 1.5}, {"progress", progress_arg()}},
       "invalid argument 'id' for pick_candidate: expected an unsigned integer up to 18446744073709551615"},
      {"load_recordings", ordered_json::object(), "invalid argument 'progress' for load_recordings: missing"},
      {"find_release", {{"source", {{"kind", "search"}}}, {"progress", progress_arg()}},
       "invalid argument 'source' for find_release: missing field `text`"},
  };
  // Each case must fail with the argument's name and the command in its message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(h.run(c.command, c.args)), c.error) << c.command;
  }
  auto app = h.lock();
  // No refused set_files reached App::set_files, so no files were stored.
  EXPECT_TRUE(app->files.empty());
}

// Covers refusals from both SourceDto::read and parse_source; the barcode case uses the two-string
// array form, and its text is trimmed before it appears in the message.
TEST(Files, SourceRefusalsAreAnsweredAsTheyAre) {
  Harness h;
  struct Case {
    ordered_json source;
    std::string error;
  } cases[] = {
      {{{"kind", "Search"}, {"text", "x"}}, "unknown source 'Search'"},
      {{{"kind", "search"}, {"text", " \u2003 "}}, "the search has nothing to search for"},
      {{{"kind", "catno"}, {"text", "  "}}, "the cat# has nothing to search for"},
      {{"barcode", " 12a "}, "'12a' is not a barcode: give its digits"},
      {{{"kind", "release"}, {"text", "   "}}, "enter a Discogs release ID or URL"},
      // 10 MB of text: refused as too long before any request is made of it.
      {{{"kind", "search"}, {"text", std::string(10'000'000, 'a')}},
       "the text to search for is too long (over 1000 bytes): shorten it"},
      {{{"kind", "catno"}, {"text", std::string(1001, '1')}},
       "the text to search for is too long (over 1000 bytes): shorten it"},
      {{{"kind", "barcode"}, {"text", std::string(1000, 'x')}},
       "'" + std::string(1000, 'x') + "' is not a barcode: give its digits"},
  };
  // The 1000-byte barcode is exactly at the limit, not over it, so it passes the length check and
  // is refused as not a barcode instead.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(h.run("find_release", {{"source", c.source}, {"progress", progress_arg()}})),
              c.error);
  }
  // With no listed candidates the pick is refused before any request is made.
  EXPECT_EQ(error_of(h.run("pick_candidate", {{"id", 5}, {"progress", progress_arg()}})),
            "no candidates to pick from");
  auto guess = error_of(h.run("find_release", {{"source", {{"kind", "guess"}, {"text", "ignored"}}},
                                               {"progress", progress_arg()}}));
  // rfind with position 0 only matches at the start, so this checks the message's prefix; the
  // guess ignores its text.
  EXPECT_EQ(guess.rfind("no release given, and nothing to search for in the file or folder names", 0), 0u)
      << guess;
}

TEST(Files, LoadingReportsReadingStepsBeforeItsAnswer) {
  Harness h;
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  auto o = h.run("load_recordings", {{"progress", progress_arg()}});
  auto v = value_of(o);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0]["name"], "side-a.wav");
  EXPECT_EQ(v[0]["container"], "WAV");
  EXPECT_EQ(v[0]["sample_rate"], 44100);
  EXPECT_EQ(v[0]["channels"], 2);
  EXPECT_EQ(v[0]["bits"], 16);
  EXPECT_EQ(v[0]["float"], false);
  // secs is frames divided by the 44100 Hz rate.
  EXPECT_DOUBLE_EQ(v[0]["secs"].get<double>(), v[0]["frames"].get<double>() / 44100.0);
  EXPECT_TRUE(o.progress_before_answer);
  ASSERT_FALSE(o.progress.empty());
  // Starting at -1 lets each file's first fraction pass, since fractions are at least 0.
  double last[2] = {-1, -1};
  for (const auto& m : o.progress) {
    EXPECT_EQ(m["step"], "reading");
    EXPECT_EQ(m["of"], 2);
    // The file index selects which of the two running values the fraction is compared against, so
    // fractions must not decrease within a file.
    std::size_t f = m["file"];
    ASSERT_LT(f, 2u);
    EXPECT_GE(m["fraction"].get<double>(), last[f]);
    last[f] = m["fraction"];
  }
  auto app = h.lock();
  ASSERT_TRUE(app->recordings != nullptr);
  EXPECT_EQ(app->recordings->paths, paths);
}

TEST(Files, CancelStopsLoadingAndKeepsTheRecordingsThatWereThere) {
  Harness h;
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  // While the runtime is held the second load cannot end before the cancel is sent.
  h.runtime.hold();
  Outcome load;
  bool done = false;
  h.start("load_recordings", {{"progress", progress_arg()}}, load, done);
  EXPECT_TRUE(value_of(h.run("cancel")).is_null());
  h.runtime.release();
  h.drain_until(done);
  // The first load's recordings survive the cancelled second load, and the chosen files are
  // untouched.
  EXPECT_EQ(error_of(load), "cancelled");
  auto app = h.lock();
  ASSERT_TRUE(app->recordings != nullptr);
  EXPECT_EQ(app->recordings->paths, paths);
  EXPECT_EQ(app->files, paths);
}

TEST(Files, FindReleaseTakesTheOnlyMatchAndKeepsTheRecordings) {
  Catalogue c;
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  // Every search is answered with the single hit 123, which makes it the only match.
  c.server.set_fallback(testing_support::Answer::json(search_json({123})));
  Harness h;
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  auto o = h.run("find_release", {{"source", {{"kind", "search"}, {"text", "Artist Title"}}},
                                  {"progress", progress_arg()}});
  auto v = value_of(o);
  EXPECT_EQ(v["from"], "the only match");
  EXPECT_TRUE(v["candidates"].is_null());
  EXPECT_TRUE(v["auto"].is_null());
  EXPECT_TRUE(v["durations_note"].is_null());
  EXPECT_EQ(v["attribution"], "Data provided by Discogs.");
  EXPECT_EQ(v["release"]["line"], "Artist \u2013 Title \u00b7 1979 \u00b7 UK \u00b7 Label AB 1 \u00b7 Discogs 123");
  // Both sides hold three tracks expected to last 21 seconds each.
  EXPECT_EQ(v["release"]["sides"].dump(),
            R"([{"name":"A","tracks":3,"expected_secs":21.0},{"name":"B","tracks":3,"expected_secs":21.0}])");
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(o.progress.front()["step"], "searching");
  auto app = h.lock();
  EXPECT_TRUE(app->recordings != nullptr);
  ASSERT_TRUE(app->release.has_value());
  EXPECT_EQ(app->release->id, 123u);
}

TEST(Files, SeveralMatchesAreListedThenPicked) {
  Catalogue c;
  c.server.route("/releases/1", testing_support::Answer::json(album_release(1)));
  c.server.route("/releases/2", testing_support::Answer::json(release_json(2, {{'A', {100}}, {'B', {300}}})));
  c.server.set_fallback(testing_support::Answer::json(search_json({1, 2})));
  Harness h;
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  auto v = value_of(h.run("find_release", {{"source", {{"kind", "search"}, {"text", "x"}}},
                                           {"progress", progress_arg()}}));
  EXPECT_TRUE(v["release"].is_null());
  EXPECT_TRUE(v["from"].is_null());
  ASSERT_EQ(v["candidates"].size(), 2u);
  EXPECT_EQ(v["candidates"][0]["id"], 1);
  // The first row may or may not be marked for automatic choice; only those two answers are
  // accepted.
  EXPECT_TRUE(v["auto"].is_null() || v["auto"] == 0);
  {
    auto app = h.lock();
    EXPECT_TRUE(app->candidates.has_value());
    EXPECT_FALSE(app->release.has_value());
  }
  // A pick of an ID the catalogue answers with 404 fails before set_found runs, so the listed
  // candidates stay for the next pick.
  c.server.route("/releases/77", testing_support::Answer::text(404, "{}"));
  EXPECT_FALSE(error_of(h.run("pick_candidate", {{"id", 77}, {"progress", progress_arg()}})).empty());
  auto picked = value_of(h.run("pick_candidate", {{"id", 2}, {"progress", progress_arg()}}));
  EXPECT_EQ(picked["from"], "your pick");
  EXPECT_EQ(picked["release"]["id"], 2);
  // The successful pick stored a release through set_found, which cleared the candidates, so a
  // second pick is refused.
  EXPECT_EQ(error_of(h.run("pick_candidate", {{"id", 2}, {"progress", progress_arg()}})),
            "no candidates to pick from");
}

TEST(Dto, ReleaseLineLeavesOutAbsentPieces) {
  core::release::Release r;
  r.id = 123;
  r.artist = "Artist";
  r.title = "Title";
  // With no year, country or label, only the ID piece follows the title.
  EXPECT_EQ(dto::release_line(r), "Artist \u2013 Title \u00b7 Discogs 123");
  r.labels.push_back({"Label", std::nullopt});
  EXPECT_EQ(dto::release_line(r), "Artist \u2013 Title \u00b7 Label \u00b7 Discogs 123");
  auto j = dto::release_dto(r);
  EXPECT_EQ(j["label"], "Label");
  EXPECT_TRUE(j["year"].is_null());
  EXPECT_EQ(j["tracks"].dump(), "[]");
  EXPECT_EQ(j["sides"].dump(), "[]");
  EXPECT_EQ(j["has_cover"], false);
  // The fourth field is the length in seconds and the last is the estimate group.
  r.tracks.push_back({"A1", "Song", std::nullopt, 61, std::nullopt, {}, std::nullopt});
  r.tracks.push_back({"A2", "Other", "Guest", std::nullopt, std::nullopt, {}, std::nullopt});
  // the two parts of a medley listed at 5:00 as a whole
  r.tracks.push_back({"B1a", "Part", std::nullopt, 150, std::nullopt, {}, 2});
  r.tracks.push_back({"B1b", "Part", std::nullopt, 150, std::nullopt, {}, 2});
  j = dto::release_dto(r);
  EXPECT_EQ(j["tracks"][0]["duration_secs"], 61.0);
  EXPECT_TRUE(j["tracks"][0]["source"].is_null());
  // Only the two medley parts, which share group 2, are marked estimated; A2 has no length and A1
  // has no group.
  const bool estimated[] = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(j["tracks"][i]["duration_estimated"], estimated[i]) << i;
  EXPECT_EQ(j["sides"][0]["expected_secs"], nullptr);
}

TEST(Dto, FileNamesWithInvalidUtf8AreReplaced) {
  auto j = dto::file_entry(std::string("/tmp/no\xff.wav"));
  // The invalid byte becomes U+FFFD; nlohmann's dump throws on invalid UTF-8 in a string, and here
  // it must not.
  EXPECT_EQ(j["name"], "no\uFFFD.wav");
  EXPECT_NO_THROW((void)j.dump());
}

}  // namespace
}  // namespace app::test

namespace app::test {
namespace {

TEST(Files, CancelledFindKeepsTheRecordingsAndTheRelease) {
  Catalogue c;
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  // Searches would list two hits, but the search is cancelled before anything is listed.
  c.server.set_fallback(testing_support::Answer::json(search_json({123, 124})));
  Harness h;
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", {{"channel", 1}}}}));
  value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "123"}}},
                                  {"progress", {{"channel", 1}}}}));
  h.runtime.hold();
  Outcome find;
  bool done = false;
  h.start("find_release", {{"source", {{"kind", "search"}, {"text", "x"}}}, {"progress", {{"channel", 1}}}},
          find, done);
  {
    // The find shares the recordings: they stay for every other command meanwhile.
    auto app = h.lock();
    // While the second find runs, the recordings it shares stay visible to other commands.
    EXPECT_TRUE(app->recordings != nullptr);
  }
  value_of(h.run("cancel"));
  h.runtime.release();
  h.drain_until(done);
  EXPECT_EQ(error_of(find), "cancelled");
  auto app = h.lock();
  EXPECT_TRUE(app->recordings != nullptr);
  ASSERT_TRUE(app->release.has_value());
  // The release from the earlier find by ID is still there after the cancel.
  EXPECT_EQ(app->release->id, 123u);
}

}  // namespace
}  // namespace app::test

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/names.h"
#include "core/review/saved.h"

namespace app::test {
namespace {

// Opens `fifo` for writing once `limit` passes without done(), which lets a reader stuck in its
// open go on; waited() then tells that someone was stuck.
class FifoWatch {
 public:
  // The thread waits up to `limit` for done(); if it times out it records the wait and opens the
  // FIFO for writing, which lets a reader blocked in its open return.
  FifoWatch(std::string fifo, std::chrono::milliseconds limit)
      : thread_([this, fifo = std::move(fifo), limit] {
          std::unique_lock lock(mutex_);
          // wait_for with a predicate returns true when done_ became true before the limit, so a
          // quick test never touches the FIFO.
          if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
          waited_ = true;
          // The lock is released before the open, so done() and waited() do not wait on it.
          lock.unlock();
          // With O_NONBLOCK a write-open of a FIFO with no reader fails instead of blocking, so
          // this thread itself can never hang here.
          int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }) {}
  ~FifoWatch() {
    // done() before join makes the thread return at once when still waiting.
    done();
    thread_.join();
  }
  void done() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool waited() {
    std::lock_guard lock(mutex_);
    return waited_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool waited_ = false;
  // Declared after the fields its thread reads, so the mutex, the condition variable and both
  // flags are constructed before the thread starts.
  std::thread thread_;
};

// Five seconds without an answer counts as having blocked in the FIFO's open.
TEST(Files, AFifoChosenAsARecordingIsRefusedAtOnce) {
  Harness h;
  const std::string fifo = h.dir.file("side-a.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWatch watch(fifo, std::chrono::seconds(5));
  value_of(h.run("set_files", {{"paths", {fifo}}}));
  auto loaded = h.run("load_recordings", {{"progress", progress_arg()}});
  // done() is called before waited() is read, so a late timeout cannot flip it after the check.
  watch.done();
  EXPECT_FALSE(watch.waited()) << "load_recordings waited in the FIFO's open";
  EXPECT_EQ(error_of(loaded), fifo + " is not a regular file");
}

TEST(Files, AFifoInPlaceOfTheSavedCutsDoesNotHoldUpSetFiles) {
  Harness h;
  auto paths = write_album(h.dir);
  // The saved-cuts file for the first side is made a FIFO, which set_files reads through
  // files_info.
  const std::string fifo = core::saved::path_for(paths.front());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FifoWatch watch(fifo, std::chrono::seconds(5));
  auto v = value_of(h.run("set_files", {{"paths", paths}}));
  watch.done();
  EXPECT_FALSE(watch.waited()) << "set_files waited in the saved-cuts FIFO's open";
  EXPECT_TRUE(v["saved_release"].is_null());
  // The saved cuts are read without waiting as well when the review starts.
  EXPECT_EQ(core::saved::SavedCuts::load(fifo).error(), fifo + " is not a regular file");
}

// One file named with a non-UTF-8 byte and one folder named that way must each get their own
// message.
TEST(Files, ANameThatIsNotUtf8IsRefusedNamingTheFile) {
  Harness h;
  std::string good = h.dir.write("one.wav", "12345");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {h.dir.file("Caf\xe9.wav"),
       "'Caf\uFFFD.wav' can't be opened: its name is not valid UTF-8. Rename the file and open it "
       "again."},
      {"/music/D\xfcsseldorf/a.wav",
       "'/music/D\uFFFDsseldorf/a.wav' can't be opened: the name of a folder on its way is not "
       "valid UTF-8. Rename the folder and open it again."},
  };
  for (const auto& c : cases) {
    // The valid first path does not save the list: the whole choice is refused and nothing is
    // stored.
    EXPECT_EQ(error_of(h.run("set_files", {{"paths", {good, c.path}}})), c.error);
    EXPECT_EQ(name_refusal(c.path), c.error);
  }
  EXPECT_EQ(name_refusal(good), std::nullopt);
  auto app = h.lock();
  EXPECT_TRUE(app->files.empty());
}

// Album B is album A's sides under other names, so a result that reached B would look fine.
std::vector<std::string> other_album(const testing_support::TempDir& dir,
                                     const std::vector<std::string>& album) {
  std::filesystem::create_directories(dir.file("other"));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < album.size(); ++i) {
    // The copies are named side-1.wav, side-2.wav and so on under other/, with the same contents
    // as album A.
    out.push_back(dir.file("other/side-" + std::to_string(i + 1) + ".wav"));
    std::filesystem::copy_file(album[i], out.back());
  }
  return out;
}

// Other files chosen while a long command ran: its result belongs to the files it was started
// for, so it is dropped and the answer says so, instead of album A's recordings or release being
// stored under album B's files. Each command is held where its worker has ended and its result
// waits for the UI thread; set_files runs there.
TEST(Files, AResultForFilesReplacedMeanwhileIsDropped) {
  Catalogue c;
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  c.server.route("/releases/124", testing_support::Answer::json(album_release(124)));
  c.server.set_fallback(testing_support::Answer::json(search_json({123, 124})));
  Harness h;
  const auto album = write_album(h.dir);
  const auto other = other_album(h.dir, album);
  const std::string dropped = "other recordings were chosen meanwhile; this result was dropped";

  struct Case {
    const char* command;
    ordered_json args;
    // The fields below choose which earlier state each case needs before its command starts.
    bool load_first;  // the recordings are read before the command
    bool list_first;  // candidates are listed before the command
  };
  const Case cases[] = {
      {"load_recordings", {{"progress", progress_arg()}}, false, false},
      {"find_release", {{"source", {{"kind", "release"}, {"text", "123"}}}, {"progress", progress_arg()}},
       true, false},
      {"find_release", {{"source", {{"kind", "search"}, {"text", "x"}}}, {"progress", progress_arg()}},
       true, false},
      {"pick_candidate", {{"id", 123}, {"progress", progress_arg()}}, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    value_of(h.run("set_files", {{"paths", album}}));
    // load_first makes find_release and pick_candidate run with recordings present.
    if (k.load_first) value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
    if (k.list_first) {
      value_of(h.run("find_release", {{"source", {{"kind", "search"}, {"text", "x"}}},
                                      {"progress", progress_arg()}}));
    }
    Outcome o;
    bool done = false;
    h.start(k.command, k.args, o, done);
    // The worker has ended and its result waits for the UI thread, so the set_files below runs
    // before the result is stored.
    ASSERT_TRUE(h.runtime.inner.wait_idle(std::chrono::seconds(60)));
    value_of(h.run("set_files", {{"paths", other}}));
    h.drain_until(done);
    EXPECT_EQ(error_of(o), dropped);
    auto app = h.lock();
    EXPECT_EQ(app->files, other);
    // set_files for other paths cleared the recordings, release and candidates, and the dropped
    // result did not restore any of them.
    EXPECT_EQ(app->recordings, nullptr);
    EXPECT_FALSE(app->release.has_value());
    EXPECT_FALSE(app->candidates.has_value());
  }

  // The same files chosen again also start afresh: a result of the earlier choice is dropped.
  value_of(h.run("set_files", {{"paths", album}}));
  Outcome load;
  bool done = false;
  h.start("load_recordings", {{"progress", progress_arg()}}, load, done);
  ASSERT_TRUE(h.runtime.inner.wait_idle(std::chrono::seconds(60)));
  // Choosing the same paths again still advances files_generation, so the earlier load's result is
  // dropped too.
  value_of(h.run("set_files", {{"paths", album}}));
  h.drain_until(done);
  EXPECT_EQ(error_of(load), dropped);
  // Without a new choice the load is stored as ever.
  auto again = value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  EXPECT_EQ(again.size(), 2u);
  auto app = h.lock();
  ASSERT_TRUE(app->recordings != nullptr);
  EXPECT_EQ(app->recordings->paths, album);
}

// A second find started while the first is between its lock phases: each answers, and the
// recordings read before them are still there for the review, whichever of them ends first.
TEST(Files, TwoFindsAtOnceKeepTheRecordings) {
  Catalogue c;
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  const ordered_json find_args = {{"source", {{"kind", "release"}, {"text", "123"}}},
                                  {"progress", progress_arg()}};
  // Both orders of completion are run, each with a fresh harness.
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "the first ends first" : "the second ends first");
    Harness h;
    const auto album = write_album(h.dir);
    value_of(h.run("set_files", {{"paths", album}}));
    value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
    Outcome first, second;
    bool first_done = false, second_done = false;
    if (first_ends_first) {
      // The first worker has its answer; its result waits for the UI thread.
      h.start("find_release", find_args, first, first_done);
      ASSERT_TRUE(h.runtime.inner.wait_idle(std::chrono::seconds(60)));
      h.start("find_release", find_args, second, second_done);
      h.drain_until(second_done);
      h.drain_until(first_done);
    } else {
      // The first find is held while the second runs to its answer, and only then released.
      h.runtime.hold();
      h.start("find_release", find_args, first, first_done);
      h.runtime.pass();
      h.start("find_release", find_args, second, second_done);
      h.drain_until(second_done);
      h.runtime.release();
      h.drain_until(first_done);
    }
    EXPECT_EQ(value_of(first)["release"]["id"], 123);
    EXPECT_EQ(value_of(second)["release"]["id"], 123);
    {
      auto app = h.lock();
      ASSERT_TRUE(app->recordings);
      EXPECT_EQ(app->recordings->paths, album);
    }
    // analyze finds the two sides, so the recordings are still usable after both finds.
    EXPECT_EQ(value_of(h.run("analyze", {{"fresh", false}}))["review"]["sides"].size(), 2u);
  }
}

TEST(Files, CancelReachesAStalledCatalogueRequest) {
  Catalogue c;
  auto stalled = testing_support::Answer::json(search_json({1}));
  // The catalogue delays its answer for 60 seconds, so only a cancel reaching the request can end
  // it sooner.
  stalled.delay = std::chrono::seconds(60);
  c.server.set_fallback(stalled);
  Harness h;
  Outcome find;
  bool done = false;
  h.start("find_release", {{"source", {{"kind", "search"}, {"text", "x"}}}, {"progress", progress_arg()}},
          find, done);
  // The cancel is sent only after the request reached the server, so it hits the request itself
  // rather than a step before it.
  ASSERT_EQ(c.server.wait_for_requests(1, std::chrono::seconds(20)), 1u);
  const auto asked = std::chrono::steady_clock::now();
  value_of(h.run("cancel"));
  h.drain_until(done);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(error_of(find), "cancelled");
  // Without the cancel reaching the request it would wait out the 30 s time-out and retry.
  EXPECT_LT(took, std::chrono::seconds(10));
  // A single request shows the cancelled request was not retried.
  EXPECT_EQ(c.server.request_count(), 1u);
}

}  // namespace
}  // namespace app::test
