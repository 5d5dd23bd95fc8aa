/*
 * Tests of album analysis, built on synthetic level envelopes rather than audio. `analyzed` and
 * `recordings` derive each recording's levels, quiet mask, gaps and frame count from an envelope
 * alone, and `release_of` makes a release from positions and listed seconds. The tests then run
 * `analyze_loaded`, `side_fit`, `album_sides`, `warnings`, `to_frame`, `fmt_secs` and the error
 * texts, and check side spans, cuts, hidden spans, flags and the exact warning wording against
 * numbers worked out from the envelopes.
 */
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/analysis/analyze.h"
#include "testing/envelopes.h"

namespace core::analyze {
namespace {

using testing_support::EnvelopeBuilder;
using ::testing::ElementsAre;

// Frame counts and frame positions follow from this rate: a side starting at 14.3 s starts at
// frame 14.3 × 44100 = 630630.
constexpr std::uint32_t kRate = 44100;
// Whole sides are built from 100 ms windows: the same levels and gaps at a tenth of the work.
constexpr double kCoarse = 0.1;

// An analysed recording made from an envelope alone, as `Analyzed::load` would derive it.
Analyzed analyzed(audio::Envelope envelope) {
  Analyzed a;
  a.envelope = std::move(envelope);
  // Each step needs the one before: the quiet mask is judged against the levels, and gaps are
  // sought with both the levels and the mask.
  a.levels = audio::gaps::levels(a.envelope);
  a.quiet = audio::gaps::quiet_mask(a.envelope, a.levels);
  a.gaps = audio::gaps::find_gaps_in(a.envelope, a.levels, a.quiet);
  a.info.sample_rate = kRate;
  a.info.channels = 2;
  a.info.bits = 16;
  // Frames are the envelope's duration times the rate, rounded, so a 130 s envelope gives 5733000
  // frames.
  a.info.frames = static_cast<std::uint64_t>(std::llround(a.envelope.duration_secs * kRate));
  return a;
}

// Paths are named by input index (side0.wav, side1.wav, …), so a test can check that the file
// reports keep input order even when sides are assigned to files out of order.
Recordings recordings(std::vector<audio::Envelope> envelopes) {
  Recordings r;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    r.paths.push_back("side" + std::to_string(i) + ".wav");
    r.analyses.push_back(analyzed(std::move(envelopes[i])));
  }
  return r;
}

// A track's position and its listed length in whole seconds; nullopt gives a track without a
// duration.
struct T {
  std::string position;
  std::optional<std::uint64_t> secs;
};
// Each track is titled "Song " plus its position, and its duration is taken as given.
release::Release release_of(const std::vector<T>& tracks) {
  release::Release r;
  for (const auto& t : tracks) {
    release::Track track;
    track.position = t.position;
    track.title = "Song " + t.position;
    track.duration = t.secs;
    r.tracks.push_back(track);
  }
  return r;
}

// Steady music at `db` ± 3 dB for `secs` seconds.
audio::Envelope music(double secs, float db = -15.0f) {
  return EnvelopeBuilder(kCoarse).jitter(secs, db, 3.0f).build();
}

// With trim off, `analyze_loaded` never looks for the music inside a stretch, so each side starts
// from its whole stretch of the recording.
AnalyzeOptions options(bool trim = true) {
  AnalyzeOptions o;
  o.trim = trim;
  return o;
}

// Three sides of 10 minutes recorded in one file, two 4 s breaks between them.
audio::Envelope three_sides() {
  // 600 + 4 + 600 + 4 + 600 = 1808 s in all: side B starts at 604 s and side C ends at 1808 s, as
  // the first test asserts.
  return EnvelopeBuilder(kCoarse)
      .jitter(600, -15, 3, 1)
      .of(4, -120)
      .jitter(600, -15, 3, 2)
      .of(4, -120)
      .jitter(600, -15, 3, 3)
      .build();
}

// Four listed sides but only two breaks: `album_sides` yields three stretches, so one side has no
// source, `missing_sides` is 1, and its warning comes first because `warnings` emits it before any
// per-side text.
TEST(AnalyzeAlbum, OneRecordingOfAFourSidedAlbumWithTwoBreaksMissesASide) {
  const auto rel = release_of({{"A1", 600}, {"B1", 600}, {"C1", 600}, {"D1", 600}});
  const auto result = analyze_loaded(recordings({three_sides()}), rel, options());
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->sides.size(), 3u);
  EXPECT_EQ(result->missing_sides, 1u);
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings.front(),
            "found only 3 of 4 sides in the recording; the rest are missing");
  EXPECT_EQ(result->sides[1].name, "B");
  EXPECT_EQ(result->sides[2].name, "C");
  EXPECT_NEAR(result->sides[1].start, 604.0, 0.05);
  EXPECT_NEAR(result->sides[2].end, 1808.0, 0.05);
  for (const auto& side : result->sides) EXPECT_EQ(side.file, 0u);
}

