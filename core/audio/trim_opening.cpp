// How a side's music opens: the needle drop and its ring-out, the lead-in's groove, faint
// and warped openings, and the notes struck over them.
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

bool quiet_and_short(const Envelope& env, const Levels& levels, Windows run) {
  return run.size() <= windows(5, env.window_secs) &&
         median_below(env, run.start, run.end, levels.typical - 10.0f);
}

bool thump_over(const Envelope& env, Noise noise, std::size_t a, std::size_t b) {
  for (std::size_t i = a; i < b; ++i)
    if (env.db[i] >= noise.level + kThumpOverNoise) return true;
  return false;
}

namespace {

// The level from which a window before the music is a thump over the groove `noise`. On a loud
// surface the groove lies less than kThumpOverNoise under the needle drop, which still reaches the
// music's typical level: no window of a faint sound does, however sharp its attack, and nor does
// the surface's crackle. Music barely over its groove is no measure of a thump: a window then
// stands kLoudThumpOverNoise over the groove at least, further than a faint opening's notes do.
constexpr float kLoudThumpOverNoise = 20.0f;

float thump_level(const Levels& levels, Noise noise) {
  return std::fmin(noise.level + kThumpOverNoise,
                   std::fmax(levels.typical, noise.level + kLoudThumpOverNoise));
}

}  // namespace

bool thump_over(const Envelope& env, const Levels& levels, Noise noise, std::size_t a, std::size_t b) {
  const float thump = thump_level(levels, noise);
  for (std::size_t i = a; i < b; ++i)
    if (env.db[i] >= thump) return true;
  return false;
}

std::size_t after_ring_out(const Envelope& env, const Levels& levels, Noise noise, std::size_t from,
                           std::size_t s) {
  s = std::min(s, env.db.size());
  const float thump = thump_level(levels, noise);
  std::optional<std::size_t> last;
  for (std::size_t i = from; i < s; ++i)
    if (env.db[i] >= thump) last = i;
  if (!last) return from;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t limit = std::min(s, add_sat(*last + 1, windows(kRingOut, env.window_secs)));
  for (std::size_t i = *last + 1; add_sat(i, tenth) <= limit; ++i)
    if (!median_at_least(env, i, i + tenth, noise.level + kHeard)) return i;
  return from;
}

namespace {

// A needle drop too soft to count as a thump still steps out of the groove further than a faint
// opening's notes do; before a faint opening it rings there for a few windows as no crackle
// does, a little lower.
constexpr float kDropOverNoise = 15.0f;

constexpr float kDropRingsOverNoise = 12.0f;

// Where a sound opening at `top` (the needle dropping) has rung out: the first tenth after it
// whose median lies under kHeard over the groove `noise`, within kRingOut and before `s`.
// Nothing when it rings on into what follows.
std::optional<std::size_t> rung_out(const Envelope& env, Noise noise, std::size_t top, std::size_t s) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t limit = std::min(s, add_sat(top, windows(kRingOut, env.window_secs)));
  for (std::size_t i = top + 1; add_sat(i, tenth) <= limit; ++i)
    if (!median_at_least(env, i, i + tenth, noise.level + kHeard)) return i;
  return std::nullopt;
}

// Where a needle drop too soft for a thump, within `within` seconds of `x`, has rung out: three
// windows in a row standing kDropRingsOverNoise over the groove `noise` at their median (a
// crackle fills one), from the loudest such, rung out before `s`. Nothing when none opens there.
std::optional<std::size_t> soft_drop_rung_out(const Envelope& env, Noise noise, std::size_t x,
                                              std::size_t s, double within) {
  const std::size_t reach = std::max<std::size_t>(1, windows(within, env.window_secs));
  std::optional<std::size_t> top;
  std::optional<float> loudest;
  for (std::size_t i = x; i < std::min(add_sat(x, reach), s) && add_sat(i, 3) <= s; ++i) {
    const auto m = median(env, i, i + 3);
    if (m && *m >= noise.level + kDropRingsOverNoise && (!loudest || *m > *loudest)) {
      top = i;
      loudest = m;
    }
  }
  if (!top) return std::nullopt;
  return rung_out(env, noise, *top, s);
}

// A needle drop softer still (a light arm, or a loud surface) stands no higher over the groove
// than a soft opening's notes, but it falls back into the groove far faster than a note dies
// away: a plucked or struck note sinks kNoteFalls or less a second, and so takes that long to
// ring out from its top, where the drop is back in the groove within a tenth or two. It holds
// over the groove for a few windows, where a crackle fills one: its height is the median of the
// three from its top. Where such a sound steps out of the groove `noise` within `within` seconds
// of `x`, standing kHeard or more over it (its top `tops` or more), the sound found there may be
// the drop. Where the first such sound has rung out, before `s`; nothing when none has. A groove
// measured within kGrooveIsMusic of the music's typical level is the music's own (a warp's
// troughs in it, where no groove was heard alone): the swell then falls back "into the groove"
// as fast as a drop, and nothing is told by that.
constexpr float kNoteFalls = 80.0f;  // dB a second

std::optional<std::size_t> fast_drop_rung_out(const Envelope& env, const Levels& levels, Noise noise,
                                              std::size_t x, std::size_t s, double within,
                                              float tops = kHeard) {
  if (!(noise.level < levels.typical - kGrooveIsMusic)) return std::nullopt;
  const std::size_t reach = std::max<std::size_t>(1, windows(within, env.window_secs));
  const float heard = noise.level + kHeard;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  float loudest = -std::numeric_limits<float>::infinity();
  for (std::size_t i = x; i < std::min(add_sat(x, reach), s) && add_sat(i, 3) <= s; ++i) {
    // Each from its top, stepping out of the groove: a window of a note's tail (a crackle on it
    // or not) lies as near its ring-out as a drop's top does.
    if (!(env.db[i] >= heard)) continue;
    const auto held = median(env, i, i + 3);
    if (!held || !(*held >= loudest)) continue;
    loudest = *held;
    if (!(*held >= noise.level + tops)) continue;
    if (i >= tenth && median_at_least(env, i - tenth, i, heard)) continue;
    const auto died = rung_out(env, noise, i, s);
    const double took = died ? static_cast<double>(*died - i) * env.window_secs : 0;
    if (died && took * kNoteFalls <= *held - noise.level) return died;
  }
  return std::nullopt;
}

}  // namespace

