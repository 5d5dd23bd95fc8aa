// The groove-noise model and the turntable-sound classifier; what each measures is said in
// turntable.h.
#include "core/audio/turntable.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/number.h"

namespace core::audio::turntable {

using core::base::upper_median;

// ---- Stretches of the envelope ----

std::size_t windows(double secs, double w) {
  return static_cast<std::size_t>(gaps::windows_in(secs, w));
}

std::size_t add_sat(std::size_t a, std::size_t b) {
  return b > SIZE_MAX - a ? SIZE_MAX : a + b;
}

std::size_t sub_sat(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

std::optional<float> median(const Envelope& env, std::size_t a, std::size_t b) {
  b = std::min(b, env.db.size());
  if (a >= b) return std::nullopt;
  return upper_median(std::vector<float>(env.db.begin() + static_cast<std::ptrdiff_t>(a),
                                         env.db.begin() + static_cast<std::ptrdiff_t>(b)));
}

bool median_below(const Envelope& env, std::size_t a, std::size_t b, float limit) {
  auto m = median(env, a, b);
  return m && *m < limit;
}

bool median_at_least(const Envelope& env, std::size_t a, std::size_t b, float limit) {
  auto m = median(env, a, b);
  return m && *m >= limit;
}

namespace {

std::vector<float> quarter_medians(const Envelope& env, std::size_t a, std::size_t b,
                                   double secs = 0.25) {
  const std::size_t q = std::max<std::size_t>(1, windows(secs, env.window_secs));
  b = std::min(b, env.db.size());
  std::vector<float> medians;
  for (std::size_t i = a; i < b && b - i >= q; i += q) medians.push_back(*median(env, i, i + q));
  return medians;
}

// The 10th to 90th percentile spread of `values` (at least two).
float spread(std::vector<float> values) {
  std::sort(values.begin(), values.end(), [](float x, float y) { return base::total_less(x, y); });
  auto at = [&](double p) {
    return values[static_cast<std::size_t>(
        base::round_half_away(static_cast<double>(values.size() - 1) * p))];
  };
  return at(0.9) - at(0.1);
}

}  // namespace

std::optional<float> movement(const Envelope& env, std::size_t a, std::size_t b, double secs) {
  std::vector<float> medians = quarter_medians(env, a, b, secs);
  if (medians.size() < 2) return std::nullopt;
  return spread(std::move(medians));
}

namespace {

// Each of `values` against the mean of its neighbours, spread sqrt(3/2) as far as the values
// themselves where they flutter apart from each other.
float bend(const std::vector<float>& values) {
  std::vector<float> off;
  for (std::size_t i = 1; i + 1 < values.size(); ++i)
    off.push_back((values[i] - 0.5f * (values[i - 1] + values[i + 1])) / std::sqrt(1.5f));
  return spread(std::move(off));
}

// The swell once a turn that best fits `values`, one every `step` seconds: the sinusoid, at a
// warp's rate (kSlowestWarp to kFastestWarp Hz), whose least squares lie nearest them.
struct Fit {
  std::vector<float> swell;
  double hz = 0;
};

Fit fitted_swell(const std::vector<float>& values, double step) {
  const std::size_t n = values.size();
  auto swell_at = [&](double hz, double c0, double p, double q, std::size_t i) {
    const double t = 2.0 * M_PI * hz * step * static_cast<double>(i);
    return static_cast<float>(c0 + p * std::cos(t) + q * std::sin(t));
  };
  double best_hz = 0, best_c0 = 0, best_p = 0, best_q = 0;
  double best_rest = std::numeric_limits<double>::infinity();
  for (double hz = kSlowestWarp; hz <= kFastestWarp + 1e-9; hz += 0.01) {
    // Normal equations of values ~ c + p cos + q sin.
    double m[3][4] = {};
    for (std::size_t i = 0; i < n; ++i) {
      const double t = 2.0 * M_PI * hz * step * static_cast<double>(i);
      const double x[3] = {1.0, std::cos(t), std::sin(t)};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] += x[r] * x[c];
        m[r][3] += x[r] * static_cast<double>(values[i]);
      }
    }
    bool solved = true;
    for (int c = 0; c < 3 && solved; ++c) {
      int pivot = c;
      for (int r = c + 1; r < 3; ++r)
        if (std::fabs(m[r][c]) > std::fabs(m[pivot][c])) pivot = r;
      if (!(std::fabs(m[pivot][c]) > 1e-9)) solved = false;
      if (!solved) break;
      for (int k = 0; k < 4; ++k) std::swap(m[c][k], m[pivot][k]);
      for (int r = 0; r < 3; ++r) {
        if (r == c) continue;
        const double f = m[r][c] / m[c][c];
        for (int k = c; k < 4; ++k) m[r][k] -= f * m[c][k];
      }
    }
    if (!solved) continue;
    const double c0 = m[0][3] / m[0][0], p = m[1][3] / m[1][1], q = m[2][3] / m[2][2];
    double rest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double off = static_cast<double>(values[i]) - swell_at(hz, c0, p, q, i);
      rest += off * off;
    }
    if (rest < best_rest) {
      best_rest = rest;
      best_hz = hz;
      best_c0 = c0;
      best_p = p;
      best_q = q;
    }
  }
  std::vector<float> best(n, 0.0f);
  if (best_hz > 0)
    for (std::size_t i = 0; i < n; ++i) best[i] = swell_at(best_hz, best_c0, best_p, best_q, i);
  return Fit{std::move(best), best_hz};
}

