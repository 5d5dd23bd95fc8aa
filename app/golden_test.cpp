// The command layer's records against the page's golden records.
#include <gtest/gtest.h>

#include "app/fixtures_test.h"
#include "app/harness_test.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;

// The channel number is ignored by the harness, which collects every progress message into the
// command's Outcome.
ordered_json progress_arg() { return {{"channel", 1}}; }

// Walks the commands in page order: info, settings, files, loading, release search and pick,
// analysis, accepting the review, then writing. Each answer is compared with the page's golden
// record of the same step.
TEST(GoldenRecords, TheRoadAnswersInThePagesShapes) {
  Catalogue c;
  c.server.route("/releases/123", testing_support::Answer::json(album_release(123)));
  c.server.route("/releases/124", testing_support::Answer::json(release_json(124, {{'A', {100}}, {'B', {300}}})));
  // Any request with no route answers a search result listing both release ids.
  c.server.set_fallback(testing_support::Answer::json(search_json({123, 124})));
  Harness h("discogs-token = \"abcdefghijwxyz\"\n");
  EXPECT_TRUE(same_shape(golden("app_info.json"), value_of(h.run("app_info"))));
  EXPECT_TRUE(same_shape(golden("settings.json"), value_of(h.run("get_settings"))));
  auto paths = write_album(h.dir);
  EXPECT_TRUE(same_shape(golden("files_info.json"), value_of(h.run("set_files", {{"paths", paths}}))));
  auto loaded = h.run("load_recordings", {{"progress", progress_arg()}});
  EXPECT_TRUE(same_shape(golden("file_infos.json"), value_of(loaded)));
  auto steps = golden("steps.json");
  // A progress message is matched to the first golden step with the same "step" value. A step name
  // with no golden counterpart fails and prints the message.
  auto step_shape = [&steps](const ordered_json& message) {
    for (const auto& g : steps) {
      if (g["step"] == message["step"]) return same_shape(g, message);
    }
    return ::testing::AssertionFailure() << "no golden step " << message.dump();
  };
  for (const auto& m : loaded.progress) EXPECT_TRUE(step_shape(m));
  auto listed = h.run("find_release", {{"source", {{"kind", "search"}, {"text", "x"}}}, {"progress", progress_arg()}});
  EXPECT_TRUE(same_shape(golden("found_candidates.json"), value_of(listed)));
  for (const auto& m : listed.progress) EXPECT_TRUE(step_shape(m));
  EXPECT_TRUE(same_shape(golden("found_release.json"),
                         value_of(h.run("pick_candidate", {{"id", 123}, {"progress", progress_arg()}}))));
  EXPECT_TRUE(same_shape(golden("analyze.json"), value_of(h.run("analyze", {{"fresh", false}}))));
  // The accept is run only for its effect on the review, but value_of still fails the test if it
  // answers an error.
  value_of(h.run("review_apply", {{"action", {{"kind", "accept"}}}}));
  EXPECT_TRUE(same_shape(golden("write_defaults.json"), value_of(h.run("write_defaults"))));
  auto written = h.run("write_tracks", {{"options", {{"flac", true}, {"normalize", true}, {"true_peak", false},
                                                     {"to_24_bit", false}, {"out_dir", "out"}, {"overwrite", false}}},
                                        {"progress", progress_arg()}});
  EXPECT_TRUE(same_shape(golden("summary.json"), value_of(written)));
  for (const auto& m : written.progress) EXPECT_TRUE(step_shape(m));
}

}  // namespace
}  // namespace app::test
