// Whole-album takes as the record screen makes them: two sides in one file, the flip between
// them and the tail after the last side either digital silence or groove noise at the floor.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/analysis/analyze.h"
#include "testing/album_reports.h"
#include "testing/groove.h"

namespace core::analyze {
namespace {

using testing_support::GrooveNoise;
using testing_support::GrooveSide;
using testing_support::GrooveTrack;

// Low rate and mono: the envelope, and so every decision, is the same as at 44.1 kHz for this
// music-like noise, at a fraction of the work.
constexpr std::uint32_t kRate = 8000;

// One side of three tracks with 2 s between them in its own groove noise: 0.2 s of lead-in
// groove, 22.5 s of music and 0.3 s of run-out.
std::vector<float> side(std::uint64_t seed) {
  GrooveNoise noise;
  noise.crackles_per_sec = 2;
  std::vector<GrooveTrack> tracks{
      {.start = 0.2, .end = 6.7, .level_db = -18},
      {.start = 8.7, .end = 15.2, .level_db = -16},
      {.start = 17.2, .end = 22.7, .level_db = -17},
  };
  return GrooveSide(kRate, 1, 23, noise, tracks, seed).render_all();
}

// `secs` of digital silence or of groove noise alone.
std::vector<float> quiet(double secs, bool silent, std::uint64_t seed) {
  if (silent) return std::vector<float>(static_cast<std::size_t>(std::llround(secs * kRate)), 0.0f);
  GrooveNoise noise;
  noise.crackles_per_sec = 2;
  return GrooveSide(kRate, 1, secs, noise, {}, seed).render_all();
}

// Two sides recorded in one take: `lead` seconds before side A, the flip, side B and the tail
// left running after it, the quiet all digital silence or all groove noise.
struct Take {
  double lead = 0;
  double flip = 0;
  double tail = 0;
  bool silent = true;

  std::string name() const {
    return std::string(silent ? "silence" : "groove noise") + ", lead " + std::to_string(lead) +
           " s, flip " + std::to_string(flip) + " s, tail " + std::to_string(tail) + " s";
  }
  double side_a_music() const { return lead + 0.2; }
  double side_b_music() const { return lead + 23 + flip + 0.2; }

  std::vector<float> samples(std::uint64_t seed) const {
    std::vector<float> out;
    for (const auto& part : {quiet(lead, silent, seed + 10), side(seed), quiet(flip, silent, seed + 20),
                             side(seed + 1), quiet(tail, silent, seed + 30)})
      out.insert(out.end(), part.begin(), part.end());
    return out;
  }
};

Analyzed analyzed(const std::vector<float>& samples, std::uint32_t rate = kRate) {
  return testing_support::analyzed_samples(samples, rate);
}

release::Release two_sides() {
  release::Release r;
  for (const char* side : {"A", "B"}) {
    const std::uint64_t secs[] = {9, 8, 6};
    for (int i = 0; i < 3; ++i) {
      release::Track t;
      t.position = std::string(side) + std::to_string(i + 1);
      t.title = "Song " + t.position;
      t.duration = secs[i];
      r.tracks.push_back(t);
    }
  }
  return r;
}

release::Release without_lengths(release::Release r) {
  for (auto& t : r.tracks) t.duration.reset();
  return r;
}

// Quiet that runs to the end of a take (or from its start) is run-out or lead-in: it neither
// makes the take's typical level nor becomes a side break, however long it is and whether it is
// digital silence or groove noise; and a flip of digital silence is a break like one of groove
// noise.
TEST(AnalyzeTakes, TwoSidesInOneTakeWhateverTheQuietAroundThem) {
  std::vector<Take> takes;
  for (bool silent : {true, false}) {
    takes.push_back(Take{0, 5, 10, silent});
    takes.push_back(Take{0, 5, 60, silent});
    takes.push_back(Take{0, 15, 50, silent});
    takes.push_back(Take{30, 5, 60, silent});
  }
  std::uint64_t seed = 1;
  for (const Take& take : takes) {
    SCOPED_TRACE(take.name());
    Recordings r;
    r.paths = {"take.wav"};
    r.analyses.push_back(analyzed(take.samples(seed += 3)));
    for (const auto& rel : {two_sides(), without_lengths(two_sides())}) {
      SCOPED_TRACE(rel.tracks[0].duration ? "listed lengths" : "no lengths");
      const auto result = analyze_loaded(r, rel, AnalyzeOptions{});
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->missing_sides, 0u);
      ASSERT_EQ(result->sides.size(), 2u);
      const double music[] = {take.side_a_music(), take.side_b_music()};
      for (std::size_t k = 0; k < 2; ++k) {
        const SideReport& side = result->sides[k];
        SCOPED_TRACE("side " + side.name);
        EXPECT_NEAR(side.start, music[k] - 0.1, 0.15);
        EXPECT_NEAR(side.end, music[k] + 22.5 + 0.2, 0.3);
        ASSERT_EQ(side.cuts.size(), 2u);
        EXPECT_NEAR(side.cuts[0].at, music[k] + 8.5, 0.25);
        EXPECT_NEAR(side.cuts[1].at, music[k] + 17, 0.25);
      }
    }
  }
}

// ---- Sides of different pressings in one take ------------------------------------------------

// Two sides recorded in one take from records of different noise: side A's groove at about
// -70 dB, ending in its run-out and the arm lifting off, and 16 s later side B's at about -55 dB
// (a flip long enough that the break between the sides lies before side B's needle drop, however
// the quiet of the flip and of the intro is divided), its first track
// opening with a faint intro 3 dB over that noise. Each side is heard against its own noise: side
// A ends at its music, and side B starts where its intro becomes audible, not in its lead-in
// groove (which lies 15 dB over side A's noise) nor at side A's arm lift.
TEST(AnalyzeTakes, EachSideIsHeardAgainstItsOwnGroove) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    GrooveNoise quiet_groove = testing_support::pressing_noise(-70);
    quiet_groove.needle_drop = 0.3;
    quiet_groove.run_out_from = 60;
    quiet_groove.arm_lift = 68;
    GrooveSide a(kRate, 1, 85, quiet_groove,
                 {{.start = 2.5, .end = 30, .level_db = -17}, {.start = 32, .end = 60, .level_db = -16}},
                 seed);
    GrooveNoise loud_groove = testing_support::pressing_noise(-55);
    GrooveSide b = testing_support::faint_intro_side(loud_groove, 3, 10, 6, kRate, 1, seed + 10);
    const double b_at = static_cast<double>(a.frames()) / kRate;
    const double a_end = a.audible_end(1), b_start = b_at + b.audible_start(0);
    std::vector<float> take = a.render_all();
    const std::vector<float> second = b.render_all();
    take.insert(take.end(), second.begin(), second.end());