// The three sides found fit within 0.1 s, and the side with no stretch counts as off by its whole
// listed 600 s.
TEST(AnalyzeAlbum, SideFitCountsAMissingSideWithItsWholeListedLength) {
  const auto rel = release_of({{"A1", 600}, {"B1", 600}, {"C1", 600}, {"D1", 600}});
  const auto fit = recordings({three_sides()}).side_fit(rel);
  const auto* offsets = std::get_if<SideFit::Offsets>(&fit.kind);
  ASSERT_NE(offsets, nullptr);
  ASSERT_EQ(offsets->values.size(), 4u);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_LT(offsets->values[k], 0.1) << k;
  EXPECT_EQ(offsets->values[3], 600.0);
}

// The threshold is 10% of the listed 1140 s, which is 114 s. A 21-minute recording is 120 s over,
// so it is flagged, and the warning shows 1140 + 120 = 1260 s as 21:00. At 20:50 it is 110 s over,
// so nothing is flagged.
TEST(AnalyzeAlbum, LengthWarningOnlyBeyondTenPercent) {
  const auto rel = release_of({{"A1", 19 * 60}, {"B1", 19 * 60}});
  {
    const auto result =
        analyze_loaded(recordings({music(21 * 60), music(19 * 60)}), rel, options());
    ASSERT_TRUE(result);
    const auto& a = result->sides[0];
    EXPECT_EQ(a.listed, 1140.0);
    EXPECT_EQ(a.difference, 120.0);
    EXPECT_TRUE(a.length_flagged);
    EXPECT_FALSE(result->sides[1].length_flagged);
    EXPECT_THAT(result->warnings,
                ElementsAre("side A: recorded length 21:00 differs from the listed 19:00 by more "
                            "than 10%"));
  }
  {
    const auto result =
        analyze_loaded(recordings({music(20 * 60 + 50), music(19 * 60)}), rel, options());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->sides[0].difference, 110.0);
    EXPECT_FALSE(result->sides[0].length_flagged);
    EXPECT_TRUE(result->warnings.empty());
  }
}

// A side planned as 3:33 against a listed 3:30, followed after 5 s of silence by half a minute of
// sound, quiet enough to be run-out groove or loud enough to be a hidden track: neither is part of
// the listed music, so the length compared with the listing is that of the music the side keeps
// (as the review counts it when it rebuilds the side).
TEST(AnalyzeAlbum, TheLengthWarningCountsTheMusicTheSideKeeps) {
  // Listed 100 + 110 = 210 s. The music kept runs from 2 s (after the -58 dB second) to 2 + 100 +
  // 2 + 111 = 215 s, which is 213 s recorded, 3 s over and under the 21 s threshold. The tail
  // after the 5 s silence is split off as the hidden span in either case.
  const auto rel = release_of({{"A1", 100}, {"A2", 110}});
  for (const float tail : {-30.0f, -20.0f}) {
    SCOPED_TRACE(tail);
    const auto env = EnvelopeBuilder(kCoarse)
                         .of(2, -58)
                         .jitter(100, -15, 3, 1)
                         .of(2, -120)
                         .jitter(111, -15, 3, 2)
                         .of(5, -120)
                         .of(30, tail)
                         .of(3, -120)
                         .build();
    const auto result = analyze_loaded(recordings({env}), rel, options());
    ASSERT_TRUE(result) << result.error().message();
    const auto& side = result->sides[0];
    ASSERT_TRUE(side.hidden);
    // Quiet means under the typical -15 dB less 10 dB, so the -30 dB tail is quiet and the -20 dB
    // tail is not.
    EXPECT_EQ(side.hidden->quiet, tail < -25);
    EXPECT_EQ(side.end, 215.0);
    EXPECT_FALSE(side.length_flagged);
    EXPECT_EQ(side.difference, 3.0);
    for (const auto& w : result->warnings)
      EXPECT_EQ(w.find("recorded length"), std::string::npos) << w;
  }
}

