/*
 * Drives the app's review step through a test harness that runs named commands and returns their
 * replies. A helper walks set_files, load_recordings and find_release against a routed catalogue
 * server; each test then calls analyze and the review commands and checks the records, bytes and
 * files they leave. One test compares the indexed peak reader with the plain peak caches directly
 * on a generated WAV. Tests lock the app through the harness to change the session or read its
 * fields between commands.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/fixtures_test.h"
#include "app/harness_test.h"
#include "app/review.h"
#include "core/review/session.h"
#include "testing/audio_bytes.h"
#include "testing/temp_dir.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;

// The progress argument the loading commands take, naming channel 1.
ordered_json progress_arg() { return {{"channel", 1}}; }

// Loads the test album and finds its release 123 through the catalogue stand-in.
std::vector<std::string> road_to_review(Harness& h, Catalogue& c) {
  // Release 123 is answered by the test album's release, so find_release by that id succeeds.
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "123"}}},
                                  {"progress", progress_arg()}}));
  return paths;
}

// The review's peaks come from the whole-recording index once its thread has built it, and from
// the 30-second caches before: either way the same columns as the caches alone give, for views
// at the start, the end, past the end, wider than a cache and of no width; a reader dropped
// while its thread still reads stops it.
TEST(Review, IndexedPeaksAnswerAsThePeakCachesDo) {
  testing_support::TempDir dir;
  const std::uint32_t rate = 44100;
  // 40 s plus 13 frames, so the recording's end does not fall on a whole second.
  const std::uint64_t frames = 44100 * 40 + 13;  // longer than a cache's 30 s
  // Two interleaved channels per frame.
  std::vector<std::int32_t> samples(frames * 2);
  std::uint32_t x = 5;
  // Pseudo-random samples from a fixed seed, so every run reads the same audio; x >> 16 lies in 0
  // to 65535, so each sample lies in -32768 to 32767.
  for (auto& v : samples) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::int32_t>(x >> 16) - 32768;
  }
  const std::string path = dir.write("side.wav", testing_support::wav_pcm(samples, 2, rate, 16));
  core::analyze::AlbumAnalysis analysis;
  core::analyze::FileReport file;
  file.path = path;
  file.info = {frames, rate, 2, 16, core::audio::Container::Wav, false};
  analysis.files.push_back(file);

  struct View {
    std::uint64_t from, to;
    std::size_t n;
  };
  // Views: the first 5 s, the last 2 s, a second on each side of the end, 31 to 33 s past the
  // first 30 s, 2 to 33 s, and zero width at 20 s.
  const std::vector<View> views{{0, rate * 5, 800},         {frames - rate * 2, frames, 1000},
                                {frames - rate, frames + rate, 640}, {rate * 31, rate * 33, 2000},
                                {rate * 2, rate * 33, 500},  // wider than a cache
                                {rate * 20, rate * 20, 3}};    // no width
  // The reader with caches alone is the reference each indexed answer must equal.
  auto plain = core::review::session::peak_reader({path}, analysis);
  auto indexed = review::indexed_peak_reader({path}, analysis);
  // Before, during and after the index is built.
  for (int round = 0; round < 3; ++round) {
    for (const View& v : views) {
      EXPECT_EQ(indexed(0, v.from, v.to, v.n), plain(0, v.from, v.to, v.n)) << round << " " << v.from;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // A recording out of range, and a reader dropped at once.
  EXPECT_FALSE(indexed(1, 0, 100, 10).has_value());
  auto dropped = review::indexed_peak_reader({path}, analysis);
  // Dropping the only copy destroys the reader at once, so its jthread must stop its read and
  // join.
  dropped = nullptr;
}

// Each command is refused with its own text before a review exists; playhead and close answer null
// instead.
TEST(Review, RefusalsBeforeTheRoadIsWalked) {
  Harness h;
  EXPECT_EQ(error_of(h.run("review_state")), "no review is open");
  EXPECT_EQ(error_of(h.run("review_apply", {{"action", {{"kind", "next"}}}})), "no review is open");
  EXPECT_EQ(error_of(h.run("review_waveform", {{"columns", 10}})), "no review is open");
  EXPECT_TRUE(value_of(h.run("review_playhead")).is_null());
  EXPECT_TRUE(value_of(h.run("review_close")).is_null());
  EXPECT_EQ(error_of(h.run("analyze", {{"fresh", false}})), "read the recordings first");
  // A negative column count is refused while reading the argument, before the review is looked
  // for.
  EXPECT_EQ(error_of(h.run("review_waveform", {{"columns", -5}})),
            "invalid argument 'columns' for review_waveform: expected an unsigned integer up to 4294967295");
  EXPECT_EQ(error_of(h.run("review_apply", {{"action", {{"kind", "Next"}}}})),
            "invalid argument 'action' for review_apply: unknown variant `Next`");
  EXPECT_EQ(error_of(h.run("review_apply", {{"action", {{"kind", "nudge"}, {"ms", 1.5}}}})),
            "invalid argument 'action' for review_apply: field `ms` is not an integer");
  auto paths = write_album(h.dir);
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  EXPECT_EQ(error_of(h.run("analyze", {{"fresh", false}})), "find the release first");
}

TEST(Review, AnalyzeOpensAReviewOfEverySide) {
  Catalogue c;
  Harness h;
  auto paths = road_to_review(h, c);
  {
    auto app = h.lock();
    // Set by hand so the test can see analyze append it to the notes and clear it.
    app->pending_notes = {"a note from the recording"};
  }
  auto v = value_of(h.run("analyze", {{"fresh", false}}));
  EXPECT_EQ(v["notes"].dump(), R"(["a note from the recording"])");
  EXPECT_EQ(v["missing_sides"], 0);
  const auto& r = v["review"];
  ASSERT_EQ(r["sides"].size(), 2u);
  EXPECT_EQ(r["outcome"], "continue");
  EXPECT_EQ(r["mode"], "normal");
  EXPECT_EQ(r["selected"], "start");
  const auto& a = r["sides"][0];
  EXPECT_EQ(a["name"], "A");
  EXPECT_EQ(a["file_name"], "side-a.wav");
  EXPECT_EQ(a["rate"], 44100);
  EXPECT_EQ(a["track_count"], 3);
  EXPECT_EQ(a["cuts"].size(), 2u);
  EXPECT_EQ(a["tracks"].size(), 3u);
  EXPECT_EQ(a["tracks"][0]["pos"], "A1");
  EXPECT_EQ(a["tracks"][0]["selected"], true);
  // Listed lengths of their own, not shares of a medley's.
  EXPECT_EQ(a["tracks"][0]["listed_estimated"], false);
  EXPECT_EQ(a["expected_secs"], 21.0);
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // ordered_json keeps insertion order, so this pins the exact key order view writes.
  EXPECT_EQ(keys, (std::vector<std::string>{"current", "sides", "dirty", "mode", "mapping",
                                            "message", "selected", "selected_index",
                                            "selected_frame", "view_from", "view_to", "zoom",
                                            "can_zoom_in", "true_peaks", "attribution",
                                            "outcome"}));
  // analyze asks the player factory for one player.
  EXPECT_EQ(h.players.size(), 1u);
  auto app = h.lock();
  EXPECT_TRUE(app->pending_notes.empty());
  // analyze drops any accepted analysis.
  EXPECT_FALSE(app->analysis.has_value());
}

// The side order is to check only where there are sides to order: a release of one side whose
// length differs from the listed one is told so by the warning, with no flag to accept.
TEST(Review, SideOrderIsToCheckOnlyWhereThereAreSidesToOrder) {
  // Runs once with one side and once with two, each listed as three 20 s tracks but recorded as 6,
  // 6 and 5 s, so both draw the length warning.
  for (std::size_t count : {1u, 2u}) {
    Catalogue c;
    Harness h;
    std::vector<SideSpec> specs;
    std::vector<std::string> paths;
    std::filesystem::create_directories(h.dir.file("album"));
    for (std::size_t i = 0; i < count; ++i) {
      const char letter = static_cast<char>('A' + i);
      specs.push_back({letter, {20, 20, 20}});  // listed three times longer than recorded
      // Each side gets its own tone, 330 Hz for A and 440 Hz for B.
      paths.push_back(h.dir.write(std::string("album/side-") + letter + ".wav",
                                  side_wav({6, 6, 5}, 330.0 + 110.0 * static_cast<double>(i))));
    }
    c.server.route("/releases/123", testing_support::Answer::json(release_json(123, specs)));
    value_of(h.run("set_files", {{"paths", paths}}));
    value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
    value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "123"}}},
                                    {"progress", progress_arg()}}));
    auto v = value_of(h.run("analyze", {{"fresh", false}}));
    const auto& sides = v["review"]["sides"];
    ASSERT_EQ(sides.size(), count);
    EXPECT_NE(v["warnings"].dump().find("differs from the listed"), std::string::npos) << v["warnings"].dump();
    for (const auto& side : sides) {
      const auto& notes = side["notes"];
      const bool order = std::find(notes.begin(), notes.end(), "check side order (m)") != notes.end();
      // Only the two-side release reports the order flag and its note.
      EXPECT_EQ(side["mapping_flagged"], count >= 2) << count << " side(s)";
      EXPECT_EQ(order, count >= 2) << count << " side(s): " << notes.dump();
    }
  }
}

TEST(Review, TrackRowsOfExtraAndMissingCuts) {
  Catalogue c;
  Harness h;
  road_to_review(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  auto app = h.lock();
  auto& session = *app->review;
  auto& side = session.review.sides[0];
  ASSERT_EQ(side.cuts.size(), 2u);
  // Row 0 takes min(1.0, 0.456) and row 1 min(0.456, 0.8); both are 45.6, rounded to 46.
  side.cuts[0].confidence = 0.456;
  side.cuts[1].confidence = 0.8;
  auto rows = review::track_rows(session, 0);
  EXPECT_EQ(rows[1]["confidence"], 46);
  EXPECT_EQ(rows[0]["confidence"], 46);

  // Two cuts near the end make four cuts against three tracks: five rows, of which rows 3 and 4
  // are extra.
  side.cuts.push_back({side.end - 1000, 0.9, false, true});
  side.cuts.push_back({side.end - 500, 0.9, true, false});
  rows = review::track_rows(session, 0);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[4]["pos"], "?");
  EXPECT_EQ(rows[4]["title"], "(extra)");
  EXPECT_EQ(rows[4]["extra"], true);
  // Row 3 ends on the flagged cut at end - 500, so "!" wins over the edit at its start.
  EXPECT_EQ(rows[3]["mark"], "!");
  EXPECT_EQ(rows[3]["extra"], true);

  // Back to two cuts, but five listed tracks: rows 3 and 4 have no span and are not extra.
  side.cuts.resize(2);
  side.track_count = 5;
  rows = review::track_rows(session, 0);
  ASSERT_EQ(rows.size(), 5u);
  for (int i : {3, 4}) {
    EXPECT_TRUE(rows[i]["start_frame"].is_null());
    EXPECT_TRUE(rows[i]["length_frames"].is_null());
    EXPECT_TRUE(rows[i]["confidence"].is_null());
    EXPECT_EQ(rows[i]["mark"], "");
    EXPECT_EQ(rows[i]["extra"], false);
  }
  // With the end selected and two cuts, row 2, the last planned row, is selected and at_end.
  session.review.marker = core::review::Marker::end();
  rows = review::track_rows(session, 0);
  EXPECT_EQ(rows[2]["selected"], true);
  EXPECT_EQ(rows[2]["at_end"], true);
}

TEST(Review, WaveformBytesAreCountPairsAndFlags) {
  Catalogue c;
  Harness h;
  road_to_review(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  // Zero columns clamps to one: 4 count bytes, 8 pair bytes and 1 flag give 13.
  auto one = h.run("review_waveform", {{"columns", 0}});
  ASSERT_EQ(one.reply.kind, Reply::Kind::Bytes);
  ASSERT_EQ(one.reply.bytes.size(), 13u);
  EXPECT_EQ(one.reply.bytes[0], 1);
  EXPECT_EQ(one.reply.bytes[1] | one.reply.bytes[2] | one.reply.bytes[3], 0);
  // 100000 clamps to 8192: 4 + 8 × 8192 + 8192 gives 73732 bytes.
  auto many = h.run("review_waveform", {{"columns", 100000}});
  ASSERT_EQ(many.reply.bytes.size(), 73732u);
  EXPECT_EQ(many.reply.bytes[0] | (many.reply.bytes[1] << 8), 8192);
  // The whole recording is shown at zoom 0: the lead-in before side A's start is outside it.
  EXPECT_EQ(many.reply.bytes[4 + 8 * 8192] & 2, 2);

  // The count 1 in four bytes, each float's four bytes lowest first, then the one flag byte.
  std::vector<std::uint8_t> bytes = review::encode_waveform({{-0.5f, 1.0f}}, {5});
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0xBF, 0, 0, 0x80, 0x3F, 5}));
}

TEST(Review, AcceptLeavesTheAnalysisAndQuitClosesTheReview) {
  Catalogue c;
  Harness h;
  road_to_review(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  // Accept yields the write outcome and leaves the analysis on the app.
  auto v = value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));
  EXPECT_EQ(v["outcome"], "write");
  {
    auto app = h.lock();
    EXPECT_TRUE(app->analysis.has_value());
  }
  {
    std::lock_guard lock(h.players[0]->mu);
    // The player's position is set directly, and review_playhead reports it as [recording, frame].
    h.players[0]->position = core::review::player::Position{1, 4410};
  }
  EXPECT_EQ(value_of(h.run("review_playhead")).dump(), "[1,4410]");
  // Quit answers the last record, then closes the review.
  v = value_of(h.run("review_apply", {{"action", {{"kind", "quit"}}}}));
  EXPECT_EQ(v["outcome"], "quit");
  EXPECT_EQ(error_of(h.run("review_state")), "no review is open");
}

TEST(Review, SavedCutsAreResumedOrSetAsideWhenAFreshStartIsAsked) {
  Catalogue c;
  Harness h;
  auto paths = road_to_review(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "next"}}}}));
  // next selects the first cut and the nudge moves it 20 ms earlier; its frame is kept to compare
  // after resuming.
  auto nudged = value_of(h.run("review_apply", {{"action", {{"kind", "nudge"}, {"ms", -20}}}}));
  std::uint64_t frame = nudged["selected_frame"];
  // No autosave pass ran: analyze itself saves the open review's edits before replacing it.
  auto again = value_of(h.run("analyze", {{"fresh", false}}));
  EXPECT_EQ(again["notes"].dump(), R"(["Using the saved cuts in side-a.wav.platterhand.json."])");
  EXPECT_EQ(again["review"]["sides"][0]["cuts"][0]["frame"], frame);

  // A fresh start sets the saved file aside as .bak, tells why in one note, and shows that note as
  // the message.
  auto fresh = value_of(h.run("analyze", {{"fresh", true}}));
  ASSERT_EQ(fresh["notes"].size(), 1u);
  std::string note = fresh["notes"][0];
  EXPECT_EQ(note.rfind("Ignored the saved cuts (", 0), 0u) << note;
  EXPECT_EQ(fresh["review"]["message"], note);
  EXPECT_TRUE(std::filesystem::exists(paths[0] + ".platterhand.json.bak"));
}

}  // namespace
}  // namespace app::test

namespace app::test {
namespace {

TEST(Review, AutosaveSavesOnlyOnceTheEditsHaveRested) {
  Catalogue c;
  Harness h;
  auto paths = road_to_review(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  std::string saved = paths[0] + ".platterhand.json";
  std::filesystem::remove(saved);
  value_of(h.run("review_apply", {{"action", {{"kind", "next"}}}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "nudge"}, {"ms", 30}}}}));
  // An autosave pass at once does not save: the edit has not rested long enough.
  h.shared->autosave(std::chrono::steady_clock::now());
  EXPECT_FALSE(std::filesystem::exists(saved));
  // A pass one second later saves the file.
  h.shared->autosave(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  EXPECT_TRUE(std::filesystem::exists(saved));

  std::filesystem::remove(saved);
  value_of(h.run("review_apply", {{"action", {{"kind", "nudge"}, {"ms", 30}}}}));
  // Shutdown saves the unsaved edit without waiting for a pass.
  h.shared->shutdown();
  EXPECT_TRUE(std::filesystem::exists(saved));
}

}  // namespace
}  // namespace app::test
