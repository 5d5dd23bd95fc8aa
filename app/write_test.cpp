/*
 * Exercises the write step end to end: a Harness runs the same commands the screen sends, against
 * a Catalogue serving release records, on albums written into a scratch folder. Helpers bring
 * album A to an accepted review, bring album B to a found release, or build the plan write_tracks
 * would build. The tests check that stale or foreign cuts are never written, that a write
 * finishing late leaves newer reviews alone, and the defaults and folder choice. They also cover
 * option derivation and summary lines, the FLAC output as checked by the external flac and
 * metaflac tools, and the recovery warnings after a killed export.
 */
#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app/fixtures_test.h"
#include "app/harness_test.h"
#include "app/write.h"
#include "core/export/write_test_support.h"
#include "testing/album_reports.h"
#include "testing/command.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;

// Every long-running command here reports progress on channel 1.
ordered_json progress_arg() { return {{"channel", 1}}; }

// Object form with FLAC on and true peak and 24-bit off; an empty out_dir means nothing typed.
ordered_json options(bool normalize, const std::string& out_dir, bool overwrite = false) {
  return {{"flac", true},      {"normalize", normalize}, {"true_peak", false},
          {"to_24_bit", false}, {"out_dir", out_dir},     {"overwrite", overwrite}};
}

// Album A read, its release 123 found and its review opened, then accepted unless told not to.
std::vector<std::string> accepted_review(Harness& h, Catalogue& c, bool accept = true) {
  // Registered before find_release so the lookup of 123 is answered.
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  auto paths = write_album(h.dir);
  // The commands run in the order the handlers require: choose files, read them, find the release,
  // analyse.
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "123"}}},
                                  {"progress", progress_arg()}}));
  value_of(h.run("analyze", {{"fresh", false}}));
  if (accept) {
    // Accepting a full review must move the screen on to the write step.
    EXPECT_EQ(value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}))["outcome"], "write");
  }
  return paths;
}

// Album B: sides laid out as album A's but with other music, in a folder of its own, and its
// release 124 with other names; read and its release found.
std::vector<std::string> album_b_found(Harness& h, Catalogue& c) {
  // A second release served under its own id, so B's names differ from A's.
  c.server.route("/releases/124", testing_support::Answer::json(release_json(
                                      124, {{'A', {7, 8, 6}}, {'B', {7, 8, 6}}}, "Other", "Album B")));
  // B sits in its own folder, so anything a wrong write put beside B's recordings would show in
  // names_in.
  std::filesystem::create_directories(h.dir.file("b"));
  std::vector<std::string> paths = {h.dir.write("b/side-a.wav", side_wav({6, 6, 5}, 550.0)),
                                    h.dir.write("b/side-b.wav", side_wav({6, 6, 5}, 660.0))};
  value_of(h.run("set_files", {{"paths", paths}}));
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "124"}}},
                                  {"progress", progress_arg()}}));
  return paths;
}

// The plan write_tracks makes of the accepted review, into `out_dir` with Overwrite on.
void plan_accepted(Harness& h, const std::string& out_dir, std::optional<write::WritePlan>& plan) {
  // The App lock is held while planning, as write_tracks does; clients stay null because only
  // write fetches the cover.
  auto app = h.lock();
  auto o = write::WriteOptions::read(options(true, out_dir, true));
  ASSERT_TRUE(o) << o.error();
  auto p = write::plan(*o, app->config, app->files, *app->analysis, *app->release, nullptr);
  ASSERT_TRUE(p) << p.error();
  plan = std::move(*p);
}

// Sorted so the comparison does not depend on directory order.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Album A's cuts accepted (or only its review open), then album B chosen, read and its release
// found, as a script may do without analysing: the write never takes A's cuts, which would put
// A's music under B's names into B's folder.
TEST(Write, AReviewOfOtherRecordingsIsNeverWritten) {
  // Run once with A's cuts accepted and once with only A's review open.
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "A's cuts accepted" : "A's review open");
    Catalogue c;
    Harness h;
    accepted_review(h, c, accepted);
    album_b_found(h, c);
    // Choosing B closed A's review, so there is nothing to accept.
    EXPECT_EQ(error_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}})), "no review is open");
    // Zero tracks shows no analysis is left once B was chosen.
    EXPECT_EQ(value_of(h.run("write_defaults"))["tracks"], 0);
    EXPECT_EQ(error_of(h.run("write_tracks", {{"options", options(false, "")}, {"progress", progress_arg()}})),
              "accept the review first (Enter)");
    // Only B's two recordings are in its folder: nothing was written there.
    EXPECT_EQ(names_in(h.dir.file("b")), (std::vector<std::string>{"side-a.wav", "side-b.wav"}));
  }
}