// The groove's flutter from one tenth of a second to the next (jitter, below), and the turn of a
// swell that bends between them (seconds), if one does.
struct Flutter {
  float jitter = 0;
  std::optional<double> turn;
};

std::optional<Flutter> flutter_of(const Envelope& env, std::size_t a, std::size_t b) {
  const std::vector<float> medians = quarter_medians(env, a, b, 0.1);
  if (medians.size() < 4) return std::nullopt;
  // Each tenth of a second against the mean of its neighbours: a slow swell over a turn hardly
  // shows between neighbours, the noise's own flutter does (tenths flutter more than quarter
  // seconds do: the measure errs high).
  const float raw = bend(medians);
  // A fast swell (a warp at 45 or 78 rpm, or twice a turn) bends between neighbouring tenths as
  // far as the noise flutters, or further: where the swell fitted to the tenths bends further than
  // what is left of them once it is taken away, the flutter is what is left.
  const Fit fit = fitted_swell(medians, 0.1);
  std::vector<float> rest(medians.size());
  for (std::size_t i = 0; i < medians.size(); ++i) rest[i] = medians[i] - fit.swell[i];
  const float left = bend(rest);
  // Its turn is told only where two of them fit within the groove measured: a note's attack is
  // told from it by the swell's steps in the turns before (attack_over_turn), and a gap or a
  // lead-in holding that stretch of groove holds them. (A warp at 1.1 Hz turns twice in a little
  // over the longest dip of a groove, kWarpDip, yet its swell bends as a faster one's does.)
  const double measured = 0.1 * static_cast<double>(medians.size());
  if (!(bend(fit.swell) > kSwellBends * left) || !(2.0 / fit.hz <= measured + 1e-9))
    return Flutter{raw, std::nullopt};
  return Flutter{std::fmin(raw, left), 1.0 / fit.hz};
}

}  // namespace

std::optional<float> jitter(const Envelope& env, std::size_t a, std::size_t b) {
  const auto f = flutter_of(env, a, b);
  if (!f) return std::nullopt;
  return f->jitter;
}

// ---- The side's groove noise ----

float over_margin(float movement) { return std::fmax(kLeastOver, 2.0f * movement); }

float swell(Noise noise) {
  // A slow swell (a warp) lifts the groove by half its movement at most and moves nothing from
  // one tenth of a second to the next: beyond the swell's top a sound need stand out only as far
  // as the jitter sets. Noise that moves apart tenth by tenth is no swell, however far it moves.
  const float top = 0.5f * noise.movement;
  return top + over_margin(noise.jitter) < over_margin(noise.movement) ? top : 0.0f;
}

float over_margin(Noise noise) {
  const float top = swell(noise);
  return top > 0 ? top + over_margin(noise.jitter) : over_margin(noise.movement);
}

