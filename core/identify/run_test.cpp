/*
 * Tests the glue the shell calls: which token and cache lifetime the settings give, which API
 * address the environment gives, cache purging on each client build, the client's caching and
 * token header against a local catalogue server, cover download and image kind detection, and
 * resuming or setting aside saved cuts. The client fixtures clear the environment variables the
 * clients read through ScopedEnv and age cache files with a FakeClock. The resume fixture puts two
 * 100-second recordings on disk with the analysis of two-sided release 123, so each test can save
 * cuts that fit or break one condition at a time.
 */
#include "core/identify/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base/path.h"
#include "core/identify/test_fixtures.h"
#include "testing/catalogue_server.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace core::run {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::Answer;
using testing_support::CatalogueServer;
using testing_support::FakeClock;
using testing_support::TempDir;

// The variables the clients read, cleared for the test and put back afterwards.
class ScopedEnv {
 public:
  // Records each variable's value, or that it was unset, before unsetting it, so the destructor
  // can tell an empty value from no variable.
  ScopedEnv() {
    for (const char* name : names) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // Variables that were unset are unset again, so a value a test set with set() never reaches the
  // next test.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

 private:
  // All four names are cleared, so a value exported in the shell that runs the tests cannot change
  // an expected token or address.
  static constexpr const char* names[] = {"PLATTERHAND_DISCOGS_TOKEN", "PLATTERWORK_DISCOGS_TOKEN",
                                          "PLATTERHAND_DISCOGS_URL", "PLATTERWORK_DISCOGS_URL"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Members are built in declaration order, so env clears the variables before the folder, clock and
// server exist, and it restores them last.
class RunClients : public testing::Test {
 protected:
  // The config file and cache folder sit in the test's temporary folder, so every cache file a
  // client writes or purges stays inside it.
  config::AppPaths paths() const { return {dir.file("config.toml"), dir.file("cache")}; }
  std::vector<std::string> targets() const { return server.targets(); }

  ScopedEnv env;
  TempDir dir;
  FakeClock clock;
  CatalogueServer server;
};

// Both tokens are trimmed of spaces and tabs. The environment's wins while it is set; once it is
// empty and the config is blank, there is no token and has_token is false.
TEST_F(RunClients, TokenFromTheEnvironmentFirst) {
  config::Config c;
  EXPECT_EQ(token(c), std::nullopt);
  c.discogs_token = "  from-config \t";
  EXPECT_EQ(token(c), "from-config");
  EXPECT_TRUE(Clients(c, paths(), false, &clock).has_token);
  env.set("PLATTERHAND_DISCOGS_TOKEN", " from-env ");
  EXPECT_EQ(token(c), "from-env");

  env.set("PLATTERHAND_DISCOGS_TOKEN", "");
  c.discogs_token = " \t ";
  EXPECT_EQ(token(c), std::nullopt);
  EXPECT_FALSE(Clients(c, paths(), false, &clock).has_token);
}

TEST_F(RunClients, CacheLifetimeIsCappedAtSixHours) {
  // 48 is capped to 6h, 2 stays 2h, unset gives 6h, 0 gives 0s, and the largest uint64 still gives
  // the 6h cap, not a product wrapped into a small number.
  const std::pair<std::optional<std::uint64_t>, std::chrono::seconds> cases[] = {
      {48, 6h}, {2, 2h}, {std::nullopt, 6h}, {0, 0s}, {~std::uint64_t{0}, 6h}};
  for (const auto& [hours, lifetime] : cases) {
    config::Config c;
    c.cache_ttl_hours = hours;
    // value_or(99) only labels the unset case in a failure message.
    EXPECT_EQ(cache_lifetime(c), lifetime) << hours.value_or(99);
  }
}

TEST_F(RunClients, ApiBaseFromTheEnvironmentUnchanged) {
  // The address is kept exactly, spaces and trailing slash included; a value that is not valid
  // UTF-8 falls back to the public address.
  EXPECT_EQ(api_base(), "https://api.discogs.com");
  env.set("PLATTERHAND_DISCOGS_URL", " http://127.0.0.1:9/api/ ");
  EXPECT_EQ(api_base(), " http://127.0.0.1:9/api/ ");
  env.set("PLATTERHAND_DISCOGS_URL", "http://bad\xff");
  EXPECT_EQ(api_base(), "https://api.discogs.com");
}

// 48 configured hours count as 6, so after 5h the entry is still fresh and after 7h in all it is
// expired. notes.json survives because it lacks the discogs_ or musicbrainz_ prefix.
TEST_F(RunClients, EveryBuildPurgesExpiredEntries) {
  std::filesystem::create_directories(paths().cache_dir);
  const std::string cached = base::join(paths().cache_dir, "discogs_releases_1.json");
  const std::string other = base::join(paths().cache_dir, "notes.json");
  config::Config c;
  c.cache_ttl_hours = 48;  // counts as 6
  for (const auto& f : {cached, other}) std::filesystem::copy_file(dir.write("src", "{}"), f);

  clock.advance(5h);
  Clients(c, paths(), true, &clock);
  EXPECT_TRUE(std::filesystem::exists(cached));
  clock.advance(2h);
  // Purged even when the clients are built without the cache.
  Clients(c, paths(), true, &clock);
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// With the cache, the second release(5) is read from disk and the server sees one request; the
// uncached client asks each time, giving three requests in all.
TEST_F(RunClients, ClientTalksToTheConfiguredCatalogue) {
  env.set("PLATTERHAND_DISCOGS_URL", server.base_url());
  server.route("/releases/5", Answer::json(identify_fixtures::release_json(5, {{'A', {100}}})));
  config::Config c;
  c.discogs_token = "tok";

  Clients cached(c, paths(), false, &clock);
  EXPECT_EQ(cached.discogs.base(), server.base_url());
  EXPECT_EQ(cached.discogs.pacing_interval(), 1000ms);
  ASSERT_TRUE(cached.discogs.release(5));
  ASSERT_TRUE(cached.discogs.release(5));
  EXPECT_EQ(server.request_count(), 1u);

  Clients uncached(c, paths(), true, &clock);
  ASSERT_TRUE(uncached.discogs.release(5));
  ASSERT_TRUE(uncached.discogs.release(5));
  EXPECT_THAT(targets(), ElementsAre("/releases/5", "/releases/5", "/releases/5"));
  // The first request carries the configured token in the Discogs header form.
  EXPECT_EQ(server.requests().front().header("Authorization"), "Discogs token=tok");
}

class RunCover : public RunClients {
 protected:
  // Runs after the base fixture's ScopedEnv has cleared the variables, so this address is not
  // wiped.
  RunCover() { env.set("PLATTERHAND_DISCOGS_URL", server.base_url()); }
  CoverAnswer cover_of(const std::vector<std::string>& image_paths) {
    release::Release r;
    r.id = 1;
    // Each listed path becomes an image URI on the local server. The clients are built without the
    // cache, so every call downloads again.
    for (const auto& p : image_paths) r.images.push_back({server.base_url() + p, false, {}, {}});
    Clients clients(config::Config{}, paths(), true, &clock);
    return fetch_cover(clients, r);
  }
};

TEST_F(RunCover, KindBySignature) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string jpeg = "\xFF\xD8\xFF";
  struct Case {
    std::string bytes;
    std::optional<ImageKind> kind;
  };
  // A PNG needs its whole 8-byte signature (7 bytes give nothing) and a JPEG its first 3 bytes (2
  // give nothing); GIF and empty input are neither.
  const Case cases[] = {
      {png + "IHDR", ImageKind::Png},
      {png, ImageKind::Png},
      {png.substr(0, 7), std::nullopt},
      {jpeg, ImageKind::Jpeg},
      {"\xFF\xD8", std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  // Streams the size rather than the bytes, which are mostly unprintable.
  for (const auto& c : cases) EXPECT_EQ(image_kind(c.bytes), c.kind) << c.bytes.size();
}

TEST_F(RunCover, FirstImageOrANote) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n") + "data";
  server.route("/img/cover.png", Answer::text(200, png));
  server.route("/img/short.jpg", Answer::text(200, "\xFF\xD8"));

  auto none = cover_of({});
  EXPECT_EQ(none.cover, std::nullopt);
  EXPECT_EQ(none.note, "Discogs has no image for this release");

  auto found = cover_of({"/img/cover.png", "/img/short.jpg"});
  EXPECT_EQ(found.cover, (CoverImage{png, ImageKind::Png}));
  EXPECT_EQ(found.note, std::nullopt);

  // Only the first image is tried, even when a later one would do.
  auto odd = cover_of({"/img/short.jpg", "/img/cover.png"});
  EXPECT_EQ(odd.cover, std::nullopt);
  EXPECT_EQ(odd.note, "the Discogs image isn't a JPEG or PNG");

  auto missing = cover_of({"/img/gone.jpg"});
  EXPECT_EQ(missing.cover, std::nullopt);
  // The note carries the client's error text for a path the server has no route for.
  EXPECT_EQ(missing.note, "couldn't download it: not found on Discogs: /img/gone.jpg");

  // Three requests for four calls: one per call, for its first image only, and none for the
  // release without images.
  EXPECT_THAT(targets(), ElementsAre("/img/cover.png", "/img/short.jpg", "/img/gone.jpg"));
}

// Two recorded sides on disk and the album analysis of a two-sided release of them.
class RunResume : public testing::Test {
 protected:
  // The two files differ in content, each is analysed as 100 seconds of music, and release 123
  // lists two sides of 50+50 seconds. The saved-cuts path is derived from the first recording.
  RunResume() {
    recordings = identify_fixtures::recordings(
        {dir.write("side 1.wav", "first side"), dir.write("side 2.wav", "second side")},
        {100, 100});
    auto raw = discogs::model::read_release(identify_fixtures::two_sided_json(123, 100, 100));
    release = release::Release::from(std::move(*raw));
    auto built = analyze::analyze_loaded(recordings, release, analyze::AnalyzeOptions{});
    EXPECT_TRUE(built) << built.error().message();
    analysis = std::move(*built);
    saved_path = saved::path_for(recordings.paths[0]);
  }
  void save(std::uint64_t id, std::vector<review::SideState> sides) {
    auto cuts = saved::SavedCuts::create(id, recordings.paths, std::move(sides));
    ASSERT_TRUE(cuts);
    ASSERT_TRUE(cuts->save(saved_path));
  }
  // The cuts a fresh review proposes for this analysis; saving them unchanged gives a file that
  // fits.
  std::vector<review::SideState> reviewed() const { return review::Review(analysis, {}).sides; }
  // Always release 123 with default cut options, so tests vary only the saved file and the fresh
  // flag.
  ResumeOutcome resume(bool fresh = false) {
    return resume_saved(saved_path, 123, recordings.paths, analysis, {}, fresh);
  }
  // Returns "(not ignored)" for the other outcomes, so a failed comparison shows that the wrong
  // kind came back.
  static std::string reason(const ResumeOutcome& o) {
    const auto* ignored = std::get_if<ResumeOutcome::Ignored>(&o.kind);
    return ignored ? ignored->reason : "(not ignored)";
  }

  TempDir dir;
  analyze::Recordings recordings;
  release::Release release;
  analyze::AlbumAnalysis analysis;
  std::string saved_path;
};

TEST_F(RunResume, SavedCutsThatFitAreResumed) {
  auto sides = reviewed();
  ASSERT_EQ(sides.size(), 2u);
  // 441 frames is 10 ms at 44100 Hz. The edit must survive, and the rebuilt analysis must place
  // the cut within one frame of it (seconds times kRate).
  sides[0].cuts[0].frame += 441;
  sides[0].cuts[0].edited = true;
  save(123, sides);
  auto outcome = resume();
  auto* resumed = std::get_if<ResumeOutcome::Resumed>(&outcome.kind);
  ASSERT_NE(resumed, nullptr) << reason(outcome);
  EXPECT_EQ(resumed->review.sides, sides);
  EXPECT_EQ(resumed->analysis.sides.size(), 2u);
  EXPECT_NEAR(resumed->analysis.sides[0].cuts[0].at * identify_fixtures::kRate,
              static_cast<double>(sides[0].cuts[0].frame), 1.0);
}

TEST_F(RunResume, NothingSavedWithoutAFile) {
  // Without a file the fresh flag makes no difference.
  EXPECT_TRUE(std::holds_alternative<ResumeOutcome::NothingSaved>(resume(false).kind));
  EXPECT_TRUE(std::holds_alternative<ResumeOutcome::NothingSaved>(resume(true).kind));
}

TEST_F(RunResume, FreshStartIgnoresTheFileAndSetsItAside) {
  save(123, reviewed());
  auto outcome = resume(true);
  const auto* ignored = std::get_if<ResumeOutcome::Ignored>(&outcome.kind);
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->reason, "a fresh start was asked for");
  EXPECT_TRUE(ignored->fresh);

  auto note = set_aside_ignored(saved_path, ignored->reason);
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ(*note, "Ignored the saved cuts (a fresh start was asked for); they're kept as " +
                       *base::file_name(saved_path) + ".bak");
  EXPECT_FALSE(std::filesystem::exists(saved_path));
  EXPECT_TRUE(std::filesystem::exists(saved_path + ".bak"));

  // A second file set aside keeps the first backup.
  save(123, reviewed());
  // ".bak" is already taken by the first backup, so the second one becomes ".1.bak".
  auto second = set_aside_ignored(saved_path, "x");
  ASSERT_TRUE(second);
  EXPECT_THAT(**second, HasSubstr("they're kept as " + *base::file_name(saved_path) + ".1.bak"));
  // A third call finds no file and returns no note, not an error.
  EXPECT_EQ(*set_aside_ignored(saved_path, "x"), std::nullopt);  // no file any more
}

TEST_F(RunResume, ReasonsForIgnoring) {
  save(456, reviewed());
  // A file made for another release id is refused, naming that id.
  EXPECT_EQ(reason(resume()), "they were made for Discogs release 456");

  auto short_side = reviewed();
  // Side B left with no cuts gives review's too_few refusal text.
  short_side[1].cuts.clear();
  save(123, short_side);
  EXPECT_EQ(reason(resume()), review::Refused::too_few("side B", 1).message());

  auto extra = reviewed();
  extra.pop_back();
  save(123, extra);
  // One saved side against the release's two.
  EXPECT_EQ(reason(resume()), "they have 1 sides, the release 2");

  save(123, reviewed());
  // Rewriting side 2 with other bytes makes the file unfit even though the id and sides still
  // match.
  dir.write("side 2.wav", "second side, recorded again");
  EXPECT_THAT(reason(resume()), HasSubstr("has changed since they were saved"));

  dir.write(*base::file_name(saved_path), "{not json");
  auto load_error = saved::SavedCuts::load(saved_path);
  ASSERT_FALSE(load_error);
  // An unreadable file gives exactly the load error's text as the reason.
  EXPECT_EQ(reason(resume()), load_error.error());

  // A file far too large for saved cuts is ignored like any unreadable one, and set aside.
  dir.sparse(*base::file_name(saved_path), std::uint64_t{2} << 30);
  const std::string too_large = reason(resume());
  EXPECT_EQ(too_large, saved_path + " is larger than 4194304 bytes");
  auto note = set_aside_ignored(saved_path, too_large);
  ASSERT_TRUE(note && *note) << (note ? "no note" : note.error().message());
  EXPECT_THAT(**note, HasSubstr("they're kept as " + *base::file_name(saved_path) + ".bak"));
  EXPECT_FALSE(std::filesystem::exists(saved_path));
}

}  // namespace
}  // namespace core::run