Opening after_opening_thump(const Envelope& env, const Levels& levels, Noise noise,
                            const std::vector<bool>& quiet, std::size_t s, std::size_t e) {
  const float thump = thump_level(levels, noise);
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  // The loudest window of the first tenth standing at `bar` or over.
  auto top_at = [&](float bar) {
    std::optional<std::size_t> top;
    for (std::size_t i = s; i < std::min(add_sat(s, tenth), e); ++i)
      if (env.db[i] >= bar && (!top || env.db[i] > env.db[*top])) top = i;
    return top;
  };
  const auto top = top_at(thump);
  if (const auto died = top ? rung_out(env, noise, *top, e) : std::nullopt) {
    std::size_t q = add_sat(*died, tenth);
    while (q < e && q < quiet.size() && quiet[q]) ++q;
    if (q < e) return Opening{q, false};
  }
  const auto soft = top_at(noise.level + kDropOverNoise);
  return Opening{s, (soft && rung_out(env, noise, *soft, e)) ||
                        fast_drop_rung_out(env, levels, noise, s, e, 0.1)};
}

std::size_t onset_before(const Envelope& env, float mark, std::size_t x, std::size_t limit) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t h = windows(0.02, env.window_secs);
  std::size_t j = x;
  while (j > limit && x - j < q && median_at_least(env, sub_sat(j - 1, h), add_sat(j, h), mark)) --j;
  return j;
}

namespace {

// The faint sound just before `s`: quarter seconds that are heard (`heard(a, b, median)` of the
// quarter [a, b)), with pauses of at most kPhrasePause, fainter than the music (under `faint`,
// typical - 10 dB unless a warp lifts it) and short of a thump. Where it starts
// (`s` when no such sound comes before s) and the earliest window it may reach back to: where a
// needle drop or a click has rung out, else `lo`.
struct SoundBefore {
  std::size_t from = 0;
  std::size_t earliest = 0;
};

template <class Heard>
SoundBefore sound_before(const Envelope& env, const Levels& levels, Noise noise, std::size_t lo,
                         std::size_t s, Heard heard, float faint) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t pause = windows(kPhrasePause, env.window_secs);
  // The rise found at `s` may lie a few windows into the music, whose first windows climbing to
  // its level would pass for a thump in the quarter before s: the sound before is sought from
  // where they step out of what lies well under the music (typical - 20 dB, as groove noise does).
  std::size_t music = s;
  while (music > lo && s - music < q && env.db[music - 1] >= levels.typical - 20.0f) --music;
  if (s - music >= q) music = s;
  std::size_t x = s, at = music, earliest = lo;
  while (at >= lo + q) {
    const float m = *median(env, at - q, at);
    if (!(m < faint) || thump_over(env, levels, noise, at - q, at)) {
      // A needle drop or a click, not the intro; nor is the sound it rings out in.
      earliest = std::min(s, add_sat(at, windows(kRingOut, env.window_secs)));
      x = std::max(x, earliest);
      break;
    }
    if (heard(at - q, at, m)) {
      x = at - q;
    } else if (x - (at - q) > pause) {
      break;
    }
    at -= q;
  }
  return SoundBefore{x, earliest};
}

// The same where a quarter second is heard when its median lies at `heard` or over it.
SoundBefore sound_before(const Envelope& env, const Levels& levels, Noise noise, std::size_t lo,
                         std::size_t s, float heard) {
  return sound_before(
      env, levels, noise, lo, s, [heard](std::size_t, std::size_t, float m) { return m >= heard; },
      levels.typical - 10.0f);
}

}  // namespace

std::size_t opening_window(const Envelope& env, Noise noise, std::size_t start,
                           std::size_t earliest) {
  if (start > earliest && start < env.db.size() && env.db[start - 1] >= noise.level + kOneNoise &&
      env.db[start - 1] <= env.db[start])
    return start - 1;
  return start;
}

namespace {

// A soft note may dip just after its attack: the median over a few windows either side that
// onset_before reads then sees the groove over the note's first windows, up to this long of them.
constexpr double kNoteDips = 0.02;

std::optional<FaintIntro> heard_intro(const Envelope& env, const Levels& levels, Noise noise,
                                      std::size_t lo, std::size_t s) {
  const float heard = noise.level + kHeard;
  auto [x, earliest] = sound_before(env, levels, noise, lo, s, heard);
  if (x == s) return std::nullopt;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  bool doubtful = false;
  if (earliest > lo && x <= earliest) {
    if (const std::size_t died = after_ring_out(env, levels, noise, lo, s); died > lo) {
      std::size_t j = add_sat(died, tenth);
      while (add_sat(j, tenth) <= s && !median_at_least(env, j, j + tenth, heard)) ++j;
      if (add_sat(j, tenth) > s) return std::nullopt;
      x = j;
      earliest = died;
    } else {
      doubtful = true;
    }
  }
  auto more = [](std::optional<float> moves, float own) {
    return moves && *moves > own + kMovesMore;
  };
  const bool moves = more(movement(env, x, s), noise.movement) ||
                     more(movement(env, x, s, 0.1), noise.tenths);
  const float as_loud = noise.level + std::fmax(kAsLoud, over_margin(noise.movement));
  if (!moves && !median_at_least(env, x, s, as_loud)) {
    // Sound that neither moves nor is as loud as the noise yet stands over the groove by the
    // margin its movement sets is music or not. A note opens at its loudest, the foot of a rise
    // (measured at s) at its quietest: opening with a tenth over the whole by the margin the
    // noise's tenths set, it is kept, in doubt.
    const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
    const auto whole = median(env, x, s);
    float opening = -std::numeric_limits<float>::infinity();
    for (std::size_t i = x; i + tenth <= std::min(add_sat(x, q), s); ++i)
      opening = std::fmax(opening, *median(env, i, i + tenth));
    if (!whole || !(*whole >= noise.level + over_margin(noise.movement)) ||
        !(opening >= *whole + 2.0f * noise.tenths))
      return std::nullopt;
    doubtful = true;
  }
  // A note straddling two quarter seconds may stand over neither one's median: the opening's
  // earlier notes are sought back over tenths, with the same pauses, short of the music's level,
  // of a thump and of where it may ring out, standing over the groove by the margin its tenths'
  // own flutter sets.
  const std::size_t pause = windows(kPhrasePause, env.window_secs);
  const float note = noise.level + std::fmax(kHeard, over_margin(noise.tenths));
  std::size_t limit = earliest;
  for (std::size_t i = x; i > lo; --i) {
    if (env.db[i - 1] >= thump_level(levels, noise)) {
      limit = std::max(limit, add_sat(i, windows(kRingOut, env.window_secs)));
      break;
    }
  }
  for (std::size_t j = x, from = x; j >= limit + tenth && from - (j - tenth) <= pause; --j) {
    const float m = *median(env, j - tenth, j);
    if (!(m < levels.typical - 10.0f)) break;
    if (m >= note) x = from = j - tenth;
  }
  // The windows just before the onset standing at `heard` themselves are the first note's first,
  // and the window before them may hold its opening.
  std::size_t start = onset_before(env, heard, x, earliest);
  for (std::size_t k = 0; k < windows(kNoteDips, env.window_secs) && start > earliest &&
                          env.db[start - 1] >= heard;
       ++k)
    --start;
  return FaintIntro{opening_window(env, noise, start, earliest), doubtful};
}

std::optional<FaintIntro> notes_before(const Envelope& env, const Levels& levels, Noise noise,
                                       std::size_t lo, std::size_t s);

}  // namespace

