// How a side's music ends: fades and final chords over the run-out, a warped run-out's
// turns and crests, and a louder run-out told from the music it follows.
#include "core/audio/trim_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/number.h"

namespace core::audio::trim::rules {

using core::base::upper_median;
using namespace core::audio::turntable;

bool level_second(const Envelope& env, Windows run, float level) {
  const std::size_t second = std::max<std::size_t>(windows(1, env.window_secs), 1);
  for (std::size_t a = run.start; a < run.end; a = add_sat(a, second))
    if (median_at_least(env, a, std::min(add_sat(a, second), run.end), level)) return true;
  return false;
}

bool music_level_second(const Envelope& env, const Levels& levels, Windows run) {
  return level_second(env, run, levels.typical - 10.0f);
}

std::optional<Beside> faint_beside(const Envelope& env, Noise noise, std::size_t edge,
                                   std::size_t limit) {
  const bool after = limit >= edge;
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const float over = noise.level + over_margin(noise);
  // Quarter k out from the edge: windows [lo, lo + q).
  auto quarter_lo = [&](std::size_t k) { return after ? edge + k * q : edge - (k + 1) * q; };
  const std::size_t quarters = (after ? limit - edge : edge - limit) / q;
  // Distances out from the edge, in quarters: the nearest and furthest sound found, the stretch of
  // quarters over the groove now running, and where the latest sound started with the sound found
  // before it. Where the arm is told, a sound is one though it dip under the bar between its
  // stretches: for a quarter however deep (a rustle barely over a loud groove flutters), or for up
  // to three quarters staying over the groove's level (a warp's ebb in the arm's rustle). So is
  // the quarter where the stylus leaves, half rustle, half off the record.
  std::optional<std::size_t> nearest, furthest, nearest_before, furthest_before;
  std::size_t stretch_from = 0;
  bool stretching = false;
  std::optional<std::size_t> sound_from, last_over;
  bool sank = false;
  auto joins = [&](std::size_t k) {
    return last_over && (k - *last_over <= 2 || (k - *last_over <= 4 && !sank));
  };
  // Where the sound running on out of the edge itself ends.
  std::optional<std::size_t> edge_sound_to;
  bool rung = false;
  for (std::size_t k = 0; k < quarters; ++k) {
    const std::size_t i = quarter_lo(k);
    if (thump_over(env, noise, i, i + q)) {
      // Before the music the thump (the needle dropping) rings out into what follows it.
      if (!after && furthest) {
        const std::size_t ring = windows(kRingOut, env.window_secs) / q + 1;
        if (k - *furthest <= ring) {
          if (k - *nearest <= ring) {
            nearest.reset();
            furthest.reset();
          } else {
            furthest = k - ring;
            rung = true;
          }
        }
      }
      break;
    }
    const float m = *median(env, i, i + q);
    if (m < noise.level - kOffRecord) {
      // The groove stops: the stylus is off the record, and the sound next to that was the arm.
      if (joins(k) && k - *sound_from <= windows(kTurntableSecs, env.window_secs) / q) {
        nearest = nearest_before;
        furthest = furthest_before;
      }
      break;
    }
    if (m >= over) {
      if (!joins(k)) {
        sound_from = k;
        nearest_before = nearest;
        furthest_before = furthest;
      }
      if (!stretching) stretch_from = k;
      stretching = true;
      last_over = k;
      sank = false;
      if (k + 1 - stretch_from >= 2) {
        if (!nearest) nearest = stretch_from;
        furthest = k;
      }
    } else {
      if (!edge_sound_to && (!stretching || stretch_from == 0)) edge_sound_to = k;
      stretching = false;
      sank = sank || m < noise.level;
    }
  }
  if (!furthest) return std::nullopt;
  std::size_t reach = after ? quarter_lo(*furthest) + q : quarter_lo(*furthest);
  if (!after && !rung) reach = onset_before(env, over, reach, limit);
  return Beside{reach, *nearest * q > windows(kPhrasePause, env.window_secs),
                *nearest > 0 || (edge_sound_to && *furthest > *edge_sound_to)};
}

bool swish_lifted(Noise run_out, float swells, std::size_t e, std::size_t reach) {
  return swells > 0 && !(swell(run_out) > 0) && run_out.jitter >= swells && reach > e;
}

namespace {

// A warp swells and ebbs the run-out's noise once a turn, the same way each turn: the lag at which
// the tenths of a second `x` (a window apart) repeat best, a turn of kFastestWarp to kSlowestWarp
// that `x` holds three times or more, where they repeat closely (a correlation of kWarpRepeats or
// more); nothing else. A shorter lag that repeats nearly as well (kSameRepeat of the best) is the
// turn, the best one its multiple. A lag repeats only after the levels first part: somewhere
// short of it they agree kTurnDip less (a swell slower than the lags measured agrees with itself
// over a short lag only by moving slowly, and its wobbles would pass for turns).
constexpr double kWarpRepeats = 0.6;

constexpr double kSameRepeat = 0.85;

constexpr double kTurnDip = 0.3;

// A lag and how closely the levels repeat at it.
struct Repeat {
  std::size_t lag = 0;
  double r = 0;
};

std::optional<Repeat> repeats_at(const std::vector<double>& x, double w) {
  const std::size_t shortest = std::max<std::size_t>(1, windows(1.0 / kFastestWarp, w));
  const std::size_t longest = windows(1.0 / kSlowestWarp, w);
  std::vector<double> r(longest + 2, -1.0);
  for (std::size_t lag = shortest; lag <= longest && 3 * lag <= x.size(); ++lag) {
    const std::size_t m = x.size() - lag;
    double sa = 0, sb = 0;
    for (std::size_t i = 0; i < m; ++i) {
      sa += x[i];
      sb += x[i + lag];
    }
    sa /= static_cast<double>(m);
    sb /= static_cast<double>(m);
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < m; ++i) {
      ab += (x[i] - sa) * (x[i + lag] - sb);
      aa += (x[i] - sa) * (x[i] - sa);
      bb += (x[i + lag] - sb) * (x[i + lag] - sb);
    }
    if (aa > 0 && bb > 0) r[lag] = ab / std::sqrt(aa * bb);
  }
  const auto best = std::max_element(r.begin(), r.end());
  if (*best < kWarpRepeats) return std::nullopt;
  double parted = r[shortest];
  for (std::size_t lag = shortest + 1; lag + 1 < r.size(); ++lag) {
    parted = std::min(parted, r[lag]);
    if (r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1] && r[lag] >= kSameRepeat * *best &&
        r[lag] - parted >= kTurnDip)
      return Repeat{lag, *best};
  }
  const std::size_t at = static_cast<std::size_t>(best - r.begin());
  if (*best - *std::min_element(r.begin() + static_cast<std::ptrdiff_t>(shortest), best) < kTurnDip)
    return std::nullopt;
  return Repeat{at, *best};
}

}  // namespace