// Album A's write still running while album B is chosen, read, reviewed and accepted: A's write
// ends as it began, and what it clears at its end is A's, never B's accepted cuts or review.
TEST(Write, AWriteEndingAfterOtherRecordingsWereChosenLeavesTheirReview) {
  Catalogue c;
  Harness h;
  accepted_review(h, c);
  // Held from here until release, the write stays in flight while B is chosen, read, analysed and
  // accepted.
  h.runtime.hold();
  Outcome write;
  bool done = false;
  h.start("write_tracks", {{"options", options(false, "out")}, {"progress", progress_arg()}}, write, done);
  h.runtime.pass();
  const auto b = album_b_found(h, c);
  value_of(h.run("analyze", {{"fresh", false}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));
  h.runtime.release();
  h.drain_until(done);
  // A's six tracks land in A's folder, under A's names.
  EXPECT_EQ(value_of(write)["tracks"].size(), 6u);
  EXPECT_TRUE(std::filesystem::exists(h.dir.file("album/out")));
  auto app = h.lock();
  // B's analysis and review survive because files_generation moved on during A's write.
  ASSERT_TRUE(app->analysis);
  EXPECT_EQ(app->analysis->files.front().path, b.front());
  EXPECT_TRUE(app->review);
}

// The same recordings chosen again keep what was accepted of them: it is still theirs.
TEST(Write, TheSameRecordingsChosenAgainKeepTheirAcceptedCuts) {
  Catalogue c;
  Harness h;
  const auto paths = accepted_review(h, c);
  // Setting the same paths again keeps the accepted analysis and the open review.
  value_of(h.run("set_files", {{"paths", paths}}));
  {
    auto app = h.lock();
    EXPECT_TRUE(app->analysis);
    EXPECT_TRUE(app->review);
  }
  value_of(h.run("load_recordings", {{"progress", progress_arg()}}));
  value_of(h.run("find_release", {{"source", {{"kind", "release"}, {"text", "123"}}},
                                  {"progress", progress_arg()}}));
  auto v = value_of(h.run("write_tracks", {{"options", options(false, "out")}, {"progress", progress_arg()}}));
  EXPECT_EQ(v["tracks"].size(), 6u);

  // However the choice changed, an accepted analysis is written only over the files it was made
  // of: the write is refused rather than tagging one album's music with another's names.
  value_of(h.run("analyze", {{"fresh", false}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));
  // Reversed, shortened, with a duplicate, and with one file replaced; the replacement need not
  // exist, since only paths are compared.
  const std::vector<std::vector<std::string>> others = {
      {paths[1], paths[0]}, {paths[0]}, {paths[0], paths[1], paths[1]}, {paths[0], h.dir.file("b/side-b.wav")}};
  for (const auto& files : others) {
    // Setting files directly under the lock skips set_files, so the analysis stays and only the
    // made_of check can refuse.
    h.lock()->files = files;
    EXPECT_EQ(error_of(h.run("write_tracks", {{"options", options(false, "again")}, {"progress", progress_arg()}})),
              "the accepted cuts are of other recordings: read and review these first");
  }
  // None of the refused writes created its folder.
  EXPECT_FALSE(std::filesystem::exists(h.dir.file("album/again")));
}

TEST(Write, DefaultsFollowTheSettingsAndTheRecordings) {
  Harness h;
  // With no recordings there is no folder to offer.
  EXPECT_EQ(error_of(h.run("write_defaults")), "no recordings");
  // The file need not exist: folder resolution works on the path text.
  value_of(h.run("set_files", {{"paths", {h.dir.file("album/side-a.wav")}}}));
  auto v = value_of(h.run("write_defaults"));
  // Dumped text is compared so key order counts as well as values.
  EXPECT_EQ(v.dump(), ordered_json({{"out_dir", h.dir.file("album")},
                                    {"template", "{albumartist}/{year} - {album}/{discprefix}{track} {title}.{ext}"},
                                    {"tracks", 0},
                                    {"flac", true},
                                    {"normalize", false},
                                    {"true_peak", false},
                                    {"to_24_bit", false}})
                          .dump());
  EXPECT_EQ(error_of(h.run("write_tracks", {{"options", options(false, "")}, {"progress", progress_arg()}})),
            "accept the review first (Enter)");

  // A hidden track after the last side is written too, so it counts; the run-out groove does not.
  struct HiddenCase {
    bool quiet;
    int tracks;
  };
  // A hidden part after side B counts as a track unless it is quiet: 5 tracks with it, 4 without.
  for (const auto& c : {HiddenCase{false, 5}, HiddenCase{true, 4}}) {
    core::analyze::AlbumAnalysis analysis;
    analysis.files.push_back(testing_support::file_report(60.0));
    analysis.sides.push_back(testing_support::side_report("A", 0, 0, 441000, {220500}));
    analysis.sides.push_back(testing_support::side_report("B", 0, 882000, 1764000, {1323000}));
    analysis.sides.back().hidden = core::analyze::HiddenReport{41.0, 55.0, 1764000, 2425500, c.quiet};
    // The analysis is placed straight into App, bypassing analyze.
    h.lock()->analysis = std::move(analysis);
    EXPECT_EQ(value_of(h.run("write_defaults"))["tracks"], c.tracks) << "quiet " << c.quiet;
  }
  h.lock()->analysis.reset();

  auto missing = options(false, "");
  missing.erase("overwrite");
  EXPECT_EQ(error_of(h.run("write_tracks", {{"options", missing}, {"progress", progress_arg()}})),
            "invalid argument 'options' for write_tracks: missing field `overwrite`");
  // a folder name cut at its NUL would be another folder
  EXPECT_EQ(error_of(h.run("write_tracks", {{"options", options(false, std::string("/music\0/x", 9))},
                                            {"progress", progress_arg()}})),
            "invalid argument 'options' for write_tracks: field `out_dir`: the path '/music\\0/x' holds a "
            "NUL character, which no file name can");
}

TEST(Write, OutputFolderChoices) {
  core::config::Config config;
  std::vector<std::string> files = {"/music/album/side-a.wav"};
  // The typed text is trimmed; absolute text is returned as is, relative text joins the
  // recording's folder, blank text falls back.
  EXPECT_EQ(write::out_dir("  /elsewhere ", config, files).value(), "/elsewhere");
  EXPECT_EQ(write::out_dir(" out/flac ", config, files).value(), "/music/album/out/flac");
  EXPECT_EQ(write::out_dir("   ", config, files).value(), "/music/album");
  config.output_dir = "/configured";
  EXPECT_EQ(write::out_dir("", config, files).value(), "/configured");
  // No configured folder and no recordings leave nothing to choose.
  EXPECT_EQ(write::out_dir("", core::config::Config{}, {}).error(), "no recordings");
}

TEST(Write, NormalizeOffSwitchesOffTruePeakAndTwentyFourBit) {
  // Array form with normalize off but true peak and 24-bit on, and FLAC off.
  auto o = write::WriteOptions::read(ordered_json::array({false, false, true, true, "/x", false}));
  ASSERT_TRUE(o) << o.error();
  core::analyze::AlbumAnalysis analysis;
  // An empty analysis and release are enough to plan, since planning does not inspect them.
  auto p = write::plan(*o, core::config::Config{}, {"/a/b.wav"}, analysis, core::release::Release{}, nullptr);
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->settings.true_peak);
  EXPECT_FALSE(p->settings.to_24_bit);
  EXPECT_EQ(p->settings.format, core::config::OutputFormat::Wav);
  EXPECT_EQ(write::normalized_line(3.52, false), "Normalized: +3.52 dB (album peak to -1 dBFS)");
  EXPECT_EQ(write::normalized_line(-0.4, true), "Normalized: -0.40 dB (album true peak to -1 dBTP)");
  core::export_::ExportReport report;
  // No reason and no cover files give no cover line.
  EXPECT_EQ(write::cover_line(std::nullopt, report), std::nullopt);
  EXPECT_EQ(write::cover_line("Discogs has no image for this release", report),
            "No cover art: Discogs has no image for this release");
  report.covers = {"/out/folder.jpg"};
  EXPECT_EQ(write::cover_line(std::nullopt, report), "Cover art embedded and saved");
  // With cover files written, a reason for not embedding takes precedence over the embedded line.
  report.cover_not_embedded = "the image is over FLAC's 16 MB limit";
  EXPECT_EQ(write::cover_line(std::nullopt, report),
            "Cover art saved but not embedded: the image is over FLAC's 16 MB limit");
  core::config::Config bad;
  // An unknown field makes the template parse fail; only the prefix of the message is checked.
  bad.output_template = "{nope}";
  auto refused = write::plan(*o, bad, {"/a/b.wav"}, analysis, core::release::Release{}, nullptr);
  EXPECT_EQ(refused.error().rfind("output-template in Settings: ", 0), 0u);
}

TEST(Write, WritesVerifiedFlacFilesThenEndsTheReview) {
  Catalogue c;
  Harness h;
  auto paths = accepted_review(h, c);
  EXPECT_EQ(value_of(h.run("write_defaults"))["tracks"], 6);
  auto o = h.run("write_tracks", {{"options", options(true, "out")}, {"progress", progress_arg()}});
  auto v = value_of(o);
  ASSERT_EQ(v["tracks"].size(), 6u) << v.dump();
  // Matched by pattern because the gain depends on the test audio.
  EXPECT_TRUE(std::regex_match(v["normalized"].get<std::string>(),
                               std::regex(R"(Normalized: [+-]\d+\.\d\d dB \(album peak to -1 dBFS\))")))
      << v["normalized"];
  EXPECT_EQ(v["cover"], "No cover art: Discogs has no image for this release");
  EXPECT_EQ(v["release_line"], "Artist \u2013 Title \u00b7 1979 \u00b7 UK \u00b7 Label AB 1 \u00b7 Discogs 123");
  EXPECT_EQ(v["attribution"], "Data provided by Discogs. https://www.discogs.com/release/123");
  std::string first = v["tracks"][0]["path"];
  EXPECT_EQ(first.rfind(h.dir.file("album/out/"), 0), 0u) << first;
  EXPECT_EQ(v["tracks"][0]["position"], "A1");
  bool measured = false, wrote = false;
  // Progress must show both the measuring and the writing steps, and arrive before the answer.
  for (const auto& m : o.progress) {
    measured |= m["step"] == "measuring";
    wrote |= m["step"] == "writing";
  }
  EXPECT_TRUE(measured && wrote);
  EXPECT_TRUE(o.progress_before_answer);
  for (const auto& t : v["tracks"]) {
    // Each track must pass flac's integrity test; `started` fails if the tool is not installed.
    auto check = testing_support::run_command({"flac", "-t", "-s", t["path"].get<std::string>()});
    ASSERT_TRUE(check.started) << check.err;
    EXPECT_EQ(check.status, 0) << check.err;
  }
  // The tags are exported to standard output and searched for the first track's title.
  auto tags = testing_support::run_command({"metaflac", "--export-tags-to=-", first});
  EXPECT_NE(tags.out.find("TITLE=Song A1"), std::string::npos) << tags.out;
  {
    // A successful write ends the review and drops the analysis.
    auto app = h.lock();
    EXPECT_FALSE(app->analysis);
    EXPECT_FALSE(app->review);
  }
  EXPECT_EQ(error_of(h.run("write_tracks", {{"options", options(true, "out")}, {"progress", progress_arg()}})),
            "accept the review first (Enter)");

  value_of(h.run("analyze", {{"fresh", false}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));
  auto again = error_of(h.run("write_tracks", {{"options", options(true, "out")}, {"progress", progress_arg()}}));
  // Without Overwrite, a second write into the same folder fails, listing the files that exist.
  EXPECT_EQ(again.rfind("these files already exist (turn on Overwrite to replace them):\n", 0), 0u) << again;
  auto app = h.lock();
  // A failed write returns before the clearing step, so the review stays open to retry.
  EXPECT_TRUE(app->analysis);
  EXPECT_TRUE(app->review);
}

// An export killed in its commit, a track the user then edits in place, and the next export with
// Overwrite on: the summary tells where recovery kept the earlier file of the edited track.
TEST(Write, TheSummaryNamesWhatRecoveryOfAnInterruptedExportKeptAside) {
  namespace ex = core::export_::export_testing;
  Catalogue c;
  Harness h;
  accepted_review(h, c);
  // A first complete write leaves real tracks for the interrupted one to replace.
  auto first = value_of(h.run("write_tracks", {{"options", options(true, "out")}, {"progress", progress_arg()}}));
  const std::string one = first["tracks"][0]["path"];
  const std::string two = first["tracks"][1]["path"];
  value_of(h.run("analyze", {{"fresh", false}}));
  value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));

  std::optional<write::WritePlan> plan;
  // plan_accepted asserts internally, and such a failure only returns from the helper, so it is
  // checked here.
  ASSERT_NO_FATAL_FAILURE(plan_accepted(h, "out", plan));
  const std::string second_name = std::filesystem::path(two).filename().string();
  // The export is killed at the rename of the second track's file, in the middle of its commit.
  ASSERT_EQ(ex::export_killed(plan->analysis, plan->release, plan->settings,
                              [&](std::size_t, std::string_view what, const std::string& path) {
                                return what == "rename" && path.ends_with("/" + second_name);
                              }),
            ex::kKilled);
  // Flipping one bit in the middle byte edits the first track in place after the interruption.
  ex::alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });

  auto again = value_of(h.run("write_tracks", {{"options", options(true, "out", true)}, {"progress", progress_arg()}}));
  const std::string name = std::filesystem::path(one).filename().string();
  bool named = false;
  for (const auto& w : again["warnings"]) {
    const std::string text = w;
    // Recovery keeps the earlier file as a hidden ".name.old.part" beside the track.
    named |= text.ends_with(name + " changed after an interrupted export; the earlier file is kept as " +
                            std::filesystem::path(one).parent_path().string() + "/." + name + ".old.part");
  }
  EXPECT_TRUE(named) << again["warnings"].dump();
  // Nothing hidden is left that no line of the summary names.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(one).parent_path())) {
    const std::string hidden = entry.path().filename().string();
    if (!hidden.starts_with(".")) continue;
    bool said = false;
    for (const auto& w : again["warnings"]) said |= w.get<std::string>().find(hidden) != std::string::npos;
    EXPECT_TRUE(said) << entry.path() << " is named by no warning: " << again["warnings"].dump();
  }
}