// Listed 21 then 19 minutes against files of 19 then 21 minutes: the assignment puts file 1 on
// side A, so A's difference is 0.
TEST(AnalyzeAlbum, RecordingsSwappedWhenLengthsFitClearlyBetter) {
  const auto rel = release_of({{"A1", 21 * 60}, {"B1", 19 * 60}});
  const auto result = analyze_loaded(recordings({music(19 * 60), music(21 * 60)}), rel, options());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sides.size(), 2u);
  EXPECT_EQ(result->sides[0].name, "A");
  EXPECT_EQ(result->sides[0].file, 1u);
  EXPECT_EQ(result->sides[1].file, 0u);
  EXPECT_EQ(result->sides[0].difference, 0.0);
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_EQ(result->files[1].path, "side1.wav");
}

// Positions without letters give one unnamed side, labelled "the recording". Its first track has
// no duration, so the side has no listed length and is flagged for length, and every warning
// carries that label.
TEST(AnalyzeAlbum, MissingDurationsAndUnletteredPositions) {
  const auto result =
      analyze_loaded(recordings({music(300)}), release_of({{"1", std::nullopt}, {"2", 100}}),
                     options());
  ASSERT_TRUE(result);
  ASSERT_EQ(result->sides.size(), 1u);
  const auto& side = result->sides[0];
  EXPECT_EQ(side.name, "");
  EXPECT_FALSE(side.listed);
  EXPECT_FALSE(side.difference);
  EXPECT_TRUE(side.length_flagged);
  ASSERT_EQ(side.tracks.size(), 2u);
  EXPECT_EQ(side.tracks[1].position, "2");
  EXPECT_EQ(side.tracks[1].listed, 100.0);
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings.front(),
            "the recording: Discogs lacks durations, so check the side order");
  for (const auto& w : result->warnings) EXPECT_EQ(w.rfind("the recording: ", 0), 0u) << w;
}

TEST(AnalyzeAlbum, StartMovedPastLeadInNoise) {
  // Lead-in groove at the floor whose crackle (40 ms crackles 80 ms apart) keeps it sound.
  std::vector<float> crackle;
  // Four loud windows out of each twelve. With the existing comment's 40 ms crackles, the 1330
  // windows span 13.3 s, which after the 1 s at -55 dB puts the music at 14.3 s.
  for (int i = 0; i < 1330; ++i) crackle.push_back(i % 12 < 4 ? -32 : -55);
  const auto env =
      EnvelopeBuilder().of(1, -55).levels(crackle).jitter(200, -15, 3).of(2, -120).build();
  const auto result = analyze_loaded(recordings({env}), release_of({{"A1", 200}}), options());
  ASSERT_TRUE(result);
  const auto& side = result->sides[0];
  // A moved start flags the side's first boundary. That flags the only track while its confidence
  // stays 1.0, the minimum of the 1.0 given to each end boundary. The warning shows 14.3 s floored
  // to 0:14.
  EXPECT_TRUE(side.start_moved);
  EXPECT_EQ(side.start, 14.3);
  EXPECT_EQ(side.start_frame, 630630u);
  ASSERT_EQ(side.tracks.size(), 1u);
  EXPECT_TRUE(side.tracks[0].flagged);
  EXPECT_EQ(side.tracks[0].confidence, 1.0);
  EXPECT_THAT(result->warnings,
              ::testing::Contains("side A: start moved past lead-in groove noise to 0:14; check it"));
  EXPECT_THAT(result->warnings, ::testing::Contains("side A: 1 track(s) need review"));
}

// The level of the 20 s after the music, whether that sound should be judged quiet, and the side's
// expected last warning.
struct HiddenCase {
  float level;
  bool quiet;
  const char* warning;
};

void PrintTo(const HiddenCase& c, std::ostream* os) {
  *os << c.level << " dB, " << (c.quiet ? "quiet" : "sound");
}

class AnalyzeHidden : public ::testing::TestWithParam<HiddenCase> {};