namespace {

// The median level of the tenth of a second from each window of [lo, hi) on, as far as a whole
// tenth fits.
std::vector<double> tenths(const Envelope& env, std::size_t lo, std::size_t hi) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  std::vector<double> x;
  for (std::size_t i = lo; i + tenth <= hi; ++i) x.push_back(*median(env, i, i + tenth));
  return x;
}

}  // namespace

std::vector<double> each_turn(const std::vector<double>& x, std::size_t turn) {
  std::vector<double> sum(turn, 0.0), count(turn, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum[i % turn] += x[i];
    count[i % turn] += 1.0;
  }
  for (std::size_t k = 0; k < turn; ++k) sum[k] /= count[k];
  return sum;
}

namespace {

// Whether what repeats every turn (`shape`) is a swish's: a swish stands over the run-out for a
// fifth of a turn or so, and its shape lies over the middle of its range for under kSwishShare of
// the turn, where a warp swelling once a turn lies over it for half; and it stands kSwishStandsOut
// or more over the rest of the turn.
// The run-out's noise and a warp at another pace, each averaged over a few turns, leave a shape
// that moves a decibel or two.
constexpr double kSwishStandsOut = 3.0;

bool swish_shaped(const std::vector<double>& shape) {
  if (shape.empty()) return false;
  const auto [low, high] = std::minmax_element(shape.begin(), shape.end());
  if (*high - *low < kSwishStandsOut) return false;
  const double middle = (*low + *high) / 2;
  const auto over = std::count_if(shape.begin(), shape.end(), [&](double v) { return v > middle; });
  return static_cast<double>(over) < kSwishShare * static_cast<double>(shape.size());
}

}  // namespace