std::optional<FaintIntro> faint_intro(const Envelope& env, const Levels& levels, Noise noise,
                                      std::size_t lo, std::size_t s) {
  auto intro = heard_intro(env, levels, noise, lo, s);
  if (!intro) intro = notes_before(env, levels, noise, lo, s);
  // A needle drop too soft to be a thump may be what it opens with (within the quarter second
  // the opening was found by): that stays, in doubt.
  if (intro && (soft_drop_rung_out(env, noise, intro->start, s, 0.25) ||
                fast_drop_rung_out(env, levels, noise, intro->start, s, 0.25)))
    intro->doubtful = true;
  return intro;
}

namespace {

// On a warped record the groove's crests, once a turn, stand as far over its level as a faint
// opening does, and the opening swells with the warp as the groove does: neither its level nor
// how it moves tells it from the groove. The swell's top does: a sound over the top of the
// lead-in's swell (`noise`, measured on the warped groove) by the margin its jitter sets is heard,
// with pauses of at most kPhrasePause; it is no thump and fainter than the music. So does a
// note's attack (struck_in, below), wherever the swell stands when it is struck: the opening
// starts at the first note struck. Notes struck further back after a longer pause, or sound
// running on back into the needle drop's ring-out, are kept and leave the start in doubt. A faint
// sound opening in one of the warp's dips with no attack told has its first moments no higher
// than the crests: where the quarter before what stands over the top lies kNearCrest over the
// groove's level, the sound may have begun up to a turn earlier, which is kept and left in doubt;
// else its onset is sought back to the groove's level. Nothing when the start stays at `s`.
constexpr float kNearCrest = 1.0f;

// A faint opening's note struck on a warp's crest is lifted as far as the groove's crests are (the
// swell's top), and over a few tenths of a second may stand within 10 dB of the music's level
// (soft notes 10 dB over the groove on a 5 dB warp): on a warped record the bar it stays under,
// where a thump or the music is told apart, is lifted by as much.
float warped_faint(const Levels& levels, Noise noise) {
  return levels.typical - 10.0f + swell(noise);
}

}  // namespace

float attack_step(Noise noise) { return attack_bar(noise, kAttackOver, kOverSteps); }

// True when a window of [a, b) lies at `loud` or over it.
bool reaches(const Envelope& env, float loud, std::size_t a, std::size_t b) {
  for (std::size_t i = a; i < std::min(b, env.db.size()); ++i)
    if (env.db[i] >= loud) return true;
  return false;
}

float strike_at(const Envelope& env, Noise noise, float loud, std::size_t i) {
  const std::size_t b = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
  const std::size_t hold = std::max(b, windows(kStrikeHold, env.window_secs));
  const float none = -std::numeric_limits<float>::infinity();
  if (i < std::max(2 * b, 2 * hold) || add_sat(i, hold) > env.db.size()) return none;
  const float before = *median(env, i - b, i), earlier = *median(env, i - 2 * b, i - b);
  // A deep warp's dips sink under the groove's level as far as its swell lifts the crests over
  // it, and a note struck in one steps out of that dip.
  const float groove = noise.level - kOwnNoise - kOffRecord - swell(noise);
  if (before < groove || earlier < groove || *median(env, i - 2 * hold, i - hold) < groove ||
      reaches(env, loud, i, i + hold))
    return none;
  return attack_at(env, noise, i);
}

namespace {

// True when some window of [a, b) steps up out of the groove `noise` as far as a note's attack
// must (attack_step) with no credit for a falling swell, against the bar the groove's flutter
// alone sets.
bool steps_uncredited(const Envelope& env, Noise noise, float loud, std::size_t a, std::size_t b) {
  noise.steps.reset();
  const float bar = attack_step(noise);
  for (std::size_t i = a; i < b; ++i)
    if (strike_at(env, noise, loud, i) >= bar) return true;
  return false;
}

}  // namespace

