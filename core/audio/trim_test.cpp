#include "core/audio/trim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/envelopes.h"

namespace core::audio::trim {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;
using testing_support::EnvelopeBuilder;

constexpr float kSilence = -120;
constexpr float kTypical = -15;

// Levels stated outright, so each case decides what counts as quiet.
const Levels kLevels{/*floor=*/-60, /*typical=*/kTypical, /*threshold=*/-45};

struct Side {
  Envelope env;
  Levels levels;
  std::vector<bool> quiet;

  explicit Side(const EnvelopeBuilder& b, Levels l = kLevels)
      : env(b.build()), levels(l), quiet(gaps::quiet_mask(env, levels)) {}

  std::optional<Music> music(double start = 0, double end = 1e9) const {
    return music_in(env, levels, quiet, start, end);
  }
};

MATCHER_P3(IsRun, start, end, music, "") {
  return std::abs(arg.start - start) < 1e-9 && std::abs(arg.end - end) < 1e-9 &&
         arg.music == music;
}

MATCHER_P3(IsMusic, start, end, lead_in, "") {
  return std::abs(arg.span.start - start) < 1e-9 && std::abs(arg.span.end - end) < 1e-9 &&
         arg.lead_in == lead_in;
}

TEST(TrimMusicIn, MusicBetweenSilencesWithMeasuredLevels) {
  EnvelopeBuilder b;
  b.of(12, kSilence).jitter(288, kTypical, 3).of(10, kSilence);
  const Envelope env = b.build();
  const Levels levels = gaps::levels(env);
  const auto quiet = gaps::quiet_mask(env, levels);
  EXPECT_THAT(music_in(env, levels, quiet, 0, 310), Optional(IsMusic(12, 300, false)));
  // The window limits the search, rounded inwards to whole windows.
  EXPECT_THAT(music_in(env, levels, quiet, 20.001, 250.009), Optional(IsMusic(20.01, 250, false)));
}

TEST(TrimMusicIn, NothingOutsideTheRecordingOrWithoutSustainedSound) {
  Side side(EnvelopeBuilder().of(2, kSilence).of(20, kTypical).of(2, kSilence));
  EXPECT_FALSE(side.music(400, 500));
  EXPECT_FALSE(side.music(-5, -1));
  // A burst of 0.8 s is never sustained.
  EXPECT_FALSE(Side(EnvelopeBuilder().of(2, kSilence).of(0.8, kTypical).of(2, kSilence)).music());
  // Only groove noise.
  EXPECT_FALSE(Side(EnvelopeBuilder().of(2, kSilence).of(20, -40).of(2, kSilence)).music());
}

TEST(TrimMusicIn, AShortBurstNeverStartsTheSpan) {
  Side side(EnvelopeBuilder().of(2, kSilence).of(0.8, kTypical).of(3, kSilence).of(60, kTypical)
                .of(2, kSilence));
  EXPECT_THAT(side.music(), Optional(IsMusic(5.8, 65.8, false)));
}

TEST(TrimMusicIn, TrailingGrooveNoiseIsDropped) {
  // 3 s at 25 dB below typical after 2 s of silence: groove noise at the end.
  Side side(EnvelopeBuilder().of(5, kSilence).of(195, kTypical).of(2, kSilence).of(3, -40)
                .of(5, kSilence));
  EXPECT_THAT(side.music(), Optional(IsMusic(5, 200, false)));
  // The same before the music.
  Side front(EnvelopeBuilder().of(2, kSilence).of(3, -40).of(1, kSilence).of(100, kTypical)
                 .of(2, kSilence));
  EXPECT_THAT(front.music(), Optional(IsMusic(6, 106, false)));
  // At 18 dB below typical a single burst is neither groove noise nor a run-out tail.
  Side single(EnvelopeBuilder().of(5, kSilence).of(195, kTypical).of(3, kSilence).of(1.5, -33)
                  .of(5, kSilence));
  EXPECT_THAT(single.music(), Optional(IsMusic(5, 204.5, false)));
}

// A last run that holds one second at the music's level is music: it stays, and its end is not
// in doubt, whether it lies after digital silence at the level of groove noise (a second of it
// loud) or after groove noise quiet and short enough to be run-out (a second of it loud). Neither
// dies away, as a chord would.
TEST(TrimMusicIn, ALastRunWithASecondAtTheMusicsLevelStays) {
  struct Case {
    const char* name;
    float pause_db;
    float tail_db;
    double end;
  };
  const Case cases[] = {{"at the groove noise's level after silence", kSilence, -40, 206},
                        {"quiet and short after groove noise", -50, -30, 206}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side side(EnvelopeBuilder().of(5, kSilence).of(195, kTypical).of(2, c.pause_db).of(3, c.tail_db)
                  .of(1, kTypical).of(5, c.pause_db));
    const auto music = side.music();
    ASSERT_TRUE(music);
    EXPECT_NEAR(music->span.end, c.end, 0.05);
    EXPECT_FALSE(music->end_doubtful);
  }
}

TEST(TrimMusicIn, RunOutGrooveAfterTheLastTrackIsDropped) {
  // Three bursts 18 dB below typical, 1 s apart, after a silence of at least 2 s.
  auto run_out = [](double silence) {
    EnvelopeBuilder b;
    b.of(5, kSilence).of(195, kTypical).of(silence, kSilence);
    for (int i = 0; i < 3; ++i) b.of(1.5, -33).of(1, kSilence);
    b.of(4, kSilence);
    return Side(b);
  };
  EXPECT_THAT(run_out(3).music(), Optional(IsMusic(5, 200, false)));
  EXPECT_THAT(run_out(2).music(), Optional(IsMusic(5, 200, false)));
  EXPECT_THAT(run_out(1.9).music(), Optional(IsMusic(5, 208.4, false)));
}

TEST(TrimMusicIn, QuietRunsBeforeTheMusicAreDropped) {
  Side side(EnvelopeBuilder().of(2, kSilence).of(1.5, -33).of(1, kSilence).of(1.5, -33)
                .of(3, kSilence).of(100, kTypical).of(2, kSilence));
  EXPECT_THAT(side.music(), Optional(IsMusic(9, 109, false)));
}

TEST(TrimMusicIn, EdgesReachOverWindowsAboveTheFloor) {
  // -50 dB is quiet (below -45) but above floor + 3: the span reaches over it at both ends.
  Side side(EnvelopeBuilder().of(2, kSilence).of(0.3, -50).of(100, kTypical).of(0.04, -50)
                .of(0.04, kSilence).of(0.04, -50).of(3, kSilence));
  EXPECT_THAT(side.music(), Optional(IsMusic(2, 102.42, false)));
}

TEST(TrimMusicIn, TheEndFollowsADecayOfUpToFiveSeconds) {
  // Floor -50: a tail at -55 is neither above floor + 3 nor below typical - 45.
  const Levels levels{-50, kTypical, -45};
  Side decay(EnvelopeBuilder().of(2, kSilence).of(100, kTypical).of(3, -55).of(5, kSilence),
             levels);
  EXPECT_THAT(decay.music(), Optional(IsMusic(2, 105, false)));
  Side longer(EnvelopeBuilder().of(2, kSilence).of(100, kTypical).of(6, -55).of(5, kSilence),
              levels);
  EXPECT_THAT(longer.music(), Optional(IsMusic(2, 102, false)));
}

TEST(TrimMusicIn, AClickOpeningTheMusicIsLeftOut) {
  // A 5-window pop at -14 (46 dB above the window before it), then 0.1 s at -40, then music.
  Side side(EnvelopeBuilder().of(5, -60).of(0.05, -14).of(0.1, -40).of(100, kTypical)
                .of(2, kSilence));
  EXPECT_THAT(side.music(), Optional(IsMusic(5.05, 105.15, false)));
  // Below the typical level it is no click.
  Side soft(EnvelopeBuilder().of(5, -60).of(0.05, -16).of(0.1, -40).of(100, kTypical)
                .of(2, kSilence));
  EXPECT_THAT(soft.music(), Optional(IsMusic(5, 105.15, false)));
  // A rise of exactly 30 dB to exactly the typical level is a click; 29.5 dB is not.
  const Levels low{-60, -30, -45};
  Side exact(EnvelopeBuilder().of(5, -60).of(0.05, -30).of(0.1, -55).of(100, -30)
                 .of(2, kSilence), low);
  EXPECT_THAT(exact.music(), Optional(IsMusic(5.05, 105.15, false)));
  Side under(EnvelopeBuilder().of(5, -59.5f).of(0.05, -30).of(0.1, -55).of(100, -30)
                 .of(2, kSilence), low);
  EXPECT_THAT(under.music(), Optional(IsMusic(5, 105.15, false)));
}

// Lead-in candidates of 20 s between 2 s of silence and 100 s of music.
EnvelopeBuilder lead_in(const std::vector<float>& candidate) {
  EnvelopeBuilder b;
  b.of(2, kSilence).levels(candidate).of(100, kTypical).of(2, kSilence);
  return b;
}

std::vector<float> steady(std::size_t n, float db) { return std::vector<float>(n, db); }

TEST(TrimMusicIn, LeadInGrooveNoise) {
  std::vector<float> crackle;  // median -26, neighbours 6 dB apart
  for (int i = 0; i < 2000; ++i) crackle.push_back(i % 2 == 0 ? -26 : -32);
  std::vector<float> smooth = steady(1999, -27);  // median -27 without crackle
  smooth.push_back(-32);
  std::vector<float> fade = steady(1000, -44);  // rises by 12 dB
  fade.resize(2000, -32);

  // Each side's floor is what measuring it would give: the level of its groove noise.
  struct Case {
    const char* what;
    std::vector<float> candidate;
    float floor;
    double start;
    bool lead_in;
  };
  const Case cases[] = {
      {"18 dB below typical", steady(2000, -33), -33, 22, true},
      {"15 dB below, no difference test", steady(2000, -30.5f), -30.5f, 22, true},
      {"12 dB below with crackle", crackle, -29, 22, true},
      {"12 dB below, smooth", smooth, -27, 2, false},
      {"fade-in", fade, -44, 2, false},
      {"shorter than 0.5 s", steady(40, -33), -33, 2, false},
      {"0.5 s", steady(50, -33), -33, 2.5, true},
      {"longer than 60 s", steady(6100, -33), -33, 2, false},
      // A quiet intro is music however far under the side's typical level it lies, once it
      // stands clearly above the groove noise.
      {"6 dB above the noise floor", steady(2000, -33), -39, 22, true},
      {"7 dB above the noise floor", steady(2000, -33), -40, 2, false},
      {"steady intro 12 dB above the noise floor", steady(2000, -33), -45, 2, false},
      {"crackle 12 dB above the noise floor", crackle, -38, 2, false},
  };
  for (const Case& c : cases) {
    Levels levels = kLevels;
    levels.floor = c.floor;
    Side side(lead_in(c.candidate), levels);
    const double end = 2 + static_cast<double>(c.candidate.size()) / 100 + 100;
    EXPECT_THAT(side.music(), Optional(IsMusic(c.start, end, c.lead_in))) << c.what;
  }
}

// Where the groove stops (the stylus off the record), the sound just before it is the arm lifting
// off, and is left out, though it dip under the bar between its stretches: for one quarter second
// however deep (so is the quarter where the stylus leaves, half rustle, half off the record), or
// for up to three staying over the groove's level (a warp's ebb in the rustle). A longer or deeper
// dip parts the stretch before it from the lift: a sound standing over the run-out's groove on
// its own, which stays, its end in doubt. Quarters are counted from the music's end.
TEST(TrimMusicIn, TheArmsRustleIsOneSoundThoughItDipsUnderTheBar) {
  constexpr float kGroove = -60;  // the run-out's groove: sound must stand 2 dB over it
  constexpr float kRustle = -50;
  constexpr float kOver = -59;   // under the bar, over the groove's level
  constexpr float kUnder = -63;  // under the groove's level, not yet off the record (-66)
  const Levels levels{/*floor=*/-75, kTypical, /*threshold=*/-45};
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> quarters;  // after 6 s of run-out, before the stylus leaves
    double end;
    bool doubtful;
  };
  const Case cases[] = {
      {"one quarter under the groove", {{2, kRustle}, {1, kUnder}, {2, kRustle}}, 102, false},
      {"three quarters over the groove", {{2, kRustle}, {3, kOver}, {2, kRustle}}, 102, false},
      {"one quarter under, then one over", {{2, kRustle}, {1, kUnder}, {2, kRustle}, {1, kOver}, {2, kRustle}},
       102, false},
      {"a half quarter as the stylus leaves", {{4, kRustle}, {1, kUnder}}, 102, false},
      {"two quarters under the groove", {{2, kRustle}, {2, kUnder}, {2, kRustle}}, 108.5, true},
      {"three quarters, one under the groove", {{2, kRustle}, {1, kOver}, {1, kUnder}, {1, kOver}, {2, kRustle}},
       108.5, true},
      {"four quarters over the groove", {{2, kRustle}, {4, kOver}, {2, kRustle}}, 108.5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvelopeBuilder b;
    b.of(2, kGroove).of(100, kTypical).of(6, kGroove);
    for (const auto& [count, db] : c.quarters) b.of(0.25 * count, db);
    b.of(3, -80);  // the preamp alone
    const auto music = Side(b, levels).music();
    ASSERT_TRUE(music);
    EXPECT_NEAR(music->span.end, c.end, 0.01);
    EXPECT_EQ(music->end_doubtful, c.doubtful);
  }
}

TEST(TrimSustained, BridgesShortPausesInsideTheSound) {
  auto flags = [](std::size_t pause) {
    std::vector<bool> q(100, true);
    q.resize(300, false);
    q.resize(300 + pause, true);
    q.resize(500 + pause, false);
    q.resize(600 + pause, true);
    return q;
  };
  EXPECT_THAT(sustained(0.01, flags(40), 0, 640), ElementsAre(Windows{100, 540}));
  EXPECT_THAT(sustained(0.01, flags(49), 0, 649), ElementsAre(Windows{100, 549}));
  EXPECT_THAT(sustained(0.01, flags(60), 0, 660), ElementsAre(Windows{100, 300}, Windows{360, 560}));
  // A range that starts inside the sound counts from its first window.
  EXPECT_THAT(sustained(0.01, flags(40), 150, 640), ElementsAre(Windows{150, 540}));
  // Silence at the edges of the range is never bridged, however short; runs under 1 s go.
  std::vector<bool> q(10, true);
  q.resize(110, false);
  q.resize(115, true);
  EXPECT_THAT(sustained(0.01, q, 0, 115), ElementsAre(Windows{10, 110}));
  EXPECT_TRUE(sustained(0.01, q, 20, 115).empty());
  EXPECT_TRUE(sustained(0.01, q, 50, 20).empty());
}

TEST(TrimSoundRuns, PausesSplitRunsAndGrooveNoiseIsNotMusic) {
  // Music, a 0.4 s pause, music, a 0.6 s pause, then 5 s of groove noise.
  Side side(EnvelopeBuilder().of(1, kSilence).of(10, kTypical).of(0.4, kSilence).of(10, kTypical)
                .of(0.6, kSilence).of(5, -40).of(1, kSilence));
  EXPECT_THAT(sound_runs(side.env, side.levels, side.quiet, 0, side.env.duration_secs),
              ElementsAre(IsRun(1, 21.4, true), IsRun(22, 27, false)));
}

TEST(TrimSoundRuns, GrooveNoiseHoldingALoudSecondIsMusic) {
  Side side(EnvelopeBuilder().of(1, kSilence).of(4, -40).of(1, kTypical).of(1, kSilence));
  EXPECT_THAT(sound_runs(side.env, side.levels, side.quiet, 0, 7),
              ElementsAre(IsRun(1, 6, true)));
  // Split across two seconds, half a second in each still tips the upper median.
  Side split(EnvelopeBuilder().of(1, kSilence).of(3.5, -40).of(1, kTypical).of(0.5, -40)
                 .of(1, kSilence));
  EXPECT_THAT(sound_runs(split.env, split.levels, split.quiet, 0, 7),
              ElementsAre(IsRun(1, 6, true)));
  Side less(EnvelopeBuilder().of(1, kSilence).of(3.6, -40).of(0.8, kTypical).of(0.6, -40)
                .of(1, kSilence));
  EXPECT_THAT(sound_runs(less.env, less.levels, less.quiet, 0, 7),
              ElementsAre(IsRun(1, 6, false)));
}

TEST(TrimSoundRuns, TimesAreCappedAtTheDuration) {
  EnvelopeBuilder b;
  b.of(1, kSilence).of(5, kTypical).duration(4.5);
  Side side(b);
  EXPECT_THAT(sound_runs(side.env, side.levels, side.quiet, 0, 10),
              ElementsAre(IsRun(1, 4.5, true)));
}

}  // namespace
}  // namespace core::audio::trim