std::optional<WarpTurn> warp_turn(const Envelope& env, std::size_t lo, std::size_t hi) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  hi = std::min(hi, env.db.size());
  if (hi < lo + tenth) return std::nullopt;
  const std::vector<double> x = tenths(env, lo, hi);
  const auto plain = repeats_at(x, w);
  auto near = [&](std::size_t lag, double turn) {
    return std::fabs(static_cast<double>(lag) * w / turn - 1.0) <= kSpeedSlack;
  };
  if (plain && std::none_of(std::begin(kTurnSecs), std::end(kTurnSecs),
                            [&](double turn) { return near(plain->lag, turn); }))
    return WarpTurn{.turn = plain->lag};
  // The swish's turn: of the record's turns whose repeating shape is a swish's, the one over
  // which it stands out furthest (at another turn it is smeared over a few).
  std::size_t swish_turn = 0;
  std::vector<double> swish;
  double height = 0;
  for (const double turn : kTurnSecs) {
    const std::size_t each = windows(turn, w);
    if (each == 0 || 3 * each > x.size()) continue;
    std::vector<double> shape = each_turn(x, each);
    const auto [low, high] = std::minmax_element(shape.begin(), shape.end());
    if (!swish_shaped(shape) || !(*high - *low > height)) continue;
    height = *high - *low;
    swish_turn = each;
    swish = std::move(shape);
  }
  std::optional<WarpTurn> found;
  if (swish_turn > 0) {
    std::vector<double> left_x(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) left_x[i] = x[i] - swish[i % swish_turn];
    const auto left = repeats_at(left_x, w);
    const bool as_before = left && plain &&
                           near(left->lag, static_cast<double>(plain->lag) * w) &&
                           !(left->r > plain->r);
    if (left && !near(left->lag, static_cast<double>(swish_turn) * w) && !as_before)
      found = WarpTurn{left->lag, swish_turn, std::move(swish), lo};
  }
  if (found) {
    if (plain) found->first = plain->lag;
    return found;
  }
  if (plain) return WarpTurn{.turn = plain->lag};
  return std::nullopt;
}

std::optional<double> swell_share(const Envelope& env, std::size_t from, std::size_t to,
                                  std::size_t turn) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  to = std::min(to, env.db.size());
  if (turn < 4 || to < add_sat(from, 2 * turn + tenth)) return std::nullopt;
  const std::size_t turns = (to - tenth - from) / turn;
  const std::vector<double> folded =
      each_turn(tenths(env, from, from + turns * turn + tenth - 1), turn);
  double mean = 0;
  for (const double v : folded) mean += v / static_cast<double>(turn);
  double spread = 0, re = 0, im = 0;
  for (std::size_t j = 0; j < turn; ++j) {
    const double v = folded[j] - mean;
    const double phase = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(turn);
    spread += v * v;
    re += v * std::cos(phase);
    im += v * std::sin(phase);
  }
  if (!(spread > 0)) return std::nullopt;
  return 2.0 * (re * re + im * im) / static_cast<double>(turn) / spread;
}

namespace {

constexpr float kFaintOverTurns = 3.0f;

constexpr double kTurnsGap = 0.25;

// Where a swish stands on one of the first two later turns, the third stands in for it.
constexpr std::size_t kTurnsOn = 3;

}  // namespace

