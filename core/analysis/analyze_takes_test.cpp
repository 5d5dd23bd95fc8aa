// Whole-album takes as the record screen makes them: two sides in one file, the flip between
// them and the tail after the last side either digital silence or groove noise at the floor.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/analysis/analyze.h"
#include "core/audio/envelope.h"
#include "testing/groove.h"

namespace core::analyze {
namespace {

using testing_support::GrooveNoise;
using testing_support::GrooveSide;
using testing_support::GrooveTrack;

// Low rate and mono: the envelope, and so every decision, is the same as at 44.1 kHz for this
// music-like noise, at a fraction of the work.
constexpr std::uint32_t kRate = 8000;

struct Take {
  std::vector<float> samples;
  double side_b_at = 0;  // where side B's stretch (with its own groove) starts
  double end_a = 0;      // where side A's last track ends
};

// One side of three tracks with 2 s between them, `secs` long, in its own groove noise.
std::vector<float> side(std::uint64_t seed, double lead_in) {
  GrooveNoise noise;
  noise.crackles_per_sec = 2;
  std::vector<GrooveTrack> tracks{
      {.start = lead_in, .end = lead_in + 6.5, .level_db = -18},
      {.start = lead_in + 8.5, .end = lead_in + 15, .level_db = -16},
      {.start = lead_in + 17, .end = lead_in + 22.5, .level_db = -17},
  };
  return GrooveSide(kRate, 1, lead_in + 22.5 + 0.3, noise, tracks, seed).render_all();
}

// `secs` of digital silence or of groove noise alone.
std::vector<float> quiet(double secs, bool silent, std::uint64_t seed) {
  if (silent) return std::vector<float>(static_cast<std::size_t>(std::llround(secs * kRate)), 0.0f);
  GrooveNoise noise;
  noise.crackles_per_sec = 2;
  return GrooveSide(kRate, 1, secs, noise, {}, seed).render_all();
}

Take take(double flip, double tail, bool silent, std::uint64_t seed) {
  Take t;
  auto add = [&t](const std::vector<float>& v) { t.samples.insert(t.samples.end(), v.begin(), v.end()); };
  add(side(seed, 0.2));
  t.end_a = 0.2 + 22.5;
  add(quiet(flip, silent, seed + 100));
  t.side_b_at = static_cast<double>(t.samples.size()) / kRate;
  add(side(seed + 1, 0.2));
  add(quiet(tail, silent, seed + 200));
  return t;
}

Analyzed analyzed(const std::vector<float>& samples, std::uint32_t rate = kRate) {
  audio::envelope::Builder builder(rate, 1);
  builder.push(samples);
  Analyzed a;
  a.envelope = builder.envelope();
  a.levels = audio::gaps::levels(a.envelope);
  a.quiet = audio::gaps::quiet_mask(a.envelope, a.levels);
  a.gaps = audio::gaps::find_gaps_in(a.envelope, a.levels, a.quiet);
  a.info.sample_rate = rate;
  a.info.channels = 1;
  a.info.bits = 16;
  a.info.frames = samples.size();
  return a;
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