Struck struck_in(const Envelope& env, Noise noise, float loud, std::size_t a, std::size_t b) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t hold = std::max(tenth, windows(kStrikeHold, env.window_secs));
  const std::size_t longest = windows(kPhrasePause, env.window_secs);
  const std::size_t attack = std::max<std::size_t>(1, windows(kStrike, env.window_secs));
  const float step = attack_step(noise);
  Struck out{{}, {}, std::vector<bool>(b > a ? b - a : 0, false), {}};
  // Only notes held inside [a, b): the level rising past b is another's.
  for (std::size_t i = a; add_sat(i, hold) <= b; ++i) {
    if (!(strike_at(env, noise, loud, i) >= step)) continue;
    // The attack's strongest window is its onset, which the medians see up to a window late.
    std::size_t on = i;
    while (on + 1 + hold <= b &&
           strike_at(env, noise, loud, on + 1) > strike_at(env, noise, loud, on))
      ++on;
    const std::size_t strongest = on;
    on = std::max(a, sub_sat(on, 1));
    // Nor do they see the attack's first window where it stands alone at `loud` (a note's peak
    // on a warp's crest): the note is struck where the windows just before the one seen first
    // step up out of what sounded before it.
    const float under = *median(env, sub_sat(on, hold), on);
    for (std::size_t k = 0; k < attack && on > a && env.db[on - 1] >= under + step; ++k) --on;
    // Over a slow swell a soft note's first windows may stand hardly over the groove, and the
    // medians over `attack` windows, which still read the groove with up to half of them holding
    // the note, see its strongest step that far into it: it is struck as far back at the latest
    // (a window early costs nothing; a window late leaves the attack out). Whether it holds is
    // judged from where the medians see it.
    const std::size_t struck =
        noise.steps && !noise.turn
            ? std::min(on, std::max(a, sub_sat(strongest, std::max<std::size_t>(1, (attack - 1) / 2))))
            : on;
    out.onsets.push_back(struck);
    const float before = *median(env, sub_sat(on, hold), on);
    std::size_t end = on;
    while (end < b && end - on < longest &&
           median_at_least(env, end, end + tenth, before + kLeastOver))
      end += tenth;
    // Over a swell, a fall credited to a window the groove merely flutters in holds no note. A
    // soft note struck as the swell falls dies away with it, within a tenth under what sounded
    // before: a step that clears the bar uncredited and dies away after is a note's. A fast
    // swell (`turn`) gets no credit, and falls within a tenth as far as a soft note dies away, or
    // further: a note struck as it falls holds over the swell's own steps a turn before (as its
    // attack was measured), never over what sounded before it. Such a step is a note's where it
    // clears the bar by kSureStep, as the groove's own flutter seldom does.
    auto told = [&] {
      if (noise.turn) return strike_at(env, noise, loud, strongest) >= step + kSureStep;
      return steps_uncredited(env, noise, loud, i, strongest + 1) && dies_after(env, strongest);
    };
    if (noise.steps && end == on && !told()) {
      // Over a fast swell a soft note that clears the bar by less than kSureStep is told from the
      // flutter no better than one the swell's fall credits: it is unsure where it dies away.
      if (dies_after(env, strongest) &&
          (noise.turn || strike_at(env, noise, loud, strongest) >= step + kSureStep))
        out.unsure.push_back(struck);
      out.onsets.pop_back();
      continue;
    }
    end = std::max(std::min(end, b), i + 1);
    out.ends.push_back(end);
    for (std::size_t j = struck; j < end; ++j) out.sounds[j - a] = true;
    i = end - 1;
  }
  return out;
}

namespace {

constexpr std::size_t kLeastPulses = 2;

}  // namespace

std::optional<std::size_t> last_struck(const Envelope& env, const Levels& levels, Noise warped,
                                       std::size_t a, std::size_t b, std::optional<double> turn) {
  if (b <= a) return std::nullopt;
  const std::size_t apart = windows(kPulsesApart, env.window_secs);
  const Struck struck = struck_in(env, warped, levels.typical - 10.0f, sub_sat(a, apart), b);
  std::size_t notes = struck.onsets.size();
  if (turn && notes > 0) {
    const double jitter = std::max(kTurnJitter * *turn, kTurnJitterSecs);
    std::size_t train = notes - 1;  // where the last notes a turn apart start
    while (train > 0 &&
           std::fabs(static_cast<double>(struck.onsets[train] - struck.onsets[train - 1]) *
                         env.window_secs - *turn) <= jitter)
      --train;
    if (notes - train >= kSwishTurns) notes = train;
  }
  std::size_t count = 0, from = a;
  std::optional<std::size_t> last;
  for (std::size_t k = 0; k < notes && struck.onsets[k] <= add_sat(from, apart); ++k) {
    if (struck.onsets[k] >= a) ++count;
    from = std::max(from, struck.onsets[k]);
    last = struck.ends[k];
  }
  if (count < kLeastPulses || !(last && *last > a)) return std::nullopt;
  return last;
}

namespace {

// The notes struck just before `s` (struck_in), fainter than the music, running on into s with
// pauses of at most kPhrasePause, short of a thump and of where it may ring out: the opening
// starts where the first of them is struck. A burst of crackle lifts a few windows' median as a
// note's attack does, but not its quietest windows: a note counts only where the lower quartile of
// its first tenth of a second stands over the groove by the groove's own flutter over tenths. One
// note alone may yet be a burst of crackle, and leaves the start in doubt. A loud surface's crackle
// stands as far over its groove as soft notes do: nothing is sought there. Nothing when no note
// comes before s.
std::optional<FaintIntro> notes_before(const Envelope& env, const Levels& levels, Noise noise,
                                       std::size_t lo, std::size_t s) {
  const float faint = levels.typical - 10.0f;
  if (!(noise.level < levels.typical - 20.0f)) return std::nullopt;
  std::size_t limit = lo;
  for (std::size_t i = s; i > lo; --i) {
    if (env.db[i - 1] >= thump_level(levels, noise)) {
      limit = std::min(s, add_sat(i, windows(kRingOut, env.window_secs)));
      break;
    }
  }
  if (limit >= s) return std::nullopt;
  const Struck struck = struck_in(env, noise, faint, limit, s);
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t pause = windows(kPhrasePause, env.window_secs);
  auto holds = [&](std::size_t on) {
    const std::size_t a = std::min(on + 1, s), b = std::min(add_sat(a, tenth), s);
    if (a == b) return false;
    std::vector<float> levels_of(env.db.begin() + static_cast<std::ptrdiff_t>(a),
                                 env.db.begin() + static_cast<std::ptrdiff_t>(b));
    const auto quartile = levels_of.begin() + static_cast<std::ptrdiff_t>(levels_of.size() / 4);
    std::nth_element(levels_of.begin(), quartile, levels_of.end());
    return *quartile >= noise.level + noise.tenths;
  };
  std::size_t reach = s, notes = 0;
  for (std::size_t k = struck.onsets.size(); k-- > 0;) {
    if (!holds(struck.onsets[k])) continue;
    if (sub_sat(reach, struck.ends[k]) > pause) break;
    reach = std::min(reach, struck.onsets[k]);
    ++notes;
  }
  if (reach >= s) return std::nullopt;
  return FaintIntro{reach, notes < 2};
}

// Over a swell whose turn is told, soft notes struck on its beat (every turn or two) step up no
// further than the swell did a turn or two before, where the notes before them sounded: past the
// first few they are not told by their attacks, and what stands over the swell's top may start
// seconds after the first of them. The stretch they sound in still stands over the groove as a
// whole: over its whole turns the median lies kOneNoise or more over that of the groove's whole
// turns before the first note. True when [a, b), kTurnsOver turns or more, so stands over the
// groove heard in [from, on), a turn or more.
constexpr std::size_t kTurnsOver = 2;

bool over_grooves_turns(const Envelope& env, Noise noise, std::size_t from, std::size_t on,
                        std::size_t a, std::size_t b) {
  if (!noise.turn) return false;
  const std::size_t turn = windows(*noise.turn, env.window_secs);
  if (turn == 0 || b < add_sat(a, kTurnsOver * turn) || on < add_sat(from, turn)) return false;
  const std::size_t stretch = (b - a) / turn * turn, groove = (on - from) / turn * turn;
  return median_at_least(env, b - stretch, b, *median(env, on - groove, on) + kOneNoise);
}

}  // namespace