std::optional<std::size_t> over_later_turns(const Envelope& env, std::size_t e, std::size_t limit,
                                            const WarpTurn& warp, std::size_t slack,
                                            std::optional<std::size_t>* unbridged) {
  const std::size_t turn = warp.turn;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t gap = windows(kTurnsGap, env.window_secs);
  // The same point of the swell k turns on; nothing where the swish stands there.
  auto at_turns = [&](std::size_t i, std::size_t k) -> std::optional<float> {
    float top = -std::numeric_limits<float>::infinity();
    for (const std::size_t j : {i + k * turn - slack, i + k * turn, i + k * turn + slack}) {
      if (j + tenth > limit || warp.on_swish(j) || warp.on_swish(j + tenth - 1))
        return std::nullopt;
      top = std::fmax(top, *median(env, j, j + tenth));
    }
    return top;
  };
  std::optional<std::size_t> reach;
  bool faint = false;
  // Where the run ends: a faint last tenth's windows may sink under the bar before the sound stops.
  auto ended = [&]() -> std::optional<std::size_t> {
    if (reach && faint) return std::min(add_sat(*reach, tenth / 2), limit);
    return reach;
  };
  // Windows on the swish since the last tenth found: they stretch the gap the run may bridge.
  std::size_t passed = 0;
  // Where the run ended short of the first swish it bridged.
  std::optional<std::optional<std::size_t>> short_of_swish;
  // The tenths reaching over the end are looked at too: the end may lie just short of the last.
  for (std::size_t i = sub_sat(e, tenth);
       add_sat(add_sat(add_sat(i, 2 * turn), slack), tenth) <= limit; ++i) {
    // A swish is no fade's sound, and the fade may sound on past it.
    if (warp.on_swish(i) || warp.on_swish(i + tenth - 1)) {
      ++passed;
      continue;
    }
    if (!short_of_swish && i >= add_sat(reach.value_or(e), gap)) short_of_swish = ended();
    if (i >= add_sat(add_sat(reach.value_or(e), gap), passed)) break;
    const float here = *median(env, i, i + tenth);
    // The first two later turns free of the swish, of the first three.
    std::optional<float> later;
    int heard = 0;
    for (std::size_t k = 1; k <= kTurnsOn && heard < 2; ++k)
      if (const auto top = at_turns(i, k)) {
        later = std::fmax(later.value_or(*top), *top);
        ++heard;
      }
    if (later && here >= *later + kOverTurns && i + tenth > e) {
      reach = i + tenth;
      faint = here < *later + kFaintOverTurns;
      passed = 0;
    }
  }
  if (unbridged) *unbridged = short_of_swish.value_or(ended());
  return ended();
}

std::optional<float> crests_each_turn(const Envelope& env, std::size_t from, std::size_t to) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t turn = windows(kTurnSecs[0], env.window_secs);
  to = std::min({to, env.db.size(), add_sat(from, windows(kTurnMeasure, env.window_secs))});
  std::vector<float> tops;
  for (std::size_t b = from; add_sat(b, turn) <= to; b += turn) {
    float top = -std::numeric_limits<float>::infinity();
    for (std::size_t i = b; i + tenth <= b + turn; ++i)
      top = std::fmax(top, *median(env, i, i + tenth));
    tops.push_back(top);
  }
  if (tops.size() < 2) return std::nullopt;
  std::sort(tops.begin(), tops.end());
  return tops[(tops.size() - 1) / 2];
}

namespace {

// On a warped record a fade's last seconds over the run-out rise out of it on the warp's crests
// only, and a swell slower than the turns measured or a swish once a turn may hide where they
// stop: the end is then measured short of them. A slowest warp's turn just past the end `e` then
// stands louder, on average, than each of the next kLaterTurns such turns of the run-out (the
// swell and the swish average out over a turn; a crackle's click hardly moves it): by kFadeOver or
// more, the music may play on there. Whether it does, out to `limit`; nothing is told where the
// stylus leaves the record among those turns (a quarter second kFarUnder under the `groove`).
// Where the run-out's turn was measured with a swish taken away (`warp`), the turn past the end
// stands louder so with that swish's bursts left out of each turn's average too: a turn may hold
// one loud burst more than the next, and a turn louder only once they are left out owes it to
// what was taken with them (a slow warp's crests falling on them), not to the fade.
constexpr int kLaterTurns = 2;

// Far deeper than a warp's troughs ebb under the groove's middle level.
constexpr float kFarUnder = 20.0f;

// Over what a right end's last note dying on, and a turn holding one swish more than the next,
// lift the turn past it.
constexpr float kFadeOver = 1.5f;

}  // namespace