    release::Release rel;
    for (const auto& [name, side] : {std::pair<const char*, const GrooveSide*>{"A", &a}, {"B", &b}}) {
      const std::vector<double> listed = side->listed_secs();
      for (std::size_t i = 0; i < listed.size(); ++i) {
        release::Track t;
        t.position = std::string(name) + std::to_string(i + 1);
        t.title = "Song " + t.position;
        t.duration = static_cast<std::uint64_t>(listed[i]);
        rel.tracks.push_back(t);
      }
    }
    Recordings r;
    r.paths = {"take.wav"};
    r.analyses.push_back(analyzed(take));
    const auto result = analyze_loaded(r, rel, AnalyzeOptions{});
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->sides.size(), 2u);
    const SideReport& side_a = result->sides[0];
    const SideReport& side_b = result->sides[1];
    EXPECT_GE(side_a.end, a_end - 0.01);
    EXPECT_LE(side_a.end, a_end + 2.0) << "side A holds its run-out";
    EXPECT_FALSE(side_b.start_moved);
    EXPECT_LE(side_b.start, b_start + 0.25) << "side B's intro is left out";
    EXPECT_GE(side_b.start, b_start - 0.25) << "side B starts in its lead-in groove";
  }
}

// ---- Three tones with hiss between them ----------------------------------------------------

constexpr std::uint32_t kToneRate = 16000;

// 0.5 s of hiss, tones of 6, 6 and 5 s at 0.3 of full scale with 2 s of hiss between them, and
// 0.5 s of hiss after: the gaps lie at 6.5-8.5 s and 14.5-16.5 s. The hiss is white noise at
// 0.0005 of full scale, from `seed`.
std::vector<float> tones(double hz, std::uint64_t seed) {
  std::uint64_t state = seed;
  auto hiss = [&state] {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(0.0005 * (2.0 * static_cast<double>(z >> 11) * 0x1.0p-53 - 1.0));
  };
  std::vector<float> out;
  auto quiet = [&](double secs) {
    for (long i = 0; i < std::lround(secs * kToneRate); ++i) out.push_back(hiss());
  };
  auto tone = [&](double secs) {
    for (long i = 0; i < std::lround(secs * kToneRate); ++i)
      out.push_back(static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / kToneRate)));
  };
  quiet(0.5);
  tone(6);
  quiet(2);
  tone(6);
  quiet(2);
  tone(5);
  quiet(0.5);
  return out;
}

TEST(AnalyzeTakes, ThreeTonesAreCutAtTheEndsOfTheirGapsWhateverTheHiss) {
  release::Release rel;
  for (const char* position : {"A1", "A2", "A3", "B1", "B2", "B3"}) {
    release::Track t;
    t.position = position;
    t.title = position;
    t.duration = position[1] == '1' ? 7 : position[1] == '2' ? 8 : 6;
    rel.tracks.push_back(t);
  }
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    for (double hz : {330.0, 440.0, 550.0, 660.0}) {
      Recordings r;
      r.paths = {"a.wav", "b.wav"};
      r.analyses.push_back(analyzed(tones(hz, seed), kToneRate));
      r.analyses.push_back(analyzed(tones(hz, seed + 100), kToneRate));
      const auto result = analyze_loaded(r, rel, AnalyzeOptions{});
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(result->sides.size(), 2u);
      for (const auto& side : result->sides) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(hz) + " Hz, side " +
                     side.name);
        ASSERT_EQ(side.cuts.size(), 2u);
        EXPECT_NEAR(side.cuts[0].at, 8.5, 0.02);
        EXPECT_NEAR(side.cuts[1].at, 16.5, 0.02);
        for (const auto& cut : side.cuts) {
          EXPECT_FALSE(cut.flagged);
          EXPECT_GT(cut.confidence, 0.9);
        }
      }
    }
  }
}

}  // namespace
}  // namespace core::analyze