// Sound after the listed music is judged only by its median. The envelope is 2 + 100 + 5 + 20 + 3
// = 130 s, so the side ends at 102 s and the hidden span runs 107–130 s, shown as 1:47–2:10. The
// hidden warning is the last one because `warnings` emits it last for each side.
TEST_P(AnalyzeHidden, AudioAfterTheListedMusicIsJudgedByItsMedian) {
  const auto& c = GetParam();
  // Typical level -15 (the music dominates); the -58 dB second keeps the floor below the hidden
  // audio so that it counts as sound.
  const auto env =
      EnvelopeBuilder().of(2, -58).of(100, -15).of(5, -120).of(20, c.level).of(3, -120).build();
  const auto result =
      analyze_loaded(recordings({env}), release_of({{"A1", 100}}), options(/*trim=*/false));
  ASSERT_TRUE(result);
  const auto& side = result->sides[0];
  ASSERT_TRUE(side.hidden);
  EXPECT_EQ(side.hidden->quiet, c.quiet);
  EXPECT_EQ(side.hidden->start, 107.0);
  EXPECT_EQ(side.hidden->end, 130.0);
  EXPECT_EQ(side.hidden->from_frame, side.end_frame);
  EXPECT_EQ(side.hidden->to_frame, 130u * kRate);
  EXPECT_EQ(side.end, 102.0);
  EXPECT_EQ(side.hidden_track().has_value(), !c.quiet);
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings.back(), c.warning);
}

// -25 dB is exactly the typical level less 10 dB; the test is strict, so that case counts as
// sound. Only non-quiet cases yield a `hidden_track`.
INSTANTIATE_TEST_SUITE_P(
    AnalyzeHiddenLevels, AnalyzeHidden,
    ::testing::Values(
        HiddenCase{-40, true, "side A: left out quiet sound at 1:47\u20132:10, probably run-out groove"},
        HiddenCase{-30, true, "side A: left out quiet sound at 1:47\u20132:10, probably run-out groove"},
        HiddenCase{-20, false, "side A: possible hidden or unlisted audio at 1:47\u20132:10"},
        HiddenCase{-25, false, "side A: possible hidden or unlisted audio at 1:47\u20132:10"}),
    [](const auto& info) {
      // Case names such as Minus40dBQuiet, built from the negated level and the expected verdict.
      return "Minus" + std::to_string(static_cast<int>(-info.param.level)) + "dB" +
             (info.param.quiet ? "Quiet" : "Sound");
    });