bool louder_past_end(const Envelope& env, float groove, std::size_t e, std::size_t limit,
                     const WarpTurn* warp) {
  const std::size_t turn = windows(1.0 / kSlowestWarp, env.window_secs);
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  limit = std::min(limit, env.db.size());
  const std::size_t to = add_sat(e, (kLaterTurns + 1) * turn);
  if (turn == 0 || to > limit) return false;
  for (std::size_t q = e; q + quarter <= to; q += quarter)
    if (median_below(env, q, q + quarter, groove - kFarUnder)) return false;
  // The average level over the turn from `a`, less the swish's bursts where `less` is given.
  auto mean = [&](std::size_t a, const WarpTurn* less) {
    double sum = 0;
    double count = 0;
    for (std::size_t i = a; i < a + turn; ++i)
      if (!less || !less->on_swish(i)) {
        sum += env.db[i];
        count += 1;
      }
    return static_cast<float>(sum / std::fmax(count, 1.0));
  };
  for (const WarpTurn* less : {static_cast<const WarpTurn*>(nullptr), warp}) {
    const float past = mean(e, less);
    for (int k = 1; k <= kLaterTurns; ++k)
      if (past < mean(e + static_cast<std::size_t>(k) * turn, less) + kFadeOver) return false;
  }
  return true;
}

namespace {

// The loudest tenth of a second starting in [a, b): where it starts, and its level.
std::pair<std::size_t, float> loudest_tenth(const Envelope& env, std::size_t a, std::size_t b) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  std::size_t top_at = a;
  float top = -std::numeric_limits<float>::infinity();
  for (std::size_t i = a; i < b; ++i)
    if (const float m = *median(env, i, i + tenth); m > top) {
      top = m;
      top_at = i;
    }
  return {top_at, top};
}

// The loudest tenth of a second starting within `slack` windows of `at`; nothing where that reaches
// before the envelope or past `limit`.
std::optional<float> loudest_tenth_near(const Envelope& env, std::size_t at, std::size_t slack,
                                        std::size_t tenth, std::size_t limit) {
  if (at < slack || add_sat(add_sat(at, slack), tenth) > limit) return std::nullopt;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t j = at - slack; j <= at + slack; ++j)
    best = std::fmax(best, *median(env, j, j + tenth));
  return best;
}

}  // namespace

bool crest_recurs(const Envelope& env, std::size_t a, std::size_t b, std::size_t limit) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  const std::size_t slack = windows(kTurnJitterSecs, w);
  limit = std::min(limit, env.db.size());
  const auto [top_at, top] = loudest_tenth(env, a, b);
  for (const double turn_secs : kTurnSecs) {
    for (std::size_t k = 1; k <= 2; ++k) {
      const std::size_t at = add_sat(top_at, windows(static_cast<double>(k) * turn_secs, w));
      if (const auto near = loudest_tenth_near(env, at, slack, tenth, limit);
          near && *near >= top - kOneNoise)
        return true;
    }
  }
  return false;
}

bool swell_crest_beside(const Envelope& env, const Levels& levels, Noise swelling, std::size_t e,
                        const Beside& beside, std::size_t limit) {
  const double w = env.window_secs;
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, w));
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  limit = std::min({limit, env.db.size(), add_sat(beside.reach, windows(kTurnMeasure, w))});
  if (!beside.past_dip || beside.reach <= add_sat(e, windows(kSlowestTurn, w)) ||
      limit < add_sat(beside.reach, windows(kSlowestTurn, w)))
    return false;
  if (!struck_in(env, swelling, levels.typical - 10.0f, e, beside.reach).onsets.empty())
    return false;
  auto loudest_quarter = [&](std::size_t a, std::size_t b) {
    float top = -std::numeric_limits<float>::infinity();
    for (std::size_t i = a; add_sat(i, q) <= b; i += tenth)
      top = std::fmax(top, *median(env, i, i + q));
    return top;
  };
  return loudest_quarter(e, beside.reach) <= loudest_quarter(beside.reach, limit) + kOneNoise;
}

bool crest_held_each_turn(const Envelope& env, std::size_t a, std::size_t b, std::size_t limit) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  const std::size_t slack = windows(kTurnJitterSecs, w);
  limit = std::min(limit, env.db.size());
  const auto [top_at, top] = loudest_tenth(env, a, b);
  auto loudest_near = [&](std::size_t at) {
    return loudest_tenth_near(env, at, slack, tenth, limit);
  };
  for (const double turn_secs : kTurnSecs) {
    const std::size_t turn = windows(turn_secs, w);
    const auto before = loudest_near(sub_sat(top_at, turn));
    const auto after = loudest_near(add_sat(top_at, turn));
    const auto second_after = loudest_near(add_sat(top_at, 2 * turn));
    if (before && after && second_after && std::fabs(*before - top) <= kOneNoise &&
        *after >= top - kOneNoise && *second_after >= top - kOneNoise)
      return true;
  }
  return false;
}