// An export into a new folder killed after two tracks, the first then edited in place, and the
// next export with Overwrite on: the summary tells that the interrupted export was rolled back and
// that the edited track was kept as it was (before this export replaced it as asked).
TEST(Write, TheSummaryTellsWhatRecoveryRolledBackAndKept) {
  namespace ex = core::export_::export_testing;
  Catalogue c;
  Harness h;
  accepted_review(h, c);
  std::optional<write::WritePlan> plan;
  ASSERT_NO_FATAL_FAILURE(plan_accepted(h, "fresh", plan));
  std::size_t renames = 0;
  ASSERT_EQ(ex::export_killed(plan->analysis, plan->release, plan->settings,
                              [&](std::size_t, std::string_view what, const std::string&) {
                                // Killed at the third rename, so two tracks are already in place,
                                // as checked below.
                                return what == "rename" && ++renames == 3;
                              }),
            ex::kKilled);
  std::vector<std::string> in_place;
  // Hidden files are skipped, and paths are made canonical so they match the paths the summary
  // prints.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(plan->settings.out_dir)) {
    if (entry.is_regular_file() && !entry.path().filename().string().starts_with("."))
      in_place.push_back(std::filesystem::canonical(entry.path()).string());
  }
  std::sort(in_place.begin(), in_place.end());
  ASSERT_EQ(in_place.size(), 2u);
  // The first in sorted order is the one edited.
  const std::string one = in_place[0];
  ex::alter_file(one, [](std::string& b) { b[b.size() / 2] ^= 0x20; });

  auto again = value_of(h.run("write_tracks", {{"options", options(true, "fresh", true)}, {"progress", progress_arg()}}));
  std::vector<std::string> warnings;
  for (const auto& w : again["warnings"]) warnings.push_back(w);
  const std::string folder = std::filesystem::path(one).parent_path().string();
  const auto has = [&](const std::string& text) {
    return std::find(warnings.begin(), warnings.end(), text) != warnings.end();
  };
  // Both recovery outcomes must appear verbatim: the edited track kept as it was, and the
  // interrupted export rolled back.
  EXPECT_TRUE(has(one + " changed after an interrupted export and is kept as it is")) << again["warnings"].dump();
  EXPECT_TRUE(has("the interrupted export into " + folder + " was rolled back")) << again["warnings"].dump();
}

}  // namespace
}  // namespace app::test
