/*
 * Builds small album analyses through the shared test helpers, makes a Review of them and checks
 * that edits, export rebuilds and restores behave as the review header describes. Most edits run
 * through one table. Each case replays a few setup edits, records everything an edit may change,
 * applies one edit, then compares either the refusal text, with the review left exactly as
 * recorded, or the selected frame, marker and undo depth. The other tests cover added cuts,
 * spacing on tiny sides, undo of moves and accepts, nudge saturation, swaps between two
 * recordings, the rebuilt export analysis and the checks made on restore.
 */
#include "core/review/review.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album_reports.h"

namespace core::review {
namespace {

using analyze::AlbumAnalysis;
using analyze::FileReport;
using analyze::HiddenReport;
using analyze::SideReport;
using audio::gaps::Gap;

// Seconds become frames by truncation toward zero, so every expected frame below goes through the
// same `s` as the inputs and compares exactly.
constexpr std::uint64_t R = testing_support::kReportRate;
constexpr std::uint64_t s(double secs) { return static_cast<std::uint64_t>(secs * R); }

// Every recording is named "a.wav" unless a test needs two distinct ones.
FileReport file(double secs, std::vector<Gap> gaps, std::string path = "a.wav") {
  return testing_support::file_report(secs, std::move(gaps), std::move(path));
}

SideReport side(std::string name, std::size_t file_index, std::uint64_t start, std::uint64_t end,
                std::vector<std::uint64_t> cuts, std::vector<std::optional<double>> listed = {}) {
  return testing_support::side_report(std::move(name), file_index, start, end, std::move(cuts),
                                      std::move(listed));
}

// One recording of 200 s holding side A (1 s to 99 s, cuts at 30 s and 62 s) and side B
// (101 s to 199 s, one cut at 150.5 s, doubted mapping, a hidden track at its end).
AlbumAnalysis one_recording() {
  // Side A's cuts give it three tracks and side B's single cut gives it two, so only the first
  // side has a cut between two other cuts.
  AlbumAnalysis a;
  a.files.push_back(file(200, {{30.0, 31.0, 30.0f},
                               {45.0, 46.0, 25.0f},
                               {50.0, 50.5, 40.0f},
                               {60.0, 62.0, 20.0f},
                               {98.2, 98.5, 30.0f},
                               {99.0, 101.0, 40.0f},
                               {150.0, 151.0, 10.0f}}));
  a.sides.push_back(side("A", 0, s(1), s(99), {s(30), s(62)}));
  SideReport b = side("B", 0, s(101), s(199), {s(150.5)});
  // The analysis' length doubt becomes the review's mapping flag on side B, which the accept and
  // undo test below reads back.
  b.length_flagged = true;
  // The hidden stretch runs from 195 s to 199 s, both in seconds and in frames; the build test
  // moves side B's end inside it and past it.
  b.hidden = HiddenReport{195.0, 199.0, s(195), s(199), false};
  a.sides.push_back(b);
  return a;
}

// Everything an edit may change, to compare a review before and after a refusal.
struct Whole {
  // Hidden reports are reduced to their end frame, and the undo history to its size, which is
  // enough to notice a refused edit that changed anything.
  Marker marker;
  std::vector<SideState> sides;
  std::vector<std::optional<std::uint64_t>> hidden_ends;
  std::size_t current;
  std::size_t undo;
  bool operator==(const Whole&) const = default;
};
Whole whole(const Review& r) {
  Whole w{r.marker, r.sides, {}, r.current, r.undo.size()};
  for (const auto& h : r.hidden) w.hidden_ends.push_back(h ? std::optional(h->to_frame) : std::nullopt);
  return w;
}

// "ok" cannot collide with a refusal message, so one string field per case covers both outcomes.
std::string refusal(Result<void, Refused> r) { return r ? std::string("ok") : r.error().message(); }

// An empty optional leaves that aspect unchecked, so a case only states what it is about.
struct EditCase {
  std::string name;
  std::vector<Edit> before;  // edits that set the scene
  Edit edit;
  std::string result;                   // "ok" or the refusal's text
  std::optional<std::uint64_t> frame;   // the selected frame afterwards
  std::optional<Marker> marker;
  std::optional<std::size_t> undo;      // undo steps afterwards
};

TEST(ReviewEdits, Table) {
  // The cases assume a spacing of one second between neighbouring markers on sides this long: a 40
  // s nudge from the cut at 30 s stops at 61 s, one step short of the cut at 62 s, and a cut may
  // be added at 2 s but not one frame earlier.
  const std::uint64_t step = R;  // one second: the sides are long
  // Worked cases: from the cut at 30 s the next gap ends at 31 s, and no gap ends before it. From
  // the cut at 62 s the previous gap ends at 50.5 s. The next gap there ends at 98.5 s, past the
  // end's limit of 99 s minus one step, so it is refused. The first track, 1 s to 30 s, has no gap
  // inside it, so adding in it takes its middle at 15.5 s. Side B's start nudged back stops at
  // side A's end, 99 s, since both lie on one recording.
  const EditCase cases[] = {
      {"nudge -1 ms moves 44 frames", {Edit::Next{}}, Edit::Nudge{-1}, "ok", s(30) - 44, Marker::cut(0), 1},
      {"nudge stops a step before the next cut", {Edit::Next{}}, Edit::Nudge{40'000}, "ok", s(62) - step, {}, 1},
      {"nudge of the second side's start stops at the first side's end",
       {Edit::NextSide{}}, Edit::Nudge{-5000}, "ok", s(99), Marker::start(), 1},
      {"nudge to where the marker is adds no undo step", {Edit::Next{}}, Edit::Nudge{0}, "ok", s(30), {}, 0},
      {"snap to the next gap", {Edit::Next{}}, Edit::SnapNextGap{}, "ok", s(31), Marker::cut(0), 1},
      {"snap to the previous gap", {Edit::Next{}, Edit::Next{}}, Edit::SnapPrevGap{}, "ok", s(50.5), {}, 1},
      {"snap without a gap", {Edit::Next{}}, Edit::SnapPrevGap{}, "no detected gap there", {}, {}, {}},
      {"snap past the neighbour", {Edit::Next{}, Edit::Next{}}, Edit::SnapNextGap{},
       "that gap is past the neighbouring marker", {}, {}, {}},
      {"snap needs a cut", {}, Edit::SnapNextGap{}, "select a cut first", {}, {}, {}},
      {"add one step after the start", {}, Edit::AddAt{s(1) + step}, "ok", s(1) + step, Marker::cut(0), 1},
      {"add one frame too close", {}, Edit::AddAt{s(1) + step - 1}, "no room for a cut there", {}, {}, {}},
      {"add on a cut", {}, Edit::AddAt{s(30)}, "no room for a cut there", {}, {}, {}},
      {"add one frame too close to the end", {Edit::Next{}, Edit::Next{}}, Edit::AddAt{s(99) - step + 1},
       "no room for a cut there", {}, {}, {}},
      {"add in a track without a free gap takes its middle", {}, Edit::AddInTrack{}, "ok",
       s(1) + (s(30) - s(1)) / 2, Marker::cut(0), 1},
      {"add in a track takes its strongest gap", {Edit::Next{}}, Edit::AddInTrack{}, "ok", s(46), Marker::cut(1), 1},
      {"delete needs a cut", {}, Edit::Delete{}, "select a cut first", {}, {}, {}},
      {"delete the last of several cuts selects the new last", {Edit::Prev{}, Edit::Next{}, Edit::Next{}},
       Edit::Delete{}, "ok", s(30), Marker::cut(0), 1},
      {"delete the only cut selects the end", {Edit::NextSide{}, Edit::Next{}}, Edit::Delete{}, "ok", s(199),
       Marker::end(), 1},
      {"swap on one recording", {}, Edit::Swap{0, 1}, "one recording holds every side, so there is nothing to swap",
       {}, {}, {}},
      {"swap of a side with itself on one recording", {}, Edit::Swap{0, 0},
       "one recording holds every side, so there is nothing to swap", {}, {}, {}},
      {"clear mapping flags", {}, Edit::ClearMappingFlags{}, "ok", s(1), {}, 1},
      {"clear mapping flags twice", {Edit::ClearMappingFlags{}}, Edit::ClearMappingFlags{}, "ok", {}, {}, 1},
      {"undo with nothing done", {}, Edit::Undo{}, "nothing to undo", {}, {}, {}},
      {"undo twice", {Edit::Next{}, Edit::Nudge{-1}, Edit::Undo{}}, Edit::Undo{}, "nothing to undo", {}, {}, {}},
      {"next side wraps", {Edit::NextSide{}, Edit::Next{}}, Edit::NextSide{}, "ok", s(1), Marker::start(), 0},
      {"previous side wraps", {}, Edit::PrevSide{}, "ok", s(101), Marker::start(), 0},
      {"next on the end stays", {Edit::Prev{}, Edit::Next{}, Edit::Next{}, Edit::Next{}}, Edit::Next{}, "ok",
       s(99), Marker::end(), 0},
      {"prev on the start stays", {}, Edit::Prev{}, "ok", s(1), Marker::start(), 0},
      {"prev from the end", {Edit::NextSide{}, Edit::Next{}, Edit::Next{}}, Edit::Prev{}, "ok", s(150.5),
       Marker::cut(0), 0},
  };
  // Each case starts from a fresh review, so no case depends on what an earlier one left behind.
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Review review(one_recording(), {});
    for (const Edit& e : c.before) {
      auto r = review.apply(e);
      // A failing setup edit would make the case test something else, so it stops the case with
      // the refusal text.
      ASSERT_TRUE(r) << r.error().message();
    }
    Whole was = whole(review);
    EXPECT_EQ(refusal(review.apply(c.edit)), c.result);
    // Comparing the whole state also covers the undo size, so a refused edit must not push an undo
    // step either.
    if (c.result != "ok") {
      EXPECT_TRUE(whole(review) == was);
      continue;
    }
    if (c.frame) {
      EXPECT_EQ(review.selected_frame(), *c.frame);
    }
    if (c.marker) {
      EXPECT_EQ(review.marker, *c.marker);
    }
    if (c.undo) {
      EXPECT_EQ(review.undo.size(), *c.undo);
    }
  }
}

// A cut added at 40 s falls between the cuts at 30 s and 62 s, so it becomes cut 1 and is
// selected.
TEST(ReviewEdits, AddedCutIsTheUsersOwn) {
  Review review(one_recording(), {});
  ASSERT_TRUE(review.apply(Edit::AddAt{s(40)}));
  EXPECT_EQ(review.sides[0].cuts[1], (CutState{s(40), 1.0, false, true}));
  EXPECT_EQ(review.marker, Marker::cut(1));
}

// With the start selected the track is frames 0 to 2, and its only inner frame, 1, is closer than
// two frames to both ends.
TEST(ReviewEdits, AddingOnAShortTrackIsRefused) {
  AlbumAnalysis a;
  a.files.push_back(file(10, {}));
  // Two frames of track: the adding step of a 3-track side of 8 frames is 2 frames.
  a.sides.push_back(side("A", 0, 0, 8, {2, 4}));
  Review review(std::move(a), {});
  Whole was = whole(review);
  EXPECT_EQ(refusal(review.apply(Edit::AddInTrack{})), "no room for a cut there");
  EXPECT_TRUE(whole(review) == was);
}

// Spacing is one frame here: frames 0 to 3 are the start, the two cuts and the end, so every
// candidate lands on an existing marker.
TEST(ReviewEdits, SpacingNeverFallsBelowOneFrame) {
  // A side of three frames with two cuts: integer spacing would be 0 frames, which would let a
  // cut land on another cut's frame.
  AlbumAnalysis a;
  a.files.push_back(file(1, {}));
  a.sides.push_back(side("A", 0, 0, 3, {1, 2}));
  Review review(std::move(a), {});
  for (std::uint64_t f = 0; f <= 3; ++f) {
    EXPECT_EQ(refusal(review.apply(Edit::AddAt{f})), "no room for a cut there") << f;
  }
  // Cut 0 may move only between start plus one frame and cut 1 minus one frame, which is frame 1
  // alone.
  EXPECT_EQ(review.limits(Marker::cut(0)), (Limits{1, 1}));
}

// Undo steps here: accept makes one, the second accept none, undo removes it, selecting a cut
// none, and each of the two moves one.
TEST(ReviewEdits, MoveAndAcceptAreUndoSteps) {
  Review review(one_recording(), {});
  review.accept();
  EXPECT_EQ(review.undo.size(), 1u);
  EXPECT_FALSE(review.sides[1].mapping_flagged);
  EXPECT_FALSE(review.sides[0].cuts[0].flagged);
  review.accept();  // nothing left to clear
  EXPECT_EQ(review.undo.size(), 1u);
  ASSERT_TRUE(review.apply(Edit::Undo{}));
  EXPECT_TRUE(review.sides[1].mapping_flagged);
  EXPECT_TRUE(review.sides[0].cuts[0].flagged);

  ASSERT_TRUE(review.apply(Edit::Next{}));
  review.move_selected(s(35));
  review.move_selected(s(30));
  EXPECT_EQ(review.undo.size(), 2u);
  // The cut is back on its first frame but now edited and unflagged, so its state differs from the
  // saved one.
  EXPECT_EQ(review.sides[0].cuts[0], (CutState{s(30), 0.5, false, true}));
  EXPECT_TRUE(review.is_dirty());  // moved back, but now edited and unflagged
  ASSERT_TRUE(review.apply(Edit::Undo{}));
  ASSERT_TRUE(review.apply(Edit::Undo{}));
  EXPECT_FALSE(review.is_dirty());
}

// Millisecond amounts this large must saturate when turned into frames; clamping then gives 62 s
// minus one step forward and 1 s plus one step back.
TEST(ReviewEdits, NudgeArithmeticDoesNotOverflow) {
  Review review(one_recording(), {});
  ASSERT_TRUE(review.apply(Edit::Next{}));
  ASSERT_TRUE(review.apply(Edit::Nudge{INT64_MAX}));
  EXPECT_EQ(review.selected_frame(), s(62) - R);
  ASSERT_TRUE(review.apply(Edit::Nudge{INT64_MIN}));
  EXPECT_EQ(review.selected_frame(), s(1) + R);
}

// Two recordings, one per side; side A's recording holds the music listed for side B.
AlbumAnalysis two_recordings() {
  // Side A's listed tracks total 98 s and side B's 116 s; both sides carry length doubts and side
  // B a moved start.
  AlbumAnalysis a;
  a.files.push_back(file(100, {{40.0, 41.0, 30.0f}, {70.0, 71.0, 30.0f}}, "one.wav"));
  a.files.push_back(file(120, {{20.0, 21.0, 30.0f}}, "two.wav"));
  a.sides.push_back(side("A", 0, s(1), s(99), {s(41)}, {{60.0}, {38.0}}));
  a.sides.push_back(side("B", 1, s(2), s(118), {s(21), s(71)}, {{20.0}, {50.0}, {46.0}}));
  a.sides[0].length_flagged = true;
  a.sides[1].length_flagged = true;
  a.sides[1].start_moved = true;
  a.sides[0].hidden = HiddenReport{95.0, 99.0, s(95), s(99), false};
  return a;
}

// Each edge's limits come from its own recording: side A's end may reach one.wav's 100 s, and side
// B's start may go down to frame 0 of two.wav but must stay below its first cut at 21 s.
TEST(ReviewEdits, EdgesMoveWithinTheirOwnRecording) {
  Review review(two_recordings(), {});
  // Side A's end may reach the end of its own recording, not side B's start in the other one.
  EXPECT_EQ(review.limits(Marker::end()).highest, s(100));
  ASSERT_TRUE(review.apply(Edit::NextSide{}));
  const Limits start = review.limits(Marker::start());
  EXPECT_EQ(start.lowest, 0u);
  EXPECT_LT(start.highest, s(21));
  ASSERT_TRUE(review.apply(Edit::Nudge{-5000}));
  EXPECT_EQ(review.selected_frame(), 0u);
}

// A swap exchanges the sides' recordings and edges but keeps their names, replans each side's cuts
// from its listed tracks on the new recording's gaps, clears the mapping flags, carries the hidden
// track with its recording and selects the start of the current side.
TEST(ReviewEdits, SwapReplansBothSidesAndUndoBringsThemBack) {
  split::cuts::CutOptions options;
  Review review(two_recordings(), options);
  ASSERT_TRUE(review.apply(Edit::NextSide{}));
  ASSERT_TRUE(review.apply(Edit::Next{}));
  Whole was = whole(review);

  ASSERT_TRUE(review.apply(Edit::Swap{0, 1}));
  const AlbumAnalysis& a = review.analysis;
  for (std::size_t i : {0u, 1u}) {
    const SideState& side = review.sides[i];
    const FileReport& f = a.files[side.file_index];
    // The expected cuts come from the same planner on the same gaps, lengths and span in seconds,
    // with each cut rounded to the nearest frame and marked unedited.
    auto plan = split::cuts::plan_side(f.gaps, review.listed[i],
                                       {static_cast<double>(side.start) / R, static_cast<double>(side.end) / R},
                                       options);
    std::vector<CutState> expected;
    for (const auto& c : plan.cuts) {
      expected.push_back(CutState{static_cast<std::uint64_t>(std::llround(c.at * R)), c.confidence, c.flagged, false});
    }
    EXPECT_EQ(side.cuts, expected) << i;
    EXPECT_FALSE(side.mapping_flagged);
  }
  EXPECT_EQ(review.sides[0].cuts.size(), 1u);
  EXPECT_EQ(review.sides[1].cuts.size(), 2u);
  EXPECT_EQ(review.sides[0].name, "A");
  EXPECT_EQ(review.sides[0].file_index, 1u);
  EXPECT_EQ(review.sides[0].start, s(2));
  EXPECT_TRUE(review.sides[0].start_flagged);
  EXPECT_EQ(review.sides[0].track_count, 2u);
  EXPECT_EQ(review.sides[1].file_index, 0u);
  EXPECT_EQ(review.sides[1].end, s(99));
  EXPECT_FALSE(review.hidden[0]);
  ASSERT_TRUE(review.hidden[1]);
  EXPECT_EQ(review.marker, Marker::start());
  EXPECT_EQ(review.current, 1u);

  ASSERT_TRUE(review.apply(Edit::Undo{}));
  EXPECT_TRUE(whole(review) == was);
  EXPECT_EQ(refusal(review.apply(Edit::Undo{})), "nothing to undo");

  // Out of range, or with itself: nothing happens.
  EXPECT_TRUE(review.apply(Edit::Swap{0, 5}));
  EXPECT_TRUE(review.apply(Edit::Swap{1, 1}));
  EXPECT_TRUE(review.undo.empty());
}

// A side's edges in doubt belong to its recording: a swap carries each side's end-in-doubt flag
// with it, and undo brings it back.
TEST(ReviewEdits, ASwapCarriesEachSidesEndInDoubt) {
  // The end-in-doubt flag stays with one.wav's edges, so after the swap it is on side B, whose
  // last exported track is flagged.
  AlbumAnalysis a = two_recordings();
  a.sides[0].end_doubtful = true;
  Review review(a, {});
  ASSERT_TRUE(review.sides[0].end_flagged);
  ASSERT_FALSE(review.sides[1].end_flagged);
  ASSERT_TRUE(review.apply(Edit::Swap{0, 1}));
  EXPECT_FALSE(review.sides[0].end_flagged);
  EXPECT_TRUE(review.sides[1].end_flagged);
  auto built = review.build(false);
  ASSERT_TRUE(built);
  EXPECT_FALSE(built->sides[0].end_doubtful);
  EXPECT_TRUE(built->sides[1].end_doubtful);
  EXPECT_TRUE(built->sides[1].tracks.back().flagged);
  ASSERT_TRUE(review.apply(Edit::Undo{}));
  EXPECT_TRUE(review.sides[0].end_flagged);
  EXPECT_FALSE(review.sides[1].end_flagged);
}

// A swap plans the sides afresh on their new recordings; a cut between two parts of a medley,
// placed from their shares of its length, still needs review, however sure the new plan is.
TEST(ReviewEdits, ASwapKeepsTheCutsBetweenMedleyPartsFlagged) {
  split::cuts::CutOptions options;
  AlbumAnalysis a = two_recordings();
  // Side B's lengths fit the first recording's gaps, where the swap puts it.
  a.sides[1].tracks[0].listed = 40.0;
  a.sides[1].tracks[1].listed = 30.0;
  a.sides[1].tracks[2].listed = 28.0;
  // The two last tracks share one estimate group, so the cut between them, cut 1, stays flagged
  // whatever the plan says.
  a.sides[1].tracks[1].estimate_group = 4;
  a.sides[1].tracks[2].estimate_group = 4;
  Review review(a, options);
  ASSERT_TRUE(review.apply(Edit::Swap{0, 1}));
  const SideState& b = review.sides[1];
  const FileReport& f = review.analysis.files[b.file_index];
  auto plan = split::cuts::plan_side(f.gaps, review.listed[1],
                                     {static_cast<double>(b.start) / R, static_cast<double>(b.end) / R}, options);
  ASSERT_EQ(plan.cuts.size(), 2u);
  ASSERT_FALSE(plan.cuts[1].flagged);  // the plan alone is sure of it
  ASSERT_EQ(b.cuts.size(), 2u);
  EXPECT_EQ(b.cuts[0].flagged, plan.cuts[0].flagged);
  EXPECT_TRUE(b.cuts[1].flagged);
}

TEST(ReviewBuild, RefusesWrongCutCounts) {
  AlbumAnalysis a;
  a.files.push_back(file(600, {}));
  std::vector<std::uint64_t> six;
  for (int k = 1; k <= 6; ++k) six.push_back(s(60.0 * k));
  // Six cuts for five tracks; the review keeps four, so two added cuts make two too many and
  // resizing to three leaves one short.
  SideReport named = side("A", 0, 0, s(500), six);
  named.tracks.resize(5);
  a.sides.push_back(named);
  Review review(a, {});
  // The review keeps only as many cuts as the tracks need; give it the extra ones.
  review.sides[0].cuts.push_back(CutState{s(450), 1.0, false, true});
  review.sides[0].cuts.push_back(CutState{s(470), 1.0, false, true});
  EXPECT_EQ(review.build(false).error().message(), "side A has 2 cuts too many");
  review.sides[0].cuts.resize(3);
  EXPECT_EQ(review.build(false).error().message(), "side A needs 1 more cut");
  // Without a name the side is called "the recording" in the refusal.
  review.sides[0].name = "";
  review.sides[0].cuts.resize(2);
  EXPECT_EQ(review.build(false).error(), Refused::too_few("the recording", 2));
  EXPECT_EQ(review.build(false).error().message(), "the recording needs 2 more cuts");
  EXPECT_EQ(Refused::too_many("side B", 1).message(), "side B has 1 cut too many");

  // A side with no tracks needs no cuts, so an empty cut list builds.
  review.sides[0].track_count = 0;
  review.sides[0].cuts.clear();
  EXPECT_TRUE(review.build(false));
}

// The rebuild derives times from frames, rounds seconds and confidences to three decimals and
// gives each track the lower confidence of the cuts around it: track 0 gets 0.457 from cut 0,
// track 1 the lower of 0.457 and 0.8, and track 2 0.8 from cut 1.
TEST(ReviewBuild, RebuildsTheAnalysisFromTheSides) {
  AlbumAnalysis a = one_recording();
  a.sides[0].listed = 100.0;
  a.sides[0].tracks[0].confidence = 0.1;  // replaced by the rebuild
  Review review(a, {});
  review.sides[0].cuts[0].frame = 1'000'000;
  review.sides[0].cuts[0].confidence = 0.45678;
  review.sides[0].cuts[1].confidence = 0.8;
  review.sides[0].start_flagged = true;
  review.sides[1].end = s(197);  // inside the hidden stretch

  auto built = review.build(false);
  ASSERT_TRUE(built);
  const SideReport& A = built->sides[0];
  EXPECT_EQ(A.tracks[0].end_frame, 1'000'000u);
  EXPECT_EQ(A.tracks[0].end, 22.676);
  EXPECT_EQ(A.tracks[0].confidence, 0.457);
  EXPECT_TRUE(A.tracks[0].flagged);  // the start is flagged
  EXPECT_EQ(A.tracks[1].confidence, 0.457);
  EXPECT_EQ(A.tracks[2].start, 62.0);
  EXPECT_EQ(A.tracks[2].confidence, 0.8);
  ASSERT_EQ(A.cuts.size(), 2u);
  EXPECT_EQ(A.cuts[0].at, 22.676);
  EXPECT_TRUE(A.start_moved);
  // The difference is the side's 98 s (1 s to 99 s) minus the 100 s listed.
  ASSERT_TRUE(A.difference);
  EXPECT_EQ(*A.difference, -2.0);
  const SideReport& B = built->sides[1];
  EXPECT_EQ(B.end_frame, s(197));
  EXPECT_EQ(B.end, 197.0);
  // An end inside the hidden stretch moves the stretch's first frame to the end while its start in
  // seconds stays at 195 s.
  ASSERT_TRUE(B.hidden);
  EXPECT_EQ(B.hidden->from_frame, s(197));
  EXPECT_EQ(B.hidden->to_frame, s(199));
  EXPECT_EQ(B.hidden->start, 195.0);
  EXPECT_TRUE(B.length_flagged);
  // Warnings are recomputed from the rebuilt sides instead of being copied from the analysis.
  EXPECT_EQ(built->warnings, analyze::warnings(built->sides, built->missing_sides));

  review.sides[1].end = s(199.5);  // past the hidden stretch
  EXPECT_FALSE(review.build(false)->sides[1].hidden);
}

// An end the analysis left in doubt flags the side's last track until the end is moved or the
// flags are accepted; a start in doubt keeps its own warning, not the lead-in's.
TEST(ReviewBuild, EdgesInDoubtStayFlaggedUntilMovedOrAccepted) {
  // The doubt flags of the analysis become the sides' edge flags; a start in doubt is exported as
  // doubtful, not as moved.
  AlbumAnalysis a = one_recording();
  a.sides[0].end_doubtful = true;
  a.sides[1].start_doubtful = true;
  Review review(a, {});
  EXPECT_TRUE(review.sides[0].end_flagged);
  EXPECT_TRUE(review.sides[1].start_flagged);

  auto built = review.build(false);
  ASSERT_TRUE(built);
  EXPECT_TRUE(built->sides[0].end_doubtful);
  EXPECT_TRUE(built->sides[0].tracks.back().flagged);
  EXPECT_TRUE(built->sides[1].start_doubtful);
  EXPECT_FALSE(built->sides[1].start_moved);
  EXPECT_TRUE(built->sides[1].tracks.front().flagged);
  EXPECT_EQ(built->warnings, analyze::warnings(built->sides, built->missing_sides));

  auto accepted = review.build(true);
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(accepted->sides[0].end_doubtful);
  EXPECT_FALSE(accepted->sides[1].start_doubtful);

  // The marker field is set directly to select side A's end without navigating.
  review.marker = Marker::end();
  ASSERT_TRUE(review.apply(Edit::Nudge{-1}));
  // Moving an edge clears that edge's flag, so the export no longer reports it in doubt.
  EXPECT_FALSE(review.sides[0].end_flagged);
  EXPECT_FALSE(review.build(false)->sides[0].end_doubtful);
}

TEST(ReviewBuild, AcceptedClearsEveryFlag) {
  Review review(one_recording(), {});
  review.sides[0].start_flagged = true;
  auto built = review.build(true);
  ASSERT_TRUE(built);
  for (const SideReport& side : built->sides) {
    EXPECT_FALSE(side.length_flagged);
    EXPECT_FALSE(side.start_moved);
    for (const auto& t : side.tracks) EXPECT_FALSE(t.flagged);
    for (const auto& c : side.cuts) EXPECT_FALSE(c.flagged);
  }
  // With every flag cleared the warnings match those of sides with no missing side.
  EXPECT_EQ(built->warnings, analyze::warnings(built->sides, 0));
}

std::string restore_error(AlbumAnalysis a, std::vector<SideState> sides) {
  auto r = Review::restore(std::move(a), {}, std::move(sides));
  return r ? std::string("ok") : r.error();
}

// Each case changes one field of sides the review itself produced and expects the refusal sentence
// naming the first side that fails.
TEST(ReviewRestore, ChecksTheSavedSides) {
  const std::vector<SideState> good = Review(one_recording(), {}).sides;
  EXPECT_EQ(restore_error(one_recording(), good), "ok");

  auto changed = [&](auto change) {
    std::vector<SideState> sides = good;
    change(sides);
    return restore_error(one_recording(), sides);
  };
  EXPECT_EQ(changed([](auto& v) { v.push_back(v[0]); }), "they have 3 sides, the release 2");
  // Swapping the two sides gives side A side B's span and track count, which do not fit.
  EXPECT_EQ(changed([](auto& v) { std::swap(v[0], v[1]); }), "side A doesn't fit the recordings");
  EXPECT_EQ(changed([](auto& v) { v[1].file_index = 1; }), "side B is on a recording that isn't given");
  EXPECT_EQ(changed([](auto& v) { v[1].track_count = 3; }), "side B doesn't fit the recordings");
  // The recording is 200 s long, so one frame past it is refused.
  EXPECT_EQ(changed([](auto& v) { v[1].end = s(200) + 1; }), "side B doesn't fit the recordings");
  EXPECT_EQ(changed([](auto& v) { v[0].cuts[0].frame = v[0].start; }), "side A doesn't fit the recordings");
  EXPECT_EQ(changed([](auto& v) { v[0].cuts[1].frame = v[0].cuts[0].frame; }), "side A doesn't fit the recordings");
  // Side B starting at 98 s overlaps side A, which ends at 99 s; starting exactly at 99 s only
  // touches.
  EXPECT_EQ(changed([](auto& v) { v[1].start = s(98); }), "their sides overlap");
  EXPECT_EQ(changed([](auto& v) { v[1].start = v[0].end; }), "ok");  // touching is fine

  AlbumAnalysis two = two_recordings();
  // Moving side B onto one.wav, 99 s to 100 s with two cuts, leaves two.wav holding no side.
  std::vector<SideState> on_one = Review(two, {}).sides;
  on_one[1].file_index = 0;
  on_one[1].start = s(99);
  on_one[1].end = s(100);
  on_one[1].cuts = {CutState{s(99.3), 1, false, true}, CutState{s(99.6), 1, false, true}};
  EXPECT_EQ(restore_error(two, on_one), "they leave a recording unused");
}

// A restore takes the given sides as its saved state, so an edited cut is not a change; it starts
// on the first side's start with no undo steps and the hidden track found by the fresh analysis.
TEST(ReviewRestore, StartsCleanAtTheFirstSide) {
  std::vector<SideState> sides = Review(one_recording(), {}).sides;
  sides[0].cuts[0] = CutState{s(33), 1.0, false, true};
  auto r = Review::restore(one_recording(), {}, sides);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->is_dirty());
  EXPECT_EQ(r->sides, sides);
  EXPECT_EQ(r->current, 0u);
  EXPECT_EQ(r->marker, Marker::start());
  EXPECT_TRUE(r->undo.empty());
  EXPECT_FALSE(r->hidden[0]);
  ASSERT_TRUE(r->hidden[1]);
  EXPECT_EQ(r->hidden[1]->to_frame, s(199));
}

// The hidden track follows the recording a side now lies on, not the side it was found with.
TEST(ReviewRestore, SwappedSideKeepsItsRecordingsHiddenTrack) {
  Review review(two_recordings(), {});
  ASSERT_TRUE(review.apply(Edit::Swap{0, 1}));
  // The saved sides are those of the swapped review; a fresh analysis assigns as before.
  auto r = Review::restore(two_recordings(), {}, review.sides);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->hidden[0]);
  ASSERT_TRUE(r->hidden[1]);  // side B now lies on one.wav, which holds the hidden track
  EXPECT_EQ(r->hidden[1]->to_frame, s(99));
}

}  // namespace
}  // namespace core::review