bool faded_to_crest(const Envelope& env, const Levels& levels, std::size_t run_end, std::size_t a,
                    std::size_t b) {
  const std::size_t second = std::max<std::size_t>(1, windows(1, env.window_secs));
  if (run_end < second) return false;
  const float last = *median(env, run_end - second, run_end);
  return last < (levels.typical + loudest_tenth(env, a, b).second) / 2;
}

namespace {

constexpr float kCrestOver = 1.0f;

}  // namespace

std::optional<std::size_t> crests_after(const Envelope& env, Noise noise, std::size_t e,
                                        std::size_t limit, std::optional<float> each_turn,
                                        std::size_t* last_from) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  const std::size_t least = std::max<std::size_t>(1, windows(kCrestSecs, w));
  const std::size_t gap = windows(kCrestGap, w);
  const std::size_t last = std::min(limit, add_sat(e, windows(kPhrasePause, w)));
  float over = noise.level + over_margin(noise) + kCrestOver;
  if (each_turn) over = std::fmax(over, *each_turn);
  std::optional<std::size_t> reach;
  std::size_t from = e;  // the end, or where the last crest found stops
  std::size_t run = 0;   // windows whose tenth has stood over the bar, running
  for (std::size_t i = e; add_sat(i, tenth) <= last; ++i) {
    if (thump_over(env, noise, i, i + 1)) break;
    const float m = *median(env, i, i + tenth);
    if (m < noise.level - kOffRecord) break;
    if (m >= over) {
      ++run;
      if (run >= least && i + 1 - run <= add_sat(from, gap)) {
        from = i + tenth;
        reach = from;
        if (last_from) *last_from = i + 1 - run;
      }
    } else {
      if (i >= add_sat(from, gap)) break;
      run = 0;
    }
  }
  return reach;
}

std::size_t after_fall(const Envelope& env, float level, std::size_t e, std::size_t limit) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t last = std::min(limit, add_sat(e, windows(kPhrasePause, env.window_secs)));
  if (e < tenth) return e;
  std::size_t i = e;
  float before = *median(env, e - tenth, e);
  for (; add_sat(i, tenth) <= last; i += tenth) {
    const float m = *median(env, i, i + tenth);
    if (!(m > level + kOneNoise && m < before)) break;
    before = m;
  }
  return i > e ? std::min(add_sat(i, tenth), last) : e;
}

std::size_t groove_stops(const Envelope& env, float groove, std::size_t from, std::size_t limit) {
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t two = windows(2, env.window_secs);
  auto off_record = [&](std::size_t i) {
    for (std::size_t q = i; q < std::min(add_sat(i, two), limit); q += quarter)
      if (!median_below(env, q, q + quarter, groove - kOffRecord)) return false;
    return true;
  };
  for (std::size_t i = from; add_sat(i, quarter) <= limit; i += quarter)
    if (off_record(i)) return i;
  return limit;
}

bool run_out_swallowed(const Envelope& env, float groove, float swells, std::size_t e,
                       std::size_t reach, std::size_t limit) {
  if (!(swells > 0) || reach <= add_sat(e, windows(kPhrasePause, env.window_secs))) return false;
  const std::size_t second = std::max<std::size_t>(1, windows(1, env.window_secs));
  return groove_stops(env, groove, reach, limit) < add_sat(reach, kGrooveSeconds * second);
}

namespace {

constexpr float kSinksToGroove = 3.0f;

}  // namespace

