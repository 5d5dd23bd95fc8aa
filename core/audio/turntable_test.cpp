#include "core/audio/turntable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "core/audio/envelope.h"
#include "testing/envelopes.h"
#include "testing/groove.h"

namespace core::audio::turntable {
namespace {

using testing_support::EnvelopeBuilder;

constexpr float kGroove = -60;
// Stretches under this are not the groove's own (its level less kOwnNoise).
constexpr float kQuietest = kGroove - kOwnNoise;

// 20 s of groove at kGroove that leaves it once a `period` for `secs`, by `db` (under it when
// negative), the first time 0.4 s in.
Envelope groove_leaving(double period, double secs, float db) {
  EnvelopeBuilder b;
  b.of(0.4, kGroove);
  while (b.secs() < 20) b.of(secs, kGroove + db).of(period - secs, kGroove);
  return b.build();
}

// A warped record's groove dips under its own level once a turn; it is still the groove, where a
// dip too deep (silence) or too long (another noise going on for seconds) is not, nor is a
// stretch that rises as far over its level (music, a thump). Without `warped` every dip under
// `quietest` leaves the stretch aside.
TEST(TurntableQuietestNoise, AWarpsDipsAreTheGroovesOwnButNotDeeperLongerOrHigherOnes) {
  // One turn at 33 1/3 rpm, a little under kWarpDip.
  constexpr double kTurn = 1.75;
  struct Case {
    const char* what;
    Envelope env;
    bool groove;  // the stretches are the groove's own
    bool dips;    // under `quietest`, as a warp's
  };
  EnvelopeBuilder warp;  // a smooth swell of 4 dB either way
  for (int i = 0; i < 2000; ++i)
    warp.windows(1, kGroove + 4.0f * static_cast<float>(std::sin(2 * M_PI * i * 0.01 / kTurn)));
  const Case cases[] = {
      {"a warp's smooth swell", warp.build(), true, true},
      {"dips of half a second 4 dB under", groove_leaving(kTurn, 0.5, -4), true, true},
      {"dips 7 dB under", groove_leaving(kTurn, 0.5, -7), true, true},
      {"dips lasting 1 s", groove_leaving(2.5, 1.0, -4), true, true},
      {"dips 10 dB under", groove_leaving(kTurn, 0.5, -10), false, true},
      {"dips 14 dB under", groove_leaving(kTurn, 0.5, -14), false, true},
      {"dips lasting 2.5 s", groove_leaving(3.5, 2.5, -4), false, true},
      {"crests 7 dB over", groove_leaving(kTurn, 0.5, 7), true, false},
      {"crests 10 dB over", groove_leaving(kTurn, 0.5, 10), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto noise = quietest_noise(c.env, 0, c.env.db.size(), kQuietest, true);
    if (c.groove) {
      ASSERT_TRUE(noise);
      EXPECT_NEAR(noise->level, kGroove, 1.0);
    } else {
      EXPECT_FALSE(noise) << "taken for the groove at " << noise->level << " dB";
    }
    // Without `warped` a dip under `quietest` leaves every stretch aside, however short; crests
    // are not looked at.
    const auto unwarped = quietest_noise(c.env, 0, c.env.db.size(), kQuietest);
    if (c.dips) {
      EXPECT_FALSE(unwarped) << "taken for the groove at " << unwarped->level << " dB";
    } else {
      ASSERT_TRUE(unwarped);
      EXPECT_NEAR(unwarped->level, kGroove, 0.5);
    }
  }
}

// The groove of a generated side (testing/groove.h), 30 s of it, as its envelope measures it.
Envelope groove_of(const testing_support::GrooveNoise& noise, std::uint64_t seed) {
  testing_support::GrooveSide side(8000, 1, 30, noise, {}, seed);
  envelope::Builder b(8000, 1);
  b.push(side.render_all());
  return b.envelope();
}

// A warp at 45 rpm and over (1.6 to 2.2 Hz) bends between neighbouring tenths of a second as far
// as the groove flutters, or further: its swell is still told, and the groove's own flutter is
// measured apart from it, about as far as on an unwarped groove. Unwarped grooves (a quiet or
// loud pressing, shellac, a picture disc's tick, hum under it) swell at no rate.
TEST(TurntableQuietestNoise, AFastWarpsSwellIsToldAndNoneOnAnUnwarpedGroove) {
  using testing_support::GrooveNoise;
  using testing_support::pressing_noise;
  auto warped = [](double hiss, double db, double hz) {
    GrooveNoise noise = pressing_noise(hiss);
    noise.warp_db = db;
    noise.warp_hz = hz;
    return noise;
  };
  GrooveNoise hum = pressing_noise(-50);
  hum.hum_db = -60;
  struct Case {
    const char* what;
    GrooveNoise noise;
    bool swells;
  };
  const Case cases[] = {
      {"3.5 dB at 1.6 Hz", warped(-49, 3.5, 1.6), true},
      {"3 dB at 2 Hz", warped(-55, 3, 2), true},
      {"3.5 dB at 2 Hz", warped(-44, 3.5, 2), true},
      {"5 dB at 2 Hz", warped(-49, 5, 2), true},
      {"3 dB at 2.2 Hz", warped(-49, 3, 2.2), true},
      {"4.5 dB at 2.2 Hz", warped(-44, 4.5, 2.2), true},
      {"a quiet pressing", pressing_noise(-55), false},
      {"a loud pressing", pressing_noise(-42), false},
      {"shellac", testing_support::shellac_noise(), false},
      {"a picture disc", testing_support::picture_disc_noise(), false},
      {"hum", hum, false},
  };
  for (const Case& c : cases) {
    for (std::uint64_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << c.what << ", seed " << seed);
      const Envelope env = groove_of(c.noise, seed);
      const auto level = median(env, 100, env.db.size());
      ASSERT_TRUE(level);
      const auto noise = quietest_noise(env, 100, env.db.size(), *level - kOwnNoise - kOffRecord, true);
      ASSERT_TRUE(noise);
      if (c.swells) {
        EXPECT_GT(swell(*noise), 0.0f) << "movement " << noise->movement << ", jitter " << noise->jitter;
        EXPECT_LT(noise->jitter, 1.6f);
        EXPECT_LT(over_margin(*noise), 7.0f);
      } else {
        EXPECT_EQ(swell(*noise), 0.0f) << "movement " << noise->movement << ", jitter " << noise->jitter;
      }
    }
  }
}

// ---- A run-out's swish once a turn ----

constexpr float kRunOut = -50;

// 10 s of music, then a run-out at kRunOut holding `turns` bursts `over` dB over it, `len` s
// long, one every `period` s from `lead` s in (each `fade` dB under the one before, the one at
// `odd` `odd_secs` long instead), `after` s more of run-out, and 2 s with the stylus off the
// record. Extra sounds (`extra`: seconds into the run-out, length, level) go over it.
struct RunOut {
  double lead = 0.5, period = 1.8, len = 0.36;
  float over = 10;
  int turns = 8;
  float fade = 0;
  float under = 0;  // the groove between the bursts this far under the run-out
  double after = 1.0;
  int odd = -1;
  double odd_secs = 0;
  struct Extra {
    double at, secs;
    float db;
  };
  std::vector<Extra> extra = {};
};

Envelope swishing(const RunOut& r) {
  EnvelopeBuilder b;
  b.jitter(10, -20, 3).of(r.lead, kRunOut);
  for (int k = 0; k < r.turns; ++k) {
    const double len = k == r.odd ? r.odd_secs : r.len;
    b.of(len, kRunOut + r.over - r.fade * static_cast<float>(k))
        .of(r.period - len, kRunOut - r.under);
  }
  b.of(r.after, kRunOut).of(2, -90);
  Envelope env = b.build();
  for (const RunOut::Extra& x : r.extra) {
    const auto from = static_cast<std::size_t>(std::lround((10 + x.at) / env.window_secs));
    const auto n = static_cast<std::size_t>(std::lround(x.secs / env.window_secs));
    for (std::size_t i = from; i < from + n && i < env.db.size(); ++i) env.db[i] = x.db;
  }
  return env;
}

// A run-out swishing once a turn is told by its turn: bursts alike, a turn of 33 1/3, 45 or 78 rpm
// apart (within the speed's slack), running on to where the groove stops. Bursts at another pace,
// fading, stopping while the groove goes on, too few or too long are not that swish, nor are
// bursts over a groove quieter than the run-out (notes at that pace before a worn run-out): a
// swish rides the run-out's own noise. Crackle between two swishes is left aside; a sound
// standing out longer is not, and a sound before the first swish stays. Where a swish was due
// before the first one told (a swish held too long to be one, or one before a note that breaks
// the train, or a pulse of the music in step with the swish, held longer than it), where the
// music ends is left untold.
TEST(TurntableOnceATurn, ASwishIsToldByItsTurnAndNothingElseIs) {
  struct Case {
    const char* what;
    RunOut r;
    std::optional<double> first;  // seconds: where the swish is told to start, if it is
    double before = 10.0;         // seconds: where the sound before it sinks back
  };
  const Case cases[] = {
      {"33 1/3 rpm", {}, 10.5},
      {"45 rpm", {.period = 60.0 / 45, .len = 0.27, .turns = 10}, 10.5},
      {"78 rpm", {.period = 60.0 / 78, .len = 0.15, .turns = 16}, 10.5},
      {"33 1/3 rpm turning 5 % fast", {.period = 1.8 / 1.05}, 10.5},
      {"a pace between 45 and 33 1/3 rpm", {.period = 1.55}, std::nullopt},
      {"33 1/3 rpm turning 8 % fast", {.period = 1.8 / 1.08}, std::nullopt},
      {"bursts fading 1 dB a turn", {.fade = 1}, std::nullopt},
      {"bursts over a groove 6 dB under the run-out", {.under = 6}, std::nullopt},
      {"bursts stopping 5 s before the groove does", {.after = 5}, std::nullopt},
      {"three bursts", {.turns = 3}, std::nullopt},
      {"bursts half a turn long", {.len = 0.9}, std::nullopt},
      {"the arm's rustle before the groove stops", {.after = 0.6, .extra = {{14.5, 1.3, -46}}},
       10.5},
      {"crackle between two bursts",
       {.extra = {{3.30, 0.01, -40}, {3.32, 0.01, -40}, {3.34, 0.01, -40}, {3.36, 0.01, -40},
                  {3.38, 0.01, -40}, {3.40, 0.01, -40}}},
       10.5},
      {"a click between two bursts", {.extra = {{3.3, 0.07, -40}}}, std::nullopt},
      {"a soft note before the first", {.lead = 2, .extra = {{0.8, 0.3, -40}}}, 12.0, 11.1},
      {"a soft note between the second and third", {.extra = {{3.0, 0.3, -40}}}, std::nullopt},
      {"a burst held too long where one was due", {.odd = 1, .odd_secs = 1.0}, std::nullopt},
      {"a pulse in step, held longer than the swishes, opening the train",
       {.odd = 0, .odd_secs = 0.6}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Envelope env = swishing(c.r);
    const auto off = std::find(env.db.begin(), env.db.end(), -90.0f) - env.db.begin();
    const auto swish = once_a_turn(env, kRunOut, kRunOut + kLeastOver, -30, 0,
                                   static_cast<std::size_t>(off));
    if (!c.first) {
      EXPECT_FALSE(swish) << "told at " << static_cast<double>(swish->first) * env.window_secs;
      continue;
    }
    ASSERT_TRUE(swish);
    EXPECT_NEAR(static_cast<double>(swish->first) * env.window_secs, *c.first, 0.1);
    EXPECT_NEAR(static_cast<double>(swish->before) * env.window_secs, c.before, 0.1);
    EXPECT_NEAR(swish->turn, c.r.period, 0.03);
  }
}

}  // namespace
}  // namespace core::audio::turntable