namespace {

// The quietest level at which at least kGrooveSeconds of the seconds of [lo, hi) that `counts`
// lie within kOneNoise dB: the median of those seconds.
template <class Counts>
std::optional<float> groove_of(const Envelope& env, std::size_t lo, std::size_t hi, Counts counts) {
  const std::size_t second = std::max<std::size_t>(1, windows(1, env.window_secs));
  hi = std::min(hi, env.db.size());
  std::vector<float> seconds;
  for (std::size_t i = lo; i < hi && hi - i >= second; i += second) {
    const float m = *median(env, i, i + second);
    if (counts(i, i + second, m)) seconds.push_back(m);
  }
  std::sort(seconds.begin(), seconds.end(), [](float x, float y) { return base::total_less(x, y); });
  for (std::size_t i = 0, j = 0; i < seconds.size(); ++i) {
    j = std::max(j, i);
    while (j < seconds.size() && seconds[j] <= seconds[i] + kOneNoise) ++j;
    if (j - i >= kGrooveSeconds)
      return upper_median(std::vector<float>(seconds.begin() + static_cast<std::ptrdiff_t>(i),
                                             seconds.begin() + static_cast<std::ptrdiff_t>(j)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<float> groove_level(const Envelope& env, const Levels& levels, std::size_t lo,
                                  std::size_t hi) {
  return groove_of(env, lo, hi, [&](std::size_t, std::size_t, float m) {
    return m < levels.typical - 20.0f && m >= levels.typical - kGrooveUnderMusic &&
           m >= levels.floor - kNearFloor;
  });
}

std::optional<float> loud_groove_level(const Envelope& env, const Levels& levels,
                                       const std::vector<bool>& quiet, std::size_t lo,
                                       std::size_t hi) {
  return groove_of(env, lo, hi, [&](std::size_t a, std::size_t b, float m) {
    if (!(m >= levels.typical - kGrooveUnderMusic)) return false;
    std::size_t held = 0;
    for (std::size_t i = a; i < b; ++i) held += i < quiet.size() && quiet[i];
    return 4 * held >= 3 * (b - a);
  });
}

std::optional<float> run_out_level(const Envelope& env, const Levels& levels, float quietest,
                                   std::size_t lo, std::size_t hi) {
  return groove_of(env, lo, hi, [&](std::size_t, std::size_t, float m) {
    return m >= quietest && m >= levels.typical - kGrooveUnderMusic && m < levels.typical - 10.0f;
  });
}

// How soon a stopping note's tenths of a second have fallen from the music into the run-out.
constexpr double kStopFalls = 0.1;
// How far at the least the music stands over a run-out's swell where it stops: further than a
// warp's crest lifts a fade's last seconds over the run-out it sinks into.
constexpr float kStopOver = 10.0f;
std::optional<Windows> louder_run_out_from(const Envelope& env, const Levels& levels, float groove,
                                           std::size_t from, std::size_t hi, float swells) {
  const double w = env.window_secs;
  hi = std::min(hi, env.db.size());
  const std::size_t second = std::max<std::size_t>(1, windows(1, w));
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, w));
  // Where the groove was last heard: the stylus off the record, or the preamp alone, lies further
  // under it than the groove ever sinks.
  std::size_t to = hi;
  while (to >= add_sat(from, quarter) && median_below(env, to - quarter, to, groove - kOffRecord))
    to -= quarter;
  while (to > from && env.db[to - 1] < groove - kOffRecord) --to;
  const std::size_t half = windows(0.1, w) / 2;
  auto tenth = [&](std::size_t j) {
    return *median(env, sub_sat(j, half), std::min(add_sat(j, half + 1), to));
  };
  const std::size_t least = kGrooveSeconds * second;
  // A run-out whose swell never ebbs down to the groove may start right where the music stops:
  // it steps up to the run-out at its last note. Only a stop is told so: the quarter second before
  // it holds the music's level (kRunOutUnderMusic under its typical level), kStopOver or more over
  // the run-out's swell, and the tenths fall from there into that swell within kStopFalls. A fade
  // or a tail sinking into the run-out falls slower, and a warp's crest lifts its last seconds
  // less far over the run-out: its last moments are no part of the run-out. Where the first sound
  // at the music's level met going back from the groove's end is no such stop, the step is sought
  // on before it as ever.
  const float music = levels.typical - kRunOutUnderMusic;
  auto stops_at = [&](std::size_t stop) -> std::optional<std::size_t> {
    if (stop < from + quarter || to < add_sat(stop, least)) return std::nullopt;
    const float run_out = *median(env, stop, stop + least);
    if (!median_at_least(env, stop - quarter, stop, std::fmax(music, run_out + swells + kStopOver)))
      return std::nullopt;
    const std::size_t falls = std::max<std::size_t>(1, windows(kStopFalls, w));
    for (std::size_t i = stop; i < stop + falls; ++i)
      if (tenth(i) < run_out + swells + kOneNoise) return i;
    return std::nullopt;
  };
  std::size_t step = to;
  bool met_music = false;
  while (step > from && !(tenth(step - 1) < groove + kOwnNoise - swells)) {
    if (!met_music && tenth(step - 1) >= music) {
      met_music = true;
      if (const auto stop = stops_at(step)) {
        step = *stop;
        break;
      }
    }
    --step;
  }
  if (step <= from || to < add_sat(step, least)) return std::nullopt;
  const float level = *median(env, step, step + least);
  if (level < groove + 2 * kOwnNoise || level >= levels.typical - kRunOutUnderMusic)
    return std::nullopt;
  std::size_t steady = step;
  while (steady + second <= to &&
         std::fabs(*median(env, steady, steady + second) - level) <= kOneNoise + swells)
    steady += second;
  if (steady < step + least || to > add_sat(steady, windows(kLiftSecs + 1.0, w)))
    return std::nullopt;
  return Windows{step, to};
}

float not_own_noise(const Levels& levels, std::optional<float> groove) {
  return groove ? *groove - kOwnNoise : levels.floor - kNearFloor;
}

// How far over a warped groove's level no tenth of a second of the groove stands: twice as far
// as its quarter seconds may rise (kOwnNoise + kOffRecord).
constexpr float kIntoMusic = 2 * (kOwnNoise + kOffRecord);

std::optional<Noise> quietest_noise(const Envelope& env, std::size_t lo, std::size_t hi,
                                    float quietest, bool warped) {
  const std::size_t two = windows(2, env.window_secs), step = std::max<std::size_t>(1, two / 2);
  hi = std::min(hi, env.db.size());
  std::optional<float> best;
  std::size_t best_at = lo;
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t n = env.db.size();
  auto quarter_at = [&](std::size_t q) { return *median(env, q, q + quarter); };
  auto under = [&](std::size_t q) { return q + quarter <= n && quarter_at(q) < quietest; };
  // Silence or another noise, not this side's groove; a stretch that reaches into them from the
  // groove would measure how far the one lies from the other, not how the groove moves. A warped
  // record's groove dips under `quietest` too, once a revolution, never far under the stretch's
  // own level and never for long: it comes back within a turn, where silence lies far under the
  // groove and another noise goes on for seconds.
  const std::size_t dip = windows(kWarpDip, env.window_secs);
  auto reaches_under = [&](std::size_t i, float m) {
    for (std::size_t q = i; q + quarter <= i + two; q += quarter) {
      if (!under(q)) continue;
      if (!warped || quarter_at(q) < m - kOwnNoise - kOffRecord) return true;
      std::size_t from = q, to = q + quarter;
      while (from >= quarter && to - from <= dip && under(from - quarter)) from -= quarter;
      while (to - from <= dip && under(to)) to += quarter;
      if (to - from > dip) return true;
    }
    return false;
  };
  // Nor is a stretch that reaches into the music or a thump the groove's: its quarter seconds rise
  // further over its level than a warp's swell lifts them (as silence lies further under it).
  // A stretch reaching a few hundredths of a second into the music at either end holds no quarter
  // second standing so high there, yet its tenth does, far higher than a warp's crest and the
  // flutter on it reach: the tenths the swell is fitted to would take the music's edge for
  // flutter (below).
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  auto reaches_over = [&](std::size_t i, float m) {
    for (std::size_t q = i; q + quarter <= i + two; q += quarter)
      if (quarter_at(q) > m + kOwnNoise + kOffRecord) return true;
    return false;
  };
  // The music's edge only hides a swell, by the flutter it adds; it makes none. A stretch that,
  // moved a tenth away from the music and then clear of it, holds no swell is flat groove (a gap
  // between tracks little longer than the stretch may hold no other), measured where it was
  // moved to. Where the stretch is measured; nothing where it is refused.
  auto clear_of_music = [&](std::size_t i, float m) -> std::optional<std::size_t> {
    auto into = [&](std::size_t a) { return median_at_least(env, a, a + tenth, m + kIntoMusic); };
    const bool first = into(i), last = into(i + two - tenth);
    if (!first && !last) return i;
    if (first == last || (first && i + two + tenth > hi) || (last && i < lo + tenth))
      return std::nullopt;
    const std::size_t at = first ? i + tenth : i - tenth;
    if (into(first ? i + two : at)) return std::nullopt;
    const float moves = movement(env, at, at + two).value_or(0.0f);
    const std::optional<Flutter> fl = flutter_of(env, at, at + two);
    if (swell(Noise{m, moves, fl ? fl->jitter : moves, 0, 0, std::nullopt, std::nullopt}) > 0)
      return std::nullopt;
    return at;
  };
  for (std::size_t i = lo; two > 0 && i < hi && hi - i >= two; i += step) {
    const float m = *median(env, i, i + two);
    if ((!warped && m < quietest) || reaches_under(i, m) || (warped && reaches_over(i, m))) continue;
    const std::optional<std::size_t> at = warped ? clear_of_music(i, m) : i;
    if (!at) continue;
    if (!best || base::total_less(m, *best)) {
      best = m;
      best_at = *at;
    }
  }
  if (!best) return std::nullopt;
  const float moves = movement(env, best_at, best_at + two).value_or(0.0f);
  const std::optional<Flutter> fl = warped ? flutter_of(env, best_at, best_at + two) : std::nullopt;
  const float flutter = fl ? fl->jitter : moves;
  const std::optional<double> turn = fl ? fl->turn : std::nullopt;
  const float tenths = movement(env, best_at, best_at + two, 0.1).value_or(moves);
  // The crest is sought over quarter seconds a tenth apart: one straddling two aligned quarters
  // would stand over neither's median.
  float crest = 0;
  for (std::size_t i = best_at; i + quarter <= best_at + two; i += tenth)
    crest = std::fmax(crest, quarter_at(i) - *best);
  // The groove's own steps, where a warp's swell may carry them: windows with the spans before and
  // after the measure reads inside the stretch.
  std::optional<float> steps;
  if (warped) {
    const std::size_t b = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
    const std::size_t hold = std::max(b, windows(kStrikeHold, env.window_secs));
    const Noise own{*best, moves, flutter, tenths, crest, std::nullopt, turn};
    for (std::size_t i = best_at + 3 * b; i + hold <= best_at + two && i + hold <= n; ++i) {
      const float step = turn ? attack_over_turn(env, own, i, best_at) : attack_over_swell(env, i);
      if (step > -std::numeric_limits<float>::infinity())
        steps = std::fmax(steps.value_or(-std::numeric_limits<float>::infinity()), step);
    }
  }
  return Noise{*best, moves, flutter, tenths, crest, steps, turn};
}

// ---- A note's attack ----

float attack_rise(const Envelope& env, std::size_t i) {
  const std::size_t b = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
  const std::size_t hold = std::max(b, windows(kStrikeHold, env.window_secs));
  const float before = *median(env, i - b, i), earlier = *median(env, i - 2 * b, i - b);
  const float rising = std::fmax(0.0f, before - earlier);
  return std::fmin(*median(env, i, i + b) - before - rising, *median(env, i, i + hold) - before);
}

float attack_over_swell(const Envelope& env, std::size_t i) {
  const std::size_t b = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
  const std::size_t hold = std::max(b, windows(kStrikeHold, env.window_secs));
  const float before = *median(env, i - b, i), earlier = *median(env, i - 2 * b, i - b);
  const float rising = std::fmax(0.0f, before - earlier);
  // The swell falls through three kStrike in a row, where the groove's flutter seldom does; its
  // fall is taken as the lesser of the last step and the mean of the last two.
  float falling = 0;
  if (i >= 3 * b) {
    const float earliest = *median(env, i - 3 * b, i - 2 * b);
    if (earliest > earlier && earlier > before)
      falling = std::fmin(earlier - before, 0.5f * (earliest - before));
  }
  const float held = falling * static_cast<float>(b + hold) / static_cast<float>(2 * b);
  return std::fmin(*median(env, i, i + b) - before - rising + falling,
                   *median(env, i, i + hold) - before + held);
}

float attack_over_turn(const Envelope& env, const Noise& noise, std::size_t i, std::size_t from,
                       std::size_t least_turns) {
  const std::size_t b = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
  const std::size_t hold = std::max(b, windows(kStrikeHold, env.window_secs));
  const std::size_t t = std::max<std::size_t>(1, windows(noise.turn.value_or(0), env.window_secs));
  // The swell steps alike a turn apart: where the groove alone sounded a turn before, its step
  // there is the swell's; where a note sounded then, the nearest turn further back where the
  // groove alone sounded. A sound dying away within the groove's dips and crests (a note's decay,
  // a needle drop's ring-out) steps down further than the swell: the two nearest such turns are
  // needed, and the one stepping further up is taken.
  const float low = noise.level - kOwnNoise - kOffRecord;
  const float high = noise.level + noise.crest + over_margin(noise.jitter);
  const float before = i >= b ? *median(env, i - b, i) : 0.0f;
  std::optional<float> step, held;
  std::size_t found = 0;
  for (std::size_t k = 1; k <= kTurnsBack && found < 2; ++k) {
    if (i < k * t + 2 * b || i - k * t < from + 2 * b || i - k * t + hold > env.db.size()) break;
    const std::size_t j = i - k * t;
    const float spans[] = {*median(env, j - 2 * b, j - b), *median(env, j - b, j),
                           *median(env, j, j + hold)};
    if (!std::all_of(std::begin(spans), std::end(spans),
                     [&](float m) { return m >= low && m <= high; }))
      continue;
    ++found;
    const float s1 = *median(env, j, j + b) - spans[1], s2 = spans[2] - spans[1];
    step = std::fmax(step.value_or(s1), s1);
    held = std::fmax(held.value_or(s2), s2);
  }
  if (found < std::clamp<std::size_t>(least_turns, 1, 2)) return -std::numeric_limits<float>::infinity();
  return std::fmin(*median(env, i, i + b) - before - *step, *median(env, i, i + hold) - before - *held);
}

float attack_at(const Envelope& env, const Noise& noise, std::size_t i) {
  if (noise.turn) return attack_over_turn(env, noise, i, 0);
  return noise.steps ? attack_over_swell(env, i) : attack_rise(env, i);
}

float attack_bar(const Noise& noise, float over, float over_steps) {
  const float step = noise.jitter + over;
  return std::fmax(kLeastOver, noise.steps ? std::fmin(step, *noise.steps + over_steps) : step);
}

bool dies_after(const Envelope& env, std::size_t at) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  return add_sat(at, 3 * tenth) <= env.db.size() &&
         median_below(env, at + tenth, at + 3 * tenth, *median(env, at, at + tenth) - kOneNoise);
}

// ---- The turntable's own sounds at a side's edges ----

std::optional<float> quiet_before(const Envelope& env, std::size_t from, std::size_t a) {
  const double w = env.window_secs;
  if (a < from || a - from < windows(kLeastBeside, w)) return std::nullopt;
  return median(env, std::max(from, sub_sat(a, windows(kBeside, w))), a);
}

std::optional<float> quiet_after(const Envelope& env, std::size_t b, std::size_t to) {
  const double w = env.window_secs;
  to = std::min(to, env.db.size());
  if (to < b || to - b < windows(kLeastBeside, w)) return std::nullopt;
  return median(env, b, std::min(to, add_sat(b, windows(kBeside, w))));
}

bool turntable_long(const Envelope& env, Windows run) {
  return run.size() <= windows(kTurntableSecs, env.window_secs);
}

bool opens_with_thump(const Envelope& env, Windows run) {
  const double w = env.window_secs;
  const auto m = median(env, run.start, run.end);
  const std::size_t to = std::min({add_sat(run.start, windows(kThumpSecs, w)), run.end, env.db.size()});
  if (!m || run.start >= to) return false;
  const float peak = *std::max_element(env.db.begin() + static_cast<std::ptrdiff_t>(run.start),
                                       env.db.begin() + static_cast<std::ptrdiff_t>(to),
                                       [](float x, float y) { return base::total_less(x, y); });
  const auto after = median(env, to, std::min(add_sat(run.start, windows(1, w)), run.end));
  return peak >= *m + kThumpAbove && (!after || *after <= *m + kThumpRest);
}

bool dies_away(const Envelope& env, Windows run) {
  const double w = env.window_secs;
  const std::size_t from = add_sat(run.start, windows(kThumpSecs, w));
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  const std::size_t to = std::min(run.end, env.db.size());
  if (from >= to || to - from < windows(kLeastBeside, w)) return false;
  std::vector<double> x, y;
  for (std::size_t i = from; i + tenth <= to; i += tenth) {
    x.push_back(static_cast<double>(i - from) * w);
    y.push_back(*median(env, i, i + tenth));
  }
  const auto n = static_cast<double>(x.size());
  if (x.size() < 3) return false;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i] / n;
    my += y[i] / n;
  }
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  const double fall = -sxy / sxx * static_cast<double>(to - from) * w;
  return fall >= kDiesAway;
}