std::optional<WarpedIntro> warped_intro(const Envelope& env, const Levels& levels, Noise noise,
                                        std::size_t lo, std::size_t s, const Struck& struck,
                                        bool by_turns) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const float top = noise.level + over_margin(noise), near = noise.level + kNearCrest;
  const float faint = levels.typical - 10.0f;
  auto sounds = [&](std::size_t a, std::size_t b) {
    const auto from = struck.sounds.begin() + static_cast<std::ptrdiff_t>(a - lo);
    const auto to = struck.sounds.begin() + static_cast<std::ptrdiff_t>(std::min(b, s) - lo);
    return std::find(from, to, true) != to;
  };
  auto heard = [&](std::size_t a, std::size_t b, float m) { return m >= top || sounds(a, b); };
  auto [x, earliest] = sound_before(env, levels, noise, lo, s, heard, warped_faint(levels, noise));
  // The swell's top (the level and half the movement of the groove's quietest two seconds) may
  // lie under the crests the groove itself reaches once a turn: those seconds may hold more of
  // the warp's dips than of its crests, and the movement leaves the highest quarters out. Crests
  // heard over it chain, a turn apart and so within a phrase's pause, back towards the needle
  // drop. A stretch of heard quarters standing no higher than the groove's own crests (by the
  // margin its jitter sets) and holding no note is what the groove does: such stretches at the
  // far end of what was heard are left out, up to a stretch that stands over the crests and runs
  // on into the music. Where the first stretch over the crests lies apart from the music, what
  // lies further out may be its opening too: it is kept, and the start left in doubt. So is the
  // head of the stretch that runs on into the music where, before the stretch first stands over
  // the crests, it climbs into a crest no higher than the groove's and falls back from it (by the
  // margin the groove's jitter sets): the groove's own crest may run on into a faint opening
  // struck as the swell falls.
  const float crest_top = noise.level + noise.crest + over_margin(noise.jitter);
  bool crests_kept = false, crest_start = false, crest_head = false;
  if (x < s) {
    const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
    auto heard_from = [&](std::size_t a) {
      return add_sat(a, q) <= s && heard(a, a + q, *median(env, a, a + q));
    };
    auto over_crests = [&](std::size_t a, std::size_t b) {
      if (sounds(a, b)) return true;
      for (std::size_t i = a; add_sat(i, q) <= b; i += tenth)
        if (median_at_least(env, i, i + q, crest_top)) return true;
      return false;
    };
    // Whether the stretch [a, b) opens with a crest of the groove's own, as above.
    auto opens_on_crest = [&](std::size_t a, std::size_t b) {
      std::size_t over = a;
      while (over < b && !sounds(over, over + 1) &&
             !(add_sat(over, q) <= b && median_at_least(env, over, over + q, crest_top)))
        ++over;
      if (over < add_sat(a, q) || over >= b) return false;
      float highest = -std::numeric_limits<float>::infinity();
      for (std::size_t i = a; add_sat(i, tenth) <= over; i += tenth)
        highest = std::fmax(highest, *median(env, i, i + tenth));
      return median_below(env, over - tenth, over, highest - over_margin(noise.jitter));
    };
    std::size_t a = x;
    while (a < s) {
      if (!heard_from(a)) {
        ++a;
        continue;
      }
      std::size_t b = a;
      while (heard_from(b)) b += q;
      if (over_crests(a, b)) {
        crests_kept = a > x && sub_sat(s, b) >= q;
        if (!crests_kept) {
          x = a;
          crest_head = opens_on_crest(a, b);
        }
        break;
      }
      a = b;
    }
    if (a >= s) {
      // Nothing heard stood over the crests, and the foot of the music's rise, found at s, may
      // lie on the last of them: where no tenth of a second within a quarter after it stands over
      // the crests either, it may lie further before the music than a start may, and is left in
      // doubt.
      x = s;
      bool rises = false;
      for (std::size_t i = s; add_sat(i, tenth) <= add_sat(s, q) && !rises; ++i)
        rises = median_at_least(env, i, i + tenth, crest_top);
      crest_start = !rises;
    }
  }
  // Sound running on back into the needle drop's ring-out cannot be told from the lead-in.
  const bool into_drop = x < s && x <= earliest;
  // Notes struck further back, heard apart from the opening after a pause of up to two phrases'
  // (a note between them too soft to be told from the warp), may open it: kept, and left in
  // doubt; never past a thump or the music, which holds its level for a quarter second where a
  // soft note's peak on a warp's crest may reach it for a window, nor out of the ring-out of a
  // window at the music's level that no note sounds in (a needle drop too soft to count as a thump
  // over a loud groove).
  auto music_or_thump = [&](std::size_t a, std::size_t b) {
    if (thump_over(env, noise, a, b)) return true;
    for (std::size_t i = a; i < b; i = add_sat(i, q))
      if (median_at_least(env, i, std::min(add_sat(i, q), b), faint)) return true;
    return false;
  };
  auto rings_out = [&](std::size_t on) {
    for (std::size_t i = std::max(lo, sub_sat(on, windows(kRingOut, env.window_secs))); i < on; ++i)
      if (!struck.sounds[i - lo] && env.db[i] >= faint) return true;
    return false;
  };
  // An attack that only the swell's fall credits (Struck::unsure), a phrase's pause or less
  // before the next note, may be a note struck as the swell falls, or the groove's flutter there:
  // the sound is kept, and the start left in doubt. Further apart it tells nothing.
  struct Onset {
    std::size_t on, end;
    bool unsure;
  };
  std::vector<Onset> onsets;
  for (std::size_t k = 0; k < struck.onsets.size(); ++k)
    onsets.push_back(Onset{struck.onsets[k], struck.ends[k], false});
  for (const std::size_t on : struck.unsure) onsets.push_back(Onset{on, on, true});
  std::sort(onsets.begin(), onsets.end(),
            [](const Onset& p, const Onset& r) { return p.on < r.on; });
  std::size_t reach = x;
  const std::size_t apart = 2 * windows(kPhrasePause, env.window_secs);
  for (std::size_t k = onsets.size(); k-- > 0;) {
    const Onset& o = onsets[k];
    if (o.on >= reach) continue;
    const bool far =
        sub_sat(reach, o.end) > (o.unsure ? windows(kPhrasePause, env.window_secs) : apart);
    if (o.on < earliest || music_or_thump(o.on, reach) || rings_out(o.on) ||
        (far && (o.unsure || !by_turns ||
                 !over_grooves_turns(env, noise, earliest, o.on, o.end, reach)))) {
      if (o.unsure) continue;
      break;
    }
    reach = o.on;
  }
  if (reach < x) return WarpedIntro{reach, true};
  // An opening whose first moments are a note's sound starts where that note is struck.
  const auto first = std::lower_bound(struck.onsets.begin(), struck.onsets.end(), x);
  if (x < s && first != struck.onsets.end() && *first < x + q)
    return WarpedIntro{*first, into_drop || crests_kept || crest_head};
  if (into_drop) return WarpedIntro{x, true};
  // Whether it opens faint is judged from where it first stands over the top and the groove's
  // crests: a start found at the foot of the music's own rise, which may lie on a crest, lies a
  // little before the music, and the quarter from there is mostly groove.
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  std::size_t stands_from = x;
  for (std::size_t i = x; add_sat(i, tenth) <= add_sat(x, 2 * q); ++i) {
    if (median_at_least(env, i, i + tenth, std::fmax(top, crest_top))) {
      stands_from = i;
      break;
    }
  }
  const bool opens_faint = median_below(env, stands_from, stands_from + q, faint);
  if (opens_faint && x >= earliest + q && median_at_least(env, x - q, x, near)) {
    const std::size_t from = std::max(earliest, sub_sat(x, windows(kWarpDip, env.window_secs)));
    if (from < s) return WarpedIntro{from, true};
  }
  // Else a faint opening's first moments, in a dip, stand over the groove's level, not its top.
  // An opening at the music's level rises out of the swell within a few windows: an onset found
  // as far back as onset_before reaches (a quarter second, within a tenth), climbed no higher than
  // the groove's crests, may be where the groove's longer climb into a crest crossed the top, and
  // leaves the start in doubt unless the foot of the music's rise is found after it
  // (warped_rise_foot).
  const std::size_t on = onset_before(env, opens_faint ? near : top, x, earliest);
  if (on >= s) {
    if (crest_start) return WarpedIntro{s, true};
    return std::nullopt;
  }
  const bool crest_climb =
      !opens_faint && add_sat(on, q) < add_sat(x, tenth) && median_below(env, on, x, crest_top);
  return WarpedIntro{on, crests_kept || crest_start || crest_head, crest_climb};
}