std::size_t step_down_after(const Envelope& env, float level, std::size_t e, std::size_t limit) {
  const std::size_t half = std::max<std::size_t>(1, windows(kStepReach, env.window_secs));
  const std::size_t tenth = 2 * half;
  const std::size_t quarter = std::max(tenth, windows(0.25, env.window_secs));
  auto sounds = [&](std::size_t i) {
    return i >= half && add_sat(i, half) < limit &&
           median_at_least(env, i - half, i + half + 1, level + kOneNoise);
  };
  std::size_t i = e;
  while (sounds(i)) {
    while (sounds(i)) ++i;
    std::size_t j = i + 1;
    while (j <= i + half && !sounds(j)) ++j;
    if (j > i + half) break;
    i = j;
  }
  if (i < quarter || !median_at_least(env, i - quarter, i, level + kLeastOver)) return e;
  const auto last = env.db.begin() + static_cast<std::ptrdiff_t>(i);
  const bool faint = *std::min_element(last - static_cast<std::ptrdiff_t>(tenth), last) <
                     level + kSinksToGroove;
  return faint ? std::max(i, std::min(add_sat(i, half), limit)) : i;
}

std::optional<std::size_t> note_after(const Envelope& env, const Levels& levels, Noise noise,
                                      std::size_t e, std::size_t limit) {
  if (!(noise.level < levels.typical - 20.0f) || limit <= e) return std::nullopt;
  noise.steps.reset();
  // Where the groove stops (the stylus off the record) the sound of at most kTurntableSecs before
  // it is the arm's, and so is one after which the groove gives way to another noise (the preamp,
  // another pressing), however soon.
  const std::size_t to = limit;
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  for (std::size_t i = e; add_sat(i, q) <= limit; i += q) {
    if (median_below(env, i, i + q, noise.level - kOffRecord)) {
      limit = sub_sat(i, windows(kTurntableSecs, env.window_secs));
      break;
    }
  }
  if (limit <= e) return std::nullopt;
  const float loud = levels.typical - 10.0f;
  const Struck struck = struck_in(env, noise, loud, e, limit);
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const float note = noise.level + std::fmax(kHeard, over_margin(noise.tenths));
  std::vector<std::size_t> notes;
  for (std::size_t k = 0; k < struck.onsets.size(); ++k) {
    // Its first tenth from the attack's strongest step: the onset may lie a few windows before it.
    const std::size_t on = struck.onsets[k];
    std::size_t a = on;
    for (std::size_t i = on; i < std::min(add_sat(on, tenth), struck.ends[k]); ++i)
      if (strike_at(env, noise, loud, i) > strike_at(env, noise, loud, a)) a = i;
    const std::size_t b = std::min(add_sat(a, tenth), limit);
    if (b <= a || add_sat(b, tenth) > limit || !median_at_least(env, a, b, note) ||
        !median_at_least(env, b, b + tenth, note))
      continue;
    // The medians that measure the step see it up to half a kStrike before the note's first
    // window: its first tenth starts within that reach, where its quietest windows stand highest.
    float held = -std::numeric_limits<float>::infinity();
    for (std::size_t i = a; i <= add_sat(a, windows(kStrike, env.window_secs) / 2) &&
                            add_sat(i, tenth) <= limit;
         ++i) {
      std::vector<float> first(env.db.begin() + static_cast<std::ptrdiff_t>(i),
                               env.db.begin() + static_cast<std::ptrdiff_t>(i + tenth));
      const auto quartile = first.begin() + static_cast<std::ptrdiff_t>(first.size() / 4);
      std::nth_element(first.begin(), quartile, first.end());
      held = std::fmax(held, *quartile);
    }
    if (!(held >= noise.level + noise.tenths)) continue;
    if (const auto after = quiet_after(env, struck.ends[k], to);
        after && *after < noise.level - kOwnNoise)
      continue;
    notes.push_back(k);
  }
  // A swish once a turn may step up as sharply, and the run-out's measure may hardly see it: a
  // note struck a turn of a record's speed after or before another is left to the swish's rule.
  auto a_turn_from = [&](std::size_t k, std::size_t j) {
    const double apart = std::fabs(static_cast<double>(struck.onsets[j]) -
                                   static_cast<double>(struck.onsets[k])) * env.window_secs;
    for (const double turn : kTurnSecs)
      if (std::fabs(apart / turn - 1.0) <= kSpeedSlack) return true;
    return false;
  };
  std::optional<std::size_t> out;
  for (const std::size_t k : notes) {
    if (std::any_of(notes.begin(), notes.end(),
                    [&](std::size_t j) { return j != k && a_turn_from(k, j); }))
      continue;
    out = struck.ends[k];
  }
  return out;
}

}  // namespace core::audio::trim::rules