// A side as catalogues list real ones: an ordinary track, a medley given as an index entry with
// its length and parts without theirs, and another ordinary track. The record has three bands,
// with gaps only between them.
TEST(AnalyzeAlbum, MedleyPartsArePlannedFromTheirShareOfTheMedleyAndFlagged) {
  using discogs::model::RawRelease;
  using discogs::model::RawTrack;
  // Builds a raw catalogue entry with a type and a duration string, as a release would be read
  // before `Release::from` turns it into tracks.
  auto entry = [](std::string position, std::string type, std::string duration) {
    RawTrack t;
    t.position = std::move(position);
    t.type_ = std::move(type);
    t.title = "Song " + t.position;
    t.duration = std::move(duration);
    return t;
  };
  // An index entry of 5:03 = 303 s whose three parts have no lengths. Each part is planned from a
  // third of it, 101 s, which makes the side's listed length 123 + 303 + 120 = 546 s.
  RawTrack medley = entry("", "index", "5:03");
  medley.sub_tracks = {entry("A2a", "track", ""), entry("A2b", "track", ""),
                       entry("A2c", "track", "")};
  RawRelease raw;
  raw.tracklist = {entry("A1", "track", "2:03"), medley, entry("A3", "track", "2:00")};
  const auto rel = release::Release::from(std::move(raw));

  // Bands of 120, 97, 102, 99 and 117 s with gaps of 3, 1, 1 and 3 s. Each cut lands at a gap's
  // end: 124, 222, 325 and 427 s.
  const auto env = EnvelopeBuilder(kCoarse)
                       .of(1, -60)
                       .jitter(120, -15, 3, 1)
                       .of(3, -60)
                       .jitter(97, -15, 3, 2)
                       .of(1, -60)
                       .jitter(102, -15, 3, 4)
                       .of(1, -60)
                       .jitter(99, -15, 3, 5)
                       .of(3, -60)
                       .jitter(117, -15, 3, 3)
                       .of(2, -60)
                       .build();
  const auto result = analyze_loaded(recordings({env}), rel, options());
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->sides.size(), 1u);
  const auto& side = result->sides[0];
  EXPECT_EQ(side.listed, 546.0);
  EXPECT_FALSE(side.length_flagged);
  ASSERT_EQ(side.cuts.size(), 4u);
  // Every cut snaps to a gap, the medley's short pauses included; but those inside the medley
  // were found from estimated lengths and need review however sure the snap.
  EXPECT_NEAR(side.cuts[0].at, 124.0, 0.1);
  EXPECT_FALSE(side.cuts[0].flagged);
  EXPECT_NEAR(side.cuts[1].at, 222.0, 0.1);
  EXPECT_GT(side.cuts[1].confidence, 0.5);
  // Cuts 1 and 2 lie between the medley's parts, so `flag_estimated` flags them. Each part touches
  // one of them, which flags tracks 1 to 3, while cut 3 at the medley's end stays unflagged.
  EXPECT_TRUE(side.cuts[1].flagged);
  EXPECT_NEAR(side.cuts[2].at, 325.0, 0.1);
  EXPECT_GT(side.cuts[2].confidence, 0.5);
  EXPECT_TRUE(side.cuts[2].flagged);
  EXPECT_NEAR(side.cuts[3].at, 427.0, 0.1);
  EXPECT_FALSE(side.cuts[3].flagged);
  ASSERT_EQ(side.tracks.size(), 5u);
  EXPECT_EQ(side.tracks[1].listed, 101.0);
  const bool flagged[] = {false, true, true, true, false};
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(side.tracks[k].flagged, flagged[k]) << k;
  // The parts carry their group, for the review's re-planning and the page's estimate marker.
  EXPECT_FALSE(side.tracks[0].estimate_group);
  ASSERT_TRUE(side.tracks[1].estimate_group);
  EXPECT_EQ(side.tracks[2].estimate_group, side.tracks[1].estimate_group);
  EXPECT_EQ(side.tracks[3].estimate_group, side.tracks[1].estimate_group);
  EXPECT_FALSE(side.tracks[4].estimate_group);
  EXPECT_THAT(result->warnings, ElementsAre("side A: 3 track(s) need review"));

  // With the medley's length shared out, the side has a listed length to be identified by.
  const auto fit = recordings({env}).side_fit(rel);
  ASSERT_TRUE(std::holds_alternative<SideFit::Offsets>(fit.kind));
}

TEST(AnalyzeAlbum, RefusesFileCountsAndReleasesWithoutTracks) {
  // The release check runs before the file-count check, so the empty release reports no tracks
  // even though two files are given.
  const auto two = recordings({music(60), music(60)});
  auto result = analyze_loaded(two, release_of({{"A1", 60}}), options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "got 2 files for a release with 1 sides: give one file per side, or one file for the "
            "whole album");
  result = analyze_loaded(two, release::Release{}, options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "the release has no tracks to split");
}

TEST(AnalyzeSideFit, CountsAndDurations) {
  const auto two_sides = release_of({{"A1", 1140}, {"B1", 1140}});
  // One file of 1260 s against a listed 1140 s gives an offset of 120 s.
  const auto fit_one = recordings({music(1260)}).side_fit(release_of({{"A1", 1140}}));
  ASSERT_TRUE(std::holds_alternative<SideFit::Offsets>(fit_one.kind));
  EXPECT_THAT(std::get<SideFit::Offsets>(fit_one.kind).values, ElementsAre(120.0));

  const auto three = recordings({music(60), music(60), music(60)});
  const auto fit_three = three.side_fit(two_sides);
  const auto count = std::get_if<SideFit::SideCount>(&fit_three.kind);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->sides, 2u);
  EXPECT_EQ(count->files, 3u);

  const auto fit_none = three.side_fit(release::Release{});
  const auto none = std::get_if<SideFit::SideCount>(&fit_none.kind);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->sides, 0u);

  // A missing duration gives NoDurations only when the file count matches the sides. With three
  // files for two sides, SideCount is reported instead.
  const auto no_length = release_of({{"A1", 1140}, {"B1", std::nullopt}});
  EXPECT_TRUE(std::holds_alternative<SideFit::NoDurations>(
      recordings({music(60), music(60)}).side_fit(no_length).kind));
  EXPECT_TRUE(std::holds_alternative<SideFit::SideCount>(three.side_fit(no_length).kind));
}