namespace {

// On a warp's steep climb into a crest the groove's own flutter over a few hundredths of a second
// now and then steps up as far as a faint note's attack does, and the climb runs on after it into
// the crest; a soft note dies away after its attack. A note whose attack (its strongest step
// within its first tenth of a second) steps up less than kSureStep over the bar, and whose level
// over the two tenths after that does not sink kOneNoise under the tenth it steps into, may be
// the groove's climb: where such notes alone open the side more than a quarter second earlier
// than the rest tells, the earlier start is kept and left in doubt. Where the groove's flutter is
// small its bar lies low, yet its climb, a crackle riding it, still steps up as far as
// kClimbSteps: a note that does not die away is sure by its step only past that too. Over a fast
// swell (`turn`) the groove's flutter now and then steps up a few hundredths of a second just past
// the bar and falls back within a tenth, further than the swell itself fell a turn before, as a
// soft note dies away: there a note that dies away is sure only where it steps kFlutterFalls past
// the bar (such flutter was seen up to 0.9 dB past it, first notes 4 to 5 dB over the groove from
// 0.6 dB on: those are kept and flagged). Where the sure notes alone leave the start in doubt, so
// does an unsure one that settles it. What the sure notes tell may itself lie a little before the
// music (the foot of its onset out of the groove), and the unsure notes' earlier start is kept in
// doubt from kUnsureReach before it on: together they may lie further before the music than a
// start may unflagged. Within a quarter second of it, though, only where the unsure note it opens
// with may be the swell's climb out of a trough (note_opens): a soft note stands over the
// groove's crests, or holds or dies away after its attack, where the climb runs on under the
// crests. Where no sure note tells the opening, the music's own rise at `s` does: it lies before
// the music's level by no more than the music's first window at that level after it, and the
// opening is kept in doubt from a quarter second before that window on (from kUnsureReach before
// `s` where the music reaches its level only later).
constexpr float kClimbSteps = 4.0f;

constexpr float kFlutterFalls = 2 * kSureStep;

// Half the quarter second a start may lie before the music: the other half is left to where the
// sure notes' opening starts.
constexpr double kUnsureReach = 0.125;

// The `groove` with no credit for a falling swell: a step is sure on its own only where it stands
// clear of the bar so, since the credit lifts the climb into a crest as much as a note.
Noise uncredited(Noise groove) {
  groove.steps.reset();
  return groove;
}

// Where the attack of the note struck at `on` steps up furthest (against the `plain` groove,
// fainter than `faint`) within its first tenth of a second.
std::size_t strongest_step(const Envelope& env, Noise plain, float faint, std::size_t on) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  std::size_t at = on;
  for (std::size_t i = on; i < on + tenth; ++i)
    if (strike_at(env, plain, faint, i) > strike_at(env, plain, faint, at)) at = i;
  return at;
}