bool turntable_sound(const Envelope& env, Windows run, Around around, float groove) {
  auto off_record = [&](std::optional<float> level) { return level && *level < groove - kOffRecord; };
  if (!turntable_long(env, run)) return false;
  if (off_record(around.before) && off_record(around.after)) return true;
  // The groove playing up to the sound and stopping for the preamp's own noise right after it:
  // the stylus has left the record, whether or not the lift's thump stands out of its rustle (a
  // warped record lowers it). Digital silence after it says nothing: the recording may have been
  // cut short.
  if (around.before && !off_record(around.before) && off_record(around.after) &&
      *around.after > kDigitalSilence)
    return true;
  return opens_with_thump(env, run) && (off_record(around.before) || off_record(around.after));
}

bool stands_over_groove(const Envelope& env, const Levels& levels, Windows run, std::size_t from) {
  const auto before = quiet_before(env, from, run.start);
  if (!before || *before < levels.typical - kGrooveUnderMusic) return false;
  const std::size_t a = std::max(from, sub_sat(run.start, windows(kBeside, env.window_secs)));
  const float margin = over_margin(movement(env, a, run.start).value_or(0.0f));
  return median_at_least(env, run.start, run.end, *before + margin);
}

bool dies_into_groove(const Envelope& env, Windows run, Around around) {
  return around.before && around.after && !(*around.after < *around.before - kOffRecord) &&
         dies_away(env, run);
}