TEST(AnalyzeAlbumSides, NoBreakGivesTheWholeRecording) {
  // 1200 s of music with no break yields one span covering the whole recording, even though two
  // sides are listed.
  const auto a = analyzed(music(1200));
  const auto spans = a.album_sides({600.0, 600.0}, {3, 3});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 0.0);
  EXPECT_EQ(spans[0].end, a.duration());
}

// Warnings come in a fixed order: length, start, tracks needing review, hidden audio. The recorded
// length shown is the listed 600 s less 70 s, i.e. 530 s, shown as 8:50, and the 9.5 s start is
// floored to 0:09.
TEST(AnalyzeWarnings, OrderAndTexts) {
  SideReport side;
  side.name = "B";
  side.listed = 600.0;
  side.difference = -70.0;
  side.length_flagged = true;
  side.start_moved = true;
  side.start = 9.5;
  side.tracks.resize(3);
  side.tracks[0].flagged = true;
  side.tracks[2].flagged = true;
  // A non-quiet span from 601 to 3725 s, shown as 10:01–1:02:05, which reaches the hours format.
  side.hidden = HiddenReport{601.0, 3725.0, 0, 0, false};
  EXPECT_THAT(warnings({side}, 0),
              ElementsAre("side B: recorded length 8:50 differs from the listed 10:00 by more than 10%",
                          "side B: start moved past lead-in groove noise to 0:09; check it",
                          "side B: 2 track(s) need review",
                          "side B: possible hidden or unlisted audio at 10:01\u20131:02:05"));
  // The dash is an en dash in UTF-8, whatever the compiler's character set.
  EXPECT_NE(warnings({side}, 0).back().find("10:01\xE2\x80\x93" "1:02:05"), std::string::npos);
}

TEST(AnalyzeToFrame, RoundsHalvesAwayAndClampsToTheRecording) {
  struct Case {
    double secs;
    std::uint64_t frame;
  };
  // At 4 frames a second, multiples of 0.125 s fall exactly on half frames.
  const std::vector<Case> cases = {
      {0.125, 1},  {0.375, 2},  {0.1, 0},     {-0.125, 0},  {-3.0, 0},
      {2.5, 10},   {2.625, 10}, {1e300, 10},  {std::numeric_limits<double>::infinity(), 10},
      {-std::numeric_limits<double>::infinity(), 0},        {std::nan(""), 0},
  };
  // At 4 frames a second: 0.125 s is half a frame and rounds to 1, and 0.375 s rounds to 2. 2.625
  // s rounds to 11 and is clamped to 10, the recording's length, as are huge values and infinity.
  // Negative values and NaN give 0.
  for (const auto& c : cases) EXPECT_EQ(to_frame(c.secs, 4, 10), c.frame) << c.secs;
}

TEST(AnalyzeFmtSecs, Table) {
  const std::vector<std::pair<double, std::string>> cases = {
      {59.99, "0:59"},
      {3599.5, "59:59"},
      {3600, "1:00:00"},
      {-3, "0:00"},
      {5, "0:05"},
      {3725, "1:02:05"},
      {59.9999999999, "1:00"},  // within half a nanosecond of the next second
      {59.999999, "0:59"},
      {std::nan(""), "0:00"},
      {-std::numeric_limits<double>::infinity(), "0:00"},
      // Beyond 2^64 seconds the text stops growing instead of overflowing.
      {std::numeric_limits<double>::infinity(), "5124095576030431:00:15"},
      {1e300, "5124095576030431:00:15"},
  };
  // 3599.5 s is floored to 59:59. 59.9999999999 s lies within half a nanosecond of 60 s and shows
  // 1:00. Infinity becomes 2^64 − 1 s, which is 5124095576030431 h and 15 s.
  for (const auto& [secs, text] : cases) EXPECT_EQ(fmt_secs(secs), text) << secs;
}

TEST(AnalyzeErrorText, Messages) {
  // Each error variant renders its fixed message, and the thread-start variant appends the
  // system's text after a colon.
  EXPECT_EQ(AnalyzeError(AnalyzeError::NoFiles{}).message(), "no files given");
  EXPECT_EQ(AnalyzeError(AnalyzeError::Panicked{}).message(), "analysis thread panicked");
  EXPECT_EQ(AnalyzeError(audio::AudioError::cancelled()).message(), "cancelled");
  EXPECT_EQ(AnalyzeError(AnalyzeError::NoThread{"Resource temporarily unavailable (os error 11)"})
                .message(),
            "could not start a reading thread: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace core::analyze