// The notes of `struck` (struck_in from `lo` against the `groove`'s own flutter, fainter than
// `faint`) whose attacks are sure, as above.
Struck sure_notes(const Envelope& env, float faint, Noise groove, std::size_t lo,
                  const Struck& struck) {
  const Noise plain = uncredited(groove);
  auto sure = [&](std::size_t k) {
    const std::size_t at = strongest_step(env, plain, faint, struck.onsets[k]);
    const float clears = std::fmax(attack_step(plain) + kSureStep, kClimbSteps);
    const float strike = strike_at(env, plain, faint, at);
    if (strike >= clears) return true;
    return dies_after(env, at) && (!plain.turn || strike >= attack_step(plain) + kFlutterFalls);
  };
  Struck notes{{}, {}, std::vector<bool>(struck.sounds.size(), false), {}};
  for (std::size_t k = 0; k < struck.onsets.size(); ++k) {
    if (!sure(k)) continue;
    notes.onsets.push_back(struck.onsets[k]);
    notes.ends.push_back(struck.ends[k]);
    for (std::size_t j = struck.onsets[k]; j < struck.ends[k]; ++j) notes.sounds[j - lo] = true;
  }
  return notes;
}

// The first window of [a, b) standing at `level`; b when none does.
std::size_t at_level(const Envelope& env, float level, std::size_t a, std::size_t b) {
  for (std::size_t i = a; i < std::min(b, env.db.size()); ++i)
    if (env.db[i] >= level) return i;
  return b;
}

// Whether the opening at `start` is struck by a note of `struck` (struck_in against the `groove`'s
// own flutter, fainter than `faint`) that is no swell's climb: over the two tenths of a second
// after the tenth its attack steps into, the level neither climbs kOneNoise further nor stays
// under the crests of the swell `noise` (by the margin its jitter sets), as a climb into a crest
// does.
bool note_opens(const Envelope& env, Noise noise, float faint, Noise groove, const Struck& struck,
                std::size_t start) {
  if (std::find(struck.onsets.begin(), struck.onsets.end(), start) == struck.onsets.end())
    return false;
  const Noise plain = uncredited(groove);
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const std::size_t at = strongest_step(env, plain, faint, start);
  if (add_sat(at, 3 * tenth) > env.db.size()) return false;
  const float crest_top = noise.level + noise.crest + over_margin(noise.jitter);
  const float after = *median(env, at + tenth, at + 3 * tenth);
  return after < *median(env, at, at + tenth) + kOneNoise || after >= crest_top;
}

// The note of `notes` nearest before the opening at `start`, heard apart from it, that may be
// where the music opens (as warped_intro says); nothing when none is.
std::optional<std::size_t> struck_apart(const Envelope& env, const Levels& levels, Noise noise,
                                        std::size_t lo, std::size_t start, const Struck& notes) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t landed = add_sat(lo, windows(kNeedleLands, env.window_secs));
  const float faint = levels.typical - 10.0f;
  for (std::size_t k = notes.onsets.size(); k-- > 0;) {
    const std::size_t on = notes.onsets[k];
    if (add_sat(on, q) >= start) continue;
    const std::size_t from = std::max(lo, sub_sat(on, windows(kRingOut, env.window_secs)));
    if (on < landed || thump_over(env, levels, noise, from, start)) return std::nullopt;
    for (std::size_t i = from; add_sat(i, q) <= start; i += q)
      if (median_at_least(env, i, i + q, faint)) return std::nullopt;
    return on;
  }
  return std::nullopt;
}

}  // namespace

std::optional<WarpedIntro> warped_intro(const Envelope& env, const Levels& levels, Noise noise,
                                        float flutter, std::size_t lo, std::size_t s) {
  // Soft notes whose peaks fall in the warp's dips never stand over the swell's top; their
  // attacks tell them from the groove wherever they fall, against the groove's own `flutter`.
  Noise groove = noise;
  groove.jitter = flutter;
  const float faint = warped_faint(levels, noise);
  const Struck struck = struck_in(env, groove, faint, lo, s);
  const auto intro = warped_intro(env, levels, noise, lo, s, struck, true);
  if (!intro || intro->doubtful) return intro;
  const Struck notes = sure_notes(env, faint, groove, lo, struck);
  if (const auto apart = struck_apart(env, levels, noise, lo, intro->start, notes))
    return WarpedIntro{*apart, true};
  if (notes.onsets.size() == struck.onsets.size()) return intro;
  const auto told = warped_intro(env, levels, noise, lo, s, notes, false);
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t unsure_reach = windows(kUnsureReach, env.window_secs);
  if (told ? add_sat(intro->start, q) < told->start ||
                 (add_sat(intro->start, unsure_reach) < told->start &&
                  !note_opens(env, noise, faint, groove, struck, intro->start))
           : add_sat(intro->start, q) < std::min(at_level(env, faint, s, add_sat(s, q)),
                                                 add_sat(s, q - unsure_reach)))
    return WarpedIntro{intro->start, true};
  if (told && told->doubtful && told->start != intro->start)
    return WarpedIntro{std::min(intro->start, told->start), true};
  return intro;
}

std::optional<std::size_t> untold_before(const Envelope& env, Noise noise, float flutter,
                                         std::size_t lo, std::size_t start) {
  if (!noise.turn) return std::nullopt;
  const double w = env.window_secs;
  const std::size_t turn = windows(*noise.turn, w);
  const std::size_t b = std::max<std::size_t>(1, windows(kStrike, w));
  const std::size_t hold = std::max(b, windows(kStrikeHold, w));
  if (turn < hold) return std::nullopt;
  const float bar = std::fmax(noise.level + over_margin(noise),
                              noise.level + noise.crest + over_margin(noise.jitter));
  Noise groove = noise;
  groove.jitter = flutter;
  const float sure = attack_step(groove) + kSureStep;
  auto steps = [&](std::size_t i) {
    const float before = *median(env, i - b, i);
    return std::fmin(*median(env, i, i + b) - before, *median(env, i, i + hold) - before);
  };
  Noise swelling = groove;
  swelling.turn.reset();
  const float clears = std::fmax(attack_step(swelling) + kSureStep, kClimbSteps);
  const std::size_t landed = add_sat(lo, windows(kNeedleLands, w));
  for (std::size_t i = std::max(add_sat(lo, turn + b), sub_sat(start, 2 * turn));
       add_sat(i, hold) <= start; ++i) {
    if (attack_at(env, groove, i) > -std::numeric_limits<float>::infinity()) continue;
    if (i >= landed && attack_at(env, swelling, i) >= clears && dies_after(env, i) &&
        !thump_over(env, noise, sub_sat(i, windows(kRingOut, w)), i + hold))
      return i;
    const std::size_t j = i - turn;
    if (!median_below(env, j - b, j + hold, bar + kHeard)) continue;
    if (steps(i) - steps(j) >= sure &&
        median_at_least(env, i, i + hold, *median(env, j, j + hold) + over_margin(noise)))
      return i;
  }
  return std::nullopt;
}

