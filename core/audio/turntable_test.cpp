#include "core/audio/turntable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/envelopes.h"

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

}  // namespace
}  // namespace core::audio::turntable