// ---- A run-out's swish once a turn ----

std::optional<Swish> once_a_turn(const Envelope& env, float run_out, float bar, float loud,
                                 std::size_t from, std::size_t to) {
  const double w = env.window_secs;
  to = std::min(to, env.db.size());
  if (from >= to || !(w > 0)) return std::nullopt;
  // Each window's level over the tenth of a second about it: a crackle or a click lasts a window
  // or two.
  const std::size_t half = windows(0.1, w) / 2;
  struct Burst {
    std::size_t on, off;
    float peak;
  };
  std::vector<float> level(to - from);
  for (std::size_t j = from; j < to; ++j)
    level[j - from] = *median(env, sub_sat(j, half), std::min(add_sat(j, half + 1), env.db.size()));
  std::vector<Burst> bursts;
  for (std::size_t i = from; i < to;) {
    if (!(level[i - from] >= bar)) {
      ++i;
      continue;
    }
    Burst b{i, i, level[i - from]};
    for (; i < to && level[i - from] >= bar; ++i) b.peak = std::fmax(b.peak, level[i - from]);
    b.off = i;
    bursts.push_back(b);
  }
  auto secs = [&](std::size_t a, std::size_t b) { return static_cast<double>(b - a) * w; };
  auto a_turn = [](double t) {
    for (const double turn : kTurnSecs)
      if (std::fabs(t / turn - 1.0) <= kSpeedSlack) return true;
    return false;
  };
  // Dense crackle stands over the bar for a moment now and then, a swish for a good part of a
  // tenth of a second at least: a moment between two swishes is the surface's, and one where a
  // swish is due is that swish, faint.
  auto blip = [&](const Burst& b) { return secs(b.on, b.off) < kSwishBlip; };
  const double longest = kTurnSecs[0] * (1.0 + kSpeedSlack);
  // The swish rides the run-out: its own noise sounds between two swishes, where notes at that
  // pace before the run-out lie over the quieter groove before it.
  auto rides = [&](std::size_t a, std::size_t b) {
    std::vector<float> between(level.begin() + static_cast<std::ptrdiff_t>(bursts[a].off - from),
                               level.begin() + static_cast<std::ptrdiff_t>(bursts[b].on - from));
    const auto m = upper_median(std::move(between));
    return m && *m >= run_out - kOwnNoise;
  };
  auto jitter_of = [](double turn) { return std::fmax(kTurnJitter * turn, kTurnJitterSecs); };
  // Each burst in turn may open the train, with each later one that may end its first turn; the
  // earliest that does wins.
  for (std::size_t i = 0; i < bursts.size(); ++i) {
    if (!(bursts[i].peak < loud)) continue;
    for (std::size_t k = i + 1; k < bursts.size(); ++k) {
      if (k > i + 1 && !blip(bursts[k - 1])) break;
      const double first_turn = secs(bursts[i].on, bursts[k].on);
      if (first_turn > longest) break;
      if (!a_turn(first_turn) || !rides(i, k)) continue;
      // The bursts a turn apart from i on, under the music, crackle between them left aside.
      std::vector<std::size_t> members{i, k};
      std::vector<float> turns{static_cast<float>(first_turn)};
      double turn = first_turn;
      for (std::size_t j = k, m = k + 1; m < bursts.size(); ++m) {
        const double t = secs(bursts[j].on, bursts[m].on);
        if (t > turn + jitter_of(turn)) break;
        if (t >= turn - jitter_of(turn) && bursts[m].peak < loud &&
            secs(bursts[m].on, bursts[m].off) <= kSwishShare * turn && rides(j, m)) {
          members.push_back(m);
          turns.push_back(static_cast<float>(t));
          turn = upper_median(turns).value_or(static_cast<float>(turn));
          j = m;
          continue;
        }
        if (!blip(bursts[m])) break;
      }
      if (members.size() < kSwishTurns || !a_turn(turn)) continue;
      // Each as short as a swish, and alike every turn: a fading pulse is no swish.
      std::vector<float> peaks;
      bool short_enough = true;
      for (const std::size_t m : members) {
        peaks.push_back(bursts[m].peak);
        short_enough = short_enough && secs(bursts[m].on, bursts[m].off) <= kSwishShare * turn;
      }
      const float height = *upper_median(peaks);
      if (!short_enough || std::any_of(peaks.begin(), peaks.end(), [&](float p) {
            return std::fabs(p - height) > kSwishAlike;
          }))
        continue;
      // A pulse of the music in step with the swish may stand as high as the swishes, but holds
      // longer (a second beat, a slower fall): the first of the train lasts no longer than the
      // rest do, give or take a share of their length and a blip.
      std::vector<float> lengths;
      for (std::size_t j = 1; j < members.size(); ++j)
        lengths.push_back(static_cast<float>(secs(bursts[members[j]].on, bursts[members[j]].off)));
      if (secs(bursts[i].on, bursts[i].off) >
          *upper_median(lengths) * (1.0 + kSwishLonger) + kSwishBlip)
        continue;
      // Running on to where the groove stops: the next turn's swish is due before `to`, or the
      // arm's own sound comes first and lasts to `to`.
      const std::size_t last = members.back();
      std::size_t after = last + 1;
      while (after < bursts.size() && blip(bursts[after])) ++after;
      const double due = turn + jitter_of(turn);
      const bool runs_on = after < bursts.size()
                               ? secs(bursts[last].on, bursts[after].on) <= due &&
                                     secs(bursts[after].on, to) <= kTurntableSecs
                               : secs(bursts[last].on, to) <= due + kLiftSecs;
      if (!runs_on) continue;
      // A sound no longer than a turn standing out where the swish before the first was due may
      // be that swish, held longer by crackle or out of step with the rest: the swish may reach
      // further back than it can be told, and where the music ends is not told.
      const double slot = secs(0, bursts[i].on) - turn, slack = jitter_of(turn);
      for (std::size_t m = 0; m < i; ++m) {
        // A note struck before the swish was due, out of step with it and louder than every
        // swish, that dies away through that slot is the music's last: the swish goes on after.
        if (secs(0, bursts[m].on) < slot - slack && bursts[m].peak > height + kSwishAlike) continue;
        if (secs(bursts[m].on, bursts[m].off) <= turn && secs(0, bursts[m].on) <= slot + slack &&
            secs(0, bursts[m].off) >= slot - slack)
          return std::nullopt;
      }
      // The sound before the swish stands over the noise until it sinks back into it, short of
      // the first swish's own rise; where it never sinks back before that rise, it is kept up to
      // the swish. That noise may lie under the run-out's (the music's last moments over the
      // groove before a worn run-out): the quietest tenth before the swish tells.
      const std::size_t sound_to = i > 0 ? bursts[i - 1].off : from;
      float quietest = run_out;
      for (std::size_t j = sound_to; j < bursts[i].on; ++j)
        quietest = std::fmin(quietest, level[j - from]);
      const float over = quietest + kOneNoise;
      std::size_t foot = bursts[i].on;
      while (foot > sound_to && level[foot - 1 - from] >= over) --foot;
      if (foot == sound_to) return Swish{bursts[i].on, bursts[i].on, turn};
      std::size_t before = foot;
      while (before > sound_to && !(level[before - 1 - from] >= over)) --before;
      return Swish{bursts[i].on, before, turn};
    }
  }
  return std::nullopt;
}

}  // namespace core::audio::turntable