bool warped_drop_at(const Envelope& env, const Levels& levels, Noise noise, float flutter,
                    std::size_t lo, std::size_t x, std::size_t s, double within) {
  const float crests = noise.level + noise.crest + kHeard;
  const std::size_t from = x;
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const float faint = levels.typical - 10.0f;
  if (lo < from && thump_over(env, levels, noise, lo, from)) return false;
  for (std::size_t i = lo; add_sat(i, q) <= from; i += q)
    if (median_at_least(env, i, i + q, faint)) return false;
  while (add_sat(x, 3) <= s && !median_at_least(env, x, x + 3, crests)) ++x;
  if (x < q || add_sat(x, 3) > s) return false;
  Noise local = noise;
  local.level = *median(env, x - q, x);
  const auto died = fast_drop_rung_out(env, levels, local, x, s, within, 2.0f * kHeard);
  if (!died) return false;
  Noise groove = noise;
  groove.jitter = flutter;
  if (x > from && !struck_in(env, groove, faint, from, x).onsets.empty()) return false;
  const std::size_t to = std::min(add_sat(*died, windows(kPhrasePause, env.window_secs)), s);
  const Struck after =
      sure_notes(env, faint, groove, *died, struck_in(env, groove, faint, *died, to));
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  for (std::size_t k = 0; k < after.onsets.size(); ++k)
    if (after.ends[k] >= add_sat(after.onsets[k], tenth)) return false;
  return true;
}

namespace {

// Over a swell whose turn is told, the groove repeats itself a turn on: the first tenth of a
// second from `s` on, short of `to`, that stands over the tenth a turn before it by the margin the
// groove's own `flutter` sets, where the tenths a turn before stand no higher than `bar` and
// kHeard (no thump nor music there); `to` when none does, and `s` when the turn is not told or
// reaches back before `lo`.
std::size_t off_the_turn(const Envelope& env, Noise noise, float flutter, float bar, std::size_t lo,
                         std::size_t s, std::size_t to) {
  if (!noise.turn) return s;
  const std::size_t turn = windows(*noise.turn, env.window_secs);
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  if (turn < tenth || s < add_sat(lo, turn)) return s;
  for (std::size_t i = s; add_sat(i, tenth) <= to; ++i) {
    const float before = *median(env, i - turn, i - turn + tenth);
    if (!(before < bar + kHeard)) return s;
    if (median_at_least(env, i, i + tenth, before + over_margin(flutter))) return i;
  }
  return to;
}

}  // namespace

WarpedIntro warped_rise_foot(const Envelope& env, const Levels& levels, Noise noise, float flutter,
                             std::size_t lo, std::size_t s, std::size_t e) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  const float top = noise.level + over_margin(noise);
  const float bar = std::fmax(top, noise.level + noise.crest + over_margin(noise.jitter));
  const float near = noise.level + kNearCrest, faint = levels.typical - 10.0f;
  const std::size_t to = std::min(e, add_sat(s, windows(kWarpDip, env.window_secs)));
  Noise groove = noise;
  groove.jitter = flutter;
  // Where the first note struck from a quarter before the foot up to `x` is struck; `x` when none.
  auto first_struck = [&](std::size_t x) {
    const Struck struck = struck_in(env, groove, faint, sub_sat(s, q), x);
    std::size_t first = x;
    for (const std::size_t on : struck.onsets) first = std::min(first, on);
    for (const std::size_t on : struck.unsure) first = std::min(first, on);
    return first;
  };
  const std::size_t repeats_to = off_the_turn(env, noise, flutter, bar, lo, s, to);
  if (repeats_to > add_sat(s, tenth) && repeats_to < to) return WarpedIntro{repeats_to, false};
  std::size_t x = s;
  while (add_sat(x, tenth) <= to && !median_at_least(env, x, x + tenth, bar)) ++x;
  if (x == s || add_sat(x, tenth) > to) return WarpedIntro{s, false};
  if (const std::size_t first = first_struck(x); first < x) {
    bool in_trough = first >= add_sat(s, tenth);
    for (std::size_t i = s; in_trough && add_sat(i, tenth) <= first; ++i)
      in_trough = median_below(env, i, i + tenth, near);
    return WarpedIntro{in_trough ? first : s, false};
  }
  if (median_at_least(env, x, std::min(add_sat(x, q), e), faint))
    return WarpedIntro{std::max(s, onset_before(env, top, x, s)), false};
  const bool far = x > add_sat(s, q);
  const std::size_t on = onset_before(env, noise.level, x, s);
  for (std::size_t i = s; add_sat(i, tenth) <= on; ++i)
    if (median_at_least(env, i, i + tenth, near)) return WarpedIntro{s, far};
  return WarpedIntro{on, far && on + q <= x};
}

Noise told_by_tenths(Noise noise) {
  if (!noise.turn || swell(noise) > 0 || !(noise.movement < kOwnNoise) ||
      !(noise.jitter < kOneNoise) || !(noise.tenths > noise.movement))
    return noise;
  Noise fast = noise;
  fast.movement = noise.tenths;
  return swell(fast) > 0 ? fast : noise;
}

bool off_record_before(const Envelope& env, std::size_t a, std::size_t b, std::size_t c) {
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const auto groove = median(env, b, c);
  if (!groove || b < a + quarter) return false;
  for (std::size_t i = a; i + quarter <= b; i += quarter)
    if (median_below(env, i, i + quarter, *groove - 2 * kOffRecord)) return true;
  return false;
}

bool heard_over_swell(const Envelope& env, Noise noise, std::size_t a, std::size_t b) {
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const float heard = noise.level + over_margin(noise);
  for (std::size_t i = a; i + quarter <= b; ++i)
    if (median_at_least(env, i, i + quarter, heard)) return true;
  return false;
}

}  // namespace core::audio::trim::rules
