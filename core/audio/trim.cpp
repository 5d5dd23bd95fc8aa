#include "core/audio/trim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "core/audio/turntable.h"
#include "core/base/number.h"

namespace core::audio::trim {

namespace {

using core::base::upper_median;
using namespace core::audio::turntable;

// Window index of a time: the quotient rounded by `round`, with negative and NaN counting as 0.
template <class Round>
std::size_t window_at(double secs, double w, Round round) {
  const double q = secs / w;
  if (!(q > 0)) return 0;
  return core::base::sat_usize(round(q));
}

Windows window_range(const Envelope& env, double start, double end) {
  const std::size_t n = env.db.size();
  const double w = env.window_secs;
  const std::size_t lo = std::min(window_at(start, w, [](double q) { return std::ceil(q); }), n);
  const std::size_t hi =
      std::max(std::min(window_at(end, w, [](double q) { return std::floor(q); }), n), lo);
  return Windows{lo, hi};
}

// A run at most 5 s long whose median lies more than 10 dB below typical.
bool quiet_and_short(const Envelope& env, const Levels& levels, Windows run) {
  return run.size() <= windows(5, env.window_secs) &&
         median_below(env, run.start, run.end, levels.typical - 10.0f);
}

// More than the noise moves: played music, however faint.
constexpr float kMovesMore = 1.5f;
// A quarter second this far above the noise is heard; the pauses between the phrases of a faint
// intro may sink back into the noise for this long.
constexpr float kHeard = 2.0f;
constexpr double kPhrasePause = 1.5;
constexpr double kRingOut = 0.5;

// True when a window of [a, b) is a thump over the groove `noise` (the needle dropping, a click).
bool thump_over(const Envelope& env, Noise noise, std::size_t a, std::size_t b) {
  for (std::size_t i = a; i < b; ++i)
    if (env.db[i] >= noise.level + kThumpOverNoise) return true;
  return false;
}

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

bool thump_over(const Envelope& env, const Levels& levels, Noise noise, std::size_t a, std::size_t b) {
  const float thump = thump_level(levels, noise);
  for (std::size_t i = a; i < b; ++i)
    if (env.db[i] >= thump) return true;
  return false;
}

// Where the ring-out of the last thump in [from, s) (the needle dropping, a click) has died back
// into the groove `noise`: the first tenth of a second after it whose median lies under
// kHeard over the noise, within kRingOut. `from` when no thump lies there, or when it rings on
// into what follows (which may then be music rising out of it).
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
constexpr float kGrooveIsMusic = 10.0f;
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

// The needle may drop so shortly before the music that the quiet between them is shorter than
// the pauses a sound run bridges: the run at `s` then opens with the drop. Where it opens with a
// thump over the groove `noise` that rings out into the groove before the sound comes back, the
// music opens where it does: the first sound after the ring-out, as it would after a longer
// lead-in. A sound that rings out so but is no thump (a soft drop, or the music's own first
// note) stays, in doubt.
struct Opening {
  std::size_t at = 0;
  bool doubtful = false;
};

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

// Quarter seconds find a sound's first quarter standing over the noise; its onset may lie inside
// the quarter before, whose median the noise still sets. The onset is where the level, over a
// few windows either side, last stands at `mark` going back from `x`, no further than one quarter
// and never before `limit`.
std::size_t onset_before(const Envelope& env, float mark, std::size_t x, std::size_t limit) {
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const std::size_t h = windows(0.02, env.window_secs);
  std::size_t j = x;
  while (j > limit && x - j < q && median_at_least(env, sub_sat(j - 1, h), add_sat(j, h), mark)) --j;
  return j;
}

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

// A note opens somewhere inside the window before the first one found standing over the groove,
// and the groove fills the rest of that window: it stands over the groove by less than the note's
// whole windows do. Holding half of a note that stands kHeard over the groove it stands about
// kOneNoise over it, and holding less it leaves out less than half a window. Standing that far
// over the groove `noise`, and no higher than the window after it (a crackle's stands higher),
// the window before `start` is where the note opens; never before `earliest`.
std::size_t opening_window(const Envelope& env, Noise noise, std::size_t start,
                           std::size_t earliest) {
  if (start > earliest && start < env.db.size() && env.db[start - 1] >= noise.level + kOneNoise &&
      env.db[start - 1] <= env.db[start])
    return start - 1;
  return start;
}

// Where a faint intro before `s` starts: the sound just before s, heard over the noise, fainter
// than the music (typical - 10 dB), with pauses of at most kPhrasePause, and no groove: it moves
// more than the noise does, over quarter seconds or over tenths (soft notes struck a few tenths
// apart stand over the groove for a tenth or three each and sink back towards it before the next,
// which hardly moves a quarter second's median), or it is as loud as the noise itself, however
// steady; sound standing over the groove that is neither is kept in doubt. Heard back into the
// ring-out of a thump (the needle dropping just before it), it opens where it stands at `heard`
// again once the ring-out has died back into the groove; where the ring-out never dies back the
// intro may have opened inside it, and is kept from where the ring-out may reach, in doubt.
// Nothing when no such sound comes before s.
constexpr float kAsLoud = 3.0f;
struct FaintIntro {
  std::size_t start = 0;
  bool doubtful = false;
};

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

// Soft notes struck a few tenths apart may stand over the groove for no quarter second's median
// and move its quarters and tenths no more than the groove does: where no quarter is heard, the
// opening is sought by its notes' attacks (notes_before).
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
struct WarpedIntro {
  std::size_t start = 0;
  bool doubtful = false;
  // The start may lie on the groove's climb into a crest: in doubt unless the foot of the
  // music's rise is found after it.
  bool on_climb = false;
};

// A note struck in a faint opening steps up out of what sounded before it within a window or two
// and holds a while before it dies away; a warp's swell rises into its crest as smoothly as it
// came (over a quarter of a turn, a few tenths of a second), and a crackle holds for a window. So
// a note's attack is where the level over the kStrike after a window stands over that of the
// kStrike before it, beyond what that was rising already, by more than the groove's own flutter
// from one tenth of a second to the next reaches (its jitter and kAttackOver more, at least
// kLeastOver), and the level over the kStrikeHold after it stands as far over. The warp swells
// the note with the groove under it, so the step is the same in its dips as on its crests.
constexpr float kAttackOver = 1.7f;

// A note need step only kOverSteps further than the groove's own steps over its swell.
constexpr float kOverSteps = 1.0f;

float attack_step(Noise noise) { return attack_bar(noise, kAttackOver, kOverSteps); }

// True when a window of [a, b) lies at `loud` or over it.
bool reaches(const Envelope& env, float loud, std::size_t a, std::size_t b) {
  for (std::size_t i = a; i < std::min(b, env.db.size()); ++i)
    if (env.db[i] >= loud) return true;
  return false;
}

// How far window i steps up out of the groove `noise` as a note's attack does (negative when it
// does not; nothing steps out of silence or another noise, which lie further under the groove
// than its dips, and a faint opening's note never reaches `loud`, as a thump or the music does).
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

// The notes struck and held in [a, b), fainter than `loud`: where each is struck, and where they
// sound, from each attack until the level over a tenth of a second sinks back under kLeastOver
// over what sounded before it, at most kPhrasePause on.
struct Struck {
  std::vector<std::size_t> onsets;
  std::vector<std::size_t> ends;  // where each onset's note stops sounding
  std::vector<bool> sounds;       // per window of [a, b)
  // Over a swell: attacks that clear the bar only with its fall credited, by kSureStep or more
  // (the groove's flutter steps just over it now and then), or over a fast swell by less than
  // kSureStep, and die away, as a soft note struck as the swell falls does, and as the groove's
  // own flutter there may.
  std::vector<std::size_t> unsure;
};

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

// Soft pulses ending the music (notes, a heartbeat) are struck one after another up to its end
// and on past it, each within kPulsesApart of the one before (a slow heartbeat's beat and more);
// one note alone may be a burst of crackle on a warp's crest, and shows no pulses.
constexpr double kPulsesApart = 2.5;
constexpr std::size_t kLeastPulses = 2;

// Where the last of the soft pulses running on past the end `a`, short of `b`, stops sounding:
// notes struck over the warped groove `warped` (struck_in, fainter than the music) from
// kPulsesApart before `a` on, each past `a` within kPulsesApart of the one before (the first of
// `a`); nothing when fewer than kLeastPulses are struck so past `a`. Before a swish once a `turn`
// (seen from where it stands at its bar) its first bursts may stand out as notes do: the last
// notes struck, kSwishTurns and more in a row a turn apart, are its own.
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

// The warped opening before `s` told by the notes `struck` in [lo, s) (struck_in, against the
// groove's own flutter); notes further back than a phrase's pause may be chained by the stretch
// standing over the groove's turns (over_grooves_turns) where `by_turns`.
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
// does an unsure one that settles it.
constexpr float kClimbSteps = 4.0f;
constexpr float kFlutterFalls = 2 * kSureStep;

// The notes of `struck` (struck_in from `lo` against the `groove`'s own flutter, fainter than
// `faint`) whose attacks are sure, as above.
Struck sure_notes(const Envelope& env, float faint, Noise groove, std::size_t lo,
                  const Struck& struck) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  // A step is sure on its own only where it stands clear of the bar without crediting a falling
  // swell: the credit lifts the climb into a crest as much as a note.
  Noise plain = groove;
  plain.steps.reset();
  auto sure = [&](std::size_t k) {
    std::size_t at = struck.onsets[k];
    for (std::size_t i = at; i < struck.onsets[k] + tenth; ++i)
      if (strike_at(env, plain, faint, i) > strike_at(env, plain, faint, at)) at = i;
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
  if (notes.onsets.size() == struck.onsets.size()) return intro;
  const auto told = warped_intro(env, levels, noise, lo, s, notes, false);
  const std::size_t q = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  if (add_sat(intro->start, q) < (told ? told->start : s)) return WarpedIntro{intro->start, true};
  if (told && told->doubtful && told->start != intro->start)
    return WarpedIntro{std::min(intro->start, told->start), true};
  return intro;
}

// Over a fast swell (`turn` told) a note's attack is told against the swell's steps in two turns
// before it that hold the groove alone (attack_over_turn): the first notes after the needle
// drop's ring-out go untold, and an opening found at a later note may have begun with them. Where
// no attack can be told so within two turns before the opening's `start`, a note's attack is
// still told against the one turn before it that holds the groove alone (no higher than the
// swell's top and crests and kHeard): a step over the kStrike after a window, and over the
// kStrikeHold after it, beyond the swell's own steps there by as much as a note's attack over a
// fast swell surely steps (attack_step and kSureStep), to a level standing over the swell's there
// by the margin a sound needs to be heard over the swell (over_margin): a sound dying away a turn
// before steps down further than the swell, and its fall alone would pass for a step. The first
// window stepping up so; nothing when none does.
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
  for (std::size_t i = std::max(add_sat(lo, turn + b), sub_sat(start, 2 * turn));
       add_sat(i, hold) <= start; ++i) {
    if (attack_at(env, groove, i) > -std::numeric_limits<float>::infinity()) continue;
    const std::size_t j = i - turn;
    if (!median_below(env, j - b, j + hold, bar + kHeard)) continue;
    if (steps(i) - steps(j) >= sure &&
        median_at_least(env, i, i + hold, *median(env, j, j + hold) + over_margin(noise)))
      return i;
  }
  return std::nullopt;
}

// On a warped record a needle drop too soft to be a thump stands over the groove no further than
// a soft opening's first note struck on a crest, and the crests themselves stand over the groove's
// level about as far as such a drop still rings: against that level it would step out of no
// groove and never ring out. It is sought from the first sound over the crests (three windows at
// their median, as a crackle never holds) after `x` with no note struck before it, within
// `within` seconds, against the level the groove plays at in the quarter second before it, and
// falls back to that faster than a note dies away (fast_drop_rung_out). Its top stands kHeard
// further over that level than it rings out to: a soft note merely hovering there, its tenths
// sinking under it as the groove flutters, has no fall to ring out by. A first note can fall as
// fast, but the drop is heard apart from what follows: no note surely struck and held (struck_in
// and sure_notes, against the groove's own `flutter`: a warp's climb into a crest steps up as a
// note does) for a phrase's pause after it has rung out, or up to `s` where the music follows
// sooner, as a soft opening's notes follow each other closer. And the needle drops once: where a
// thump or a quarter second at the music's level comes before the sound, after `lo`, that was the
// drop. True when such a drop opens the sound.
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

// On a warped record the running median the music's rise is found with reaches back over the
// groove's last swell before the music: the foot `s` it finds may lie in the trough before the
// music, or on the crest before it, a turn's fraction before the music. What lies between holds
// no note struck (a soft opening's, which warped_intro keeps). Where the warp's turn is told, what
// repeats the turn before it (off_the_turn) is the groove's, however high its crests stand, and
// the music opens where the level first stands over it. Else the sound stands over the groove
// where a tenth of a second first stands over the swell's top and the groove's crests, within a
// turn of the foot; what lies before that is the groove's where the sound then opens at the
// music's level, which starts at its onset out of the swell's top (as warped_intro has it). A
// faint sound's first moments may lie lower, in a dip: where none of the tenths before its onset
// out of the groove's level stands kNearCrest over that level (a trough), it starts at that
// onset; else what lies before may be its opening, as high as the crests, and is kept, the start
// in doubt where it lies more than a quarter second before the sound stands over the crests. So
// is a climb out of the trough longer than onset_before reaches back (a quarter second): it may
// be a crest's.
// The turn's repeat is taken from a tenth of a second after the foot on: a fast swell's crest may
// lie that close before the music.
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
  auto struck_before = [&](std::size_t x) {
    const Struck struck = struck_in(env, groove, faint, sub_sat(s, q), x);
    return !struck.onsets.empty() || !struck.unsure.empty();
  };
  const std::size_t repeats_to = off_the_turn(env, noise, flutter, bar, lo, s, to);
  if (repeats_to > add_sat(s, tenth) && repeats_to < to) return WarpedIntro{repeats_to, false};
  std::size_t x = s;
  while (add_sat(x, tenth) <= to && !median_at_least(env, x, x + tenth, bar)) ++x;
  if (x == s || add_sat(x, tenth) > to || struck_before(x)) return WarpedIntro{s, false};
  if (median_at_least(env, x, std::min(add_sat(x, q), e), faint))
    return WarpedIntro{std::max(s, onset_before(env, top, x, s)), false};
  const bool far = x > add_sat(s, q);
  const std::size_t on = onset_before(env, noise.level, x, s);
  for (std::size_t i = s; add_sat(i, tenth) <= on; ++i)
    if (median_at_least(env, i, i + tenth, near)) return WarpedIntro{s, far};
  return WarpedIntro{on, far && on + q <= x};
}

// A swell fast enough to turn about twice a second (a warp at 45 rpm, or twice a turn) fills each
// quarter second with as much crest as trough: the quarters hardly move (less than kOwnNoise),
// and no swell is told by them, though the groove's tenths swing with it and its turn is told.
// Where what is left of the tenths once the swell is taken away flutters no more than a groove's
// own (kOneNoise; soft notes in those seconds leave more), the groove swells as far as its tenths
// move: the noise it is measured as.
Noise told_by_tenths(Noise noise) {
  if (!noise.turn || swell(noise) > 0 || !(noise.movement < kOwnNoise) ||
      !(noise.jitter < kOneNoise) || !(noise.tenths > noise.movement))
    return noise;
  Noise fast = noise;
  fast.movement = noise.tenths;
  return swell(fast) > 0 ? fast : noise;
}

// True when some second of the run (counted from its start, the last one maybe shorter) has its
// median at `level` or over it.
bool level_second(const Envelope& env, Windows run, float level) {
  const std::size_t second = std::max<std::size_t>(windows(1, env.window_secs), 1);
  for (std::size_t a = run.start; a < run.end; a = add_sat(a, second))
    if (median_at_least(env, a, std::min(add_sat(a, second), run.end), level)) return true;
  return false;
}

// True when some second of the run lies at the music's level: typical - 10 dB or over.
bool music_level_second(const Envelope& env, const Levels& levels, Windows run) {
  return level_second(env, run, levels.typical - 10.0f);
}

// Seconds by which a listed last track may differ from the final sound that it is.
constexpr double kListedSlack = 2.0;
// A listed length may be off by this share of it (a pressing cut a little fast or slow).
constexpr double kListedShare = 0.02;

// Sound beside the music's edge `edge`, out to `limit` (after the end when `limit` lies past
// `edge`, before the start when it lies before it), standing over the groove `noise` by the margin
// its movement sets for at least half a second: how far out it reaches, and whether it is heard
// apart from the music (after a pause of more than kPhrasePause). A thump ends the search: what
// lies beyond it is the turntable's, and so is the sound it rings out in. Where the groove stops
// (the stylus off the record), the sound of at most kTurntableSecs next to that is the arm lifting
// off or landing. Nothing when no such sound lies beside the edge.
struct Beside {
  std::size_t reach = 0;
  bool apart = false;
  // Whether it reaches past a dip into the groove, beyond the edge's own rise or fall running on
  // out of it (which rise_in and fall_in measure).
  bool past_dip = false;
};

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

// On a warped record (the side's groove swelling by `swells`) a run-out whose measure shows no
// swell, its tenths of a second moving apart as far as the warp swells the groove, is moved by
// more than the warp (a swish once a turn over a louder run-out): the margin that movement sets
// does not tell the music's last sound from the run-out's own crests, and sound found past the
// end `e` out to `reach` may be the run-out's.
bool swish_lifted(Noise run_out, float swells, std::size_t e, std::size_t reach) {
  return swells > 0 && !(swell(run_out) > 0) && run_out.jitter >= swells && reach > e;
}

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
// How long a stretch of the run-out the turn is measured over.
constexpr double kTurnMeasure = 8.0;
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

// What repeats every `turn` windows in the levels `x` (a window apart): the mean of the levels
// that lie a whole number of turns apart, at each window of the turn. A swish once a record's turn
// repeats so; a warp at another pace than the record's turn falls on another point of its swell
// each turn, and what its turns leave in that mean is small.
std::vector<double> each_turn(const std::vector<double>& x, std::size_t turn) {
  std::vector<double> sum(turn, 0.0), count(turn, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    sum[i % turn] += x[i];
    count[i % turn] += 1.0;
  }
  for (std::size_t k = 0; k < turn; ++k) sum[k] /= count[k];
  return sum;
}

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

// The run-out's warp turn (windows), and where it was measured with a swish taken away, that
// swish: what repeats every `swish_turn` windows, from window `from` on (each_turn).
struct WarpTurn {
  std::size_t turn = 0;
  std::size_t swish_turn = 0;
  std::vector<double> swish = {};
  std::size_t from = 0;
  // Where a swish was taken away, the turn first measured with it (0: none).
  std::size_t first = 0;

  // Whether the swish stands at window `i`: its shape there over the middle of its range.
  bool on_swish(std::size_t i) const {
    if (swish_turn == 0) return false;
    const auto [low, high] = std::minmax_element(swish.begin(), swish.end());
    const std::size_t k = i >= from ? (i - from) % swish_turn
                                    : (swish_turn - (from - i) % swish_turn) % swish_turn;
    return swish[k] > (*low + *high) / 2;
  }
};

// The run-out's warp turn in [lo, hi): where its tenths of a second repeat (repeats_at). A swish
// once a record's turn at another pace than the warp's repeats too, and may hide the warp's turn
// or pass for it: where the tenths repeat at no turn, or at about a record's turn (within
// kSpeedSlack), they are measured again less the swish: what repeats every record's turn
// (kTurnSecs, held three times over the stretch) shaped as a swish is (swish_shaped), at the turn
// where it stands out furthest. A lag at which what is left repeats, other than that turn, is the
// warp's; where none does, the turn first measured stands, and so it does where what is left
// repeats at about that turn and no more closely (what was taken away hid nothing: a warp at
// about the record's turn leaves a shape of its own at another record's turn).
std::optional<WarpTurn> warp_turn(const Envelope& env, std::size_t lo, std::size_t hi) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  hi = std::min(hi, env.db.size());
  if (hi < lo + tenth) return std::nullopt;
  std::vector<double> x;
  for (std::size_t i = lo; i + tenth <= hi; ++i) x.push_back(*median(env, i, i + tenth));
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

// How much of the run-out's movement over [from, to) a warp's swell once every `turn` windows
// holds: the run-out's tenths of a second folded at the turn (each point of the turn the mean of
// the turns it holds), the share of that folded level's spread its first harmonic holds. A swell
// rising and falling over the whole turn is nearly all first harmonic; a swish once a turn, a
// fifth of a turn long, spreads over many harmonics, and a warp at another pace than the swish's
// turn averages out of the fold. Nothing where fewer than two turns fit. A swell holds nearly all
// of it (0.96 and more, measured), a swish far less (0.85 at the most, on a record warped at the
// swish's own pace).
constexpr double kSwellShare = 0.92;
std::optional<double> swell_share(const Envelope& env, std::size_t from, std::size_t to,
                                  std::size_t turn) {
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, env.window_secs));
  to = std::min(to, env.db.size());
  if (turn < 4 || to < add_sat(from, 2 * turn + tenth)) return std::nullopt;
  const std::size_t turns = (to - tenth - from) / turn;
  std::vector<double> folded(turn, 0.0);
  for (std::size_t k = 0; k < turns; ++k)
    for (std::size_t j = 0; j < turn; ++j) {
      const std::size_t i = from + k * turn + j;
      folded[j] += *median(env, i, i + tenth) / static_cast<double>(turns);
    }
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

// Sound after the end `e` on a warped record, out to `limit`: a tenth of a second standing
// kOverTurns over the same point of the swell one turn and two turns on (the run-out's noise
// there, swelling as it did; the loudest tenth within `slack` windows of it, where the turn is
// told no closer), for as long as such tenths follow each other within kTurnsGap (a fade plays on
// between the swell's crests; a swish once a turn, at another turn than the warp's, is heard
// apart). Where the turn was measured with a swish taken away (`warp`), a tenth on that swish is
// none of the fade's and breaks no run of them, and a later turn falling on it is passed over for
// the next. Where the last of them ends; nothing when none does. A fade stopping a few dB over the
// run-out stands hardly more than kOverTurns over it there: where the last tenth stands less than
// kFaintOverTurns over, its last windows may sink under the bar before the sound stops, and the
// median places the end up to half its reach early: the end keeps that much more.
constexpr float kOverTurns = 2.0f;
constexpr float kFaintOverTurns = 3.0f;
constexpr double kTurnsGap = 0.25;
// Where a swish stands on one of the first two later turns, the third stands in for it.
constexpr std::size_t kTurnsOn = 3;
std::optional<std::size_t> over_later_turns(const Envelope& env, std::size_t e, std::size_t limit,
                                            const WarpTurn& warp, std::size_t slack) {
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
  // The tenths reaching over the end are looked at too: the end may lie just short of the last.
  for (std::size_t i = sub_sat(e, tenth);
       add_sat(add_sat(add_sat(i, 2 * turn), slack), tenth) <= limit; ++i) {
    // A swish is no fade's sound, and the fade may sound on past it.
    if (warp.on_swish(i) || warp.on_swish(i + tenth - 1)) continue;
    if (i >= add_sat(reach.value_or(e), gap)) break;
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
    }
  }
  if (reach && faint) reach = std::min(add_sat(*reach, tenth / 2), limit);
  return reach;
}

// How loud the run-out's crests stand, turn after turn, in [from, to): the loudest tenth of a
// second of each slowest turn of the record (a swish once a turn, or the swell's top), the middle
// of those over kTurnMeasure at most; nothing where fewer than two turns of it are heard. A single
// turn's loudest tenth may stand out of the noise by chance; the middle one stands as every turn.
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
bool louder_past_end(const Envelope& env, float groove, std::size_t e, std::size_t limit,
                     const WarpTurn* warp = nullptr) {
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

// Whether the crest whose tenths of a second start in [a, b) comes back a turn or two of the
// record later, its loudest tenth matched within kOneNoise by a tenth within kTurnJitterSecs of
// that point (out to `limit`): a swish once a turn does, where a fade's last crest stands over
// the run-out that follows it.
bool crest_recurs(const Envelope& env, std::size_t a, std::size_t b, std::size_t limit) {
  const double w = env.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
  const std::size_t slack = windows(kTurnJitterSecs, w);
  limit = std::min(limit, env.db.size());
  const auto [top_at, top] = loudest_tenth(env, a, b);
  for (const double turn_secs : kTurnSecs) {
    for (std::size_t k = 1; k <= 2; ++k) {
      const std::size_t at = add_sat(top_at, windows(static_cast<double>(k) * turn_secs, w));
      if (add_sat(add_sat(at, slack), tenth) > limit) continue;
      for (std::size_t j = sub_sat(at, slack); j <= at + slack; ++j)
        if (*median(env, j, j + tenth) >= top - kOneNoise) return true;
    }
  }
  return false;
}

// Whether the music's last second before `run_end` has faded at least half way (in dB) from the
// side's typical level down to the crest whose tenths of a second start in [a, b): a fade's last
// crests over the run-out are its own, where music stopping short at its own level is followed
// by nothing of its own so loud.
bool faded_to_crest(const Envelope& env, const Levels& levels, std::size_t run_end, std::size_t a,
                    std::size_t b) {
  const std::size_t second = std::max<std::size_t>(1, windows(1, env.window_secs));
  if (run_end < second) return false;
  const float last = *median(env, run_end - second, run_end);
  return last < (levels.typical + loudest_tenth(env, a, b).second) / 2;
}

// On a warped record a fade's last sounds rise over the run-out's swell only on the warp's crests,
// a few tenths of a second a turn: too briefly for the half second faint_beside asks. The crests
// after the end `e` (out to `limit`) whose tenth of a second stands over the run-out's `noise` by
// the margin its swell and flutter set, for kCrestSecs or more, each following the end or the
// crest before it within kCrestGap (a turn of a warp fast enough to hide a crest from a half
// second's measure), are the music's; where `each_turn` is given, only those standing over it
// too (the run-out's own crests, turn after turn). A thump or the stylus leaving the record ends
// the search. Where the last of them stops standing over it; nothing when none does. Where
// `last_from` is given, it is set to the first window of the last crest's tenths.
constexpr double kCrestSecs = 0.1;
// A turn of the slowest record (33 rpm): no run-out's crest a turn apart lies further apart.
constexpr double kSlowestTurn = kTurnSecs[0];
constexpr double kCrestGap = 1.0;
constexpr float kCrestOver = 1.0f;
std::optional<std::size_t> crests_after(const Envelope& env, Noise noise, std::size_t e,
                                        std::size_t limit, std::optional<float> each_turn,
                                        std::size_t* last_from = nullptr) {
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

// A soft note found by its quarters over the groove `level` (faint_beside) dies on past the last
// of them, for a tenth of a second or a few, before it has sunk into the groove: while each tenth
// of a second from `e` on stands more than kOneNoise over the groove and under the tenth before
// it, the end rides on (for at most kPhrasePause, short of `limit`), up to the first tenth that
// does not. A level held or rising again is no note's fall.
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

// Where the stylus leaves the record for good after `from`: the first quarter second from which
// every quarter of the next two seconds (or up to `limit`, the recording's end) lies far under the
// groove at `groove`; `limit` when none does.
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

// On a warped record (the side's groove swelling by `swells`) sound found past the end `e` over
// the run-out's measure, reaching more than a phrase's pause past it (further than a last note's
// decay) and to within kGrooveSeconds of where the run-out stops (the stylus off the record, a
// sound left out such as the arm's lift, or the recording's end: `limit`), leaves no run-out after
// it to be told from. A slow warp's turn is about as long as the 2 s the run-out's level is
// measured over, which then hold all of its swell but the top: its crests, turn after turn, stand
// over that measure as a fade's last crests do, out to where the run-out stops. Such an end is in
// doubt.
bool run_out_swallowed(const Envelope& env, float groove, float swells, std::size_t e,
                       std::size_t reach, std::size_t limit) {
  if (!(swells > 0) || reach <= add_sat(e, windows(kPhrasePause, env.window_secs))) return false;
  const std::size_t second = std::max<std::size_t>(1, windows(1, env.window_secs));
  return groove_stops(env, groove, reach, limit) < add_sat(reach, kGrooveSeconds * second);
}

// A fade may stop while it still stands a few dB over the run-out's groove: it ends in a step down
// to that groove. The running medians of `gaps::fall_in` smear such a step over most of a second,
// and a played sound's windows flutter so far about its level that many sink under the 3 dB the
// walk over single windows asks, so the end stopped short of the step. Centred on a window, the
// median of a tenth of a second standing kOneNoise over the groove `level` (whose own tenths hardly
// move) still holds the sound: the end rides on from `e`, over dips of the sound's own flutter
// of up to kStepReach, to the first window where that median sinks under it, short of `limit`.
// That is a step only where the quarter second before it stands kLeastOver over the groove: a fade
// sinking into the groove passes the bar as slowly as it falls, and keeps the end it had. A sound
// so faint that its windows come within kSinksToGroove of the groove may have its last ones sink
// into it, and the median then places the step up to its own reach early: the end keeps that much
// more.
constexpr double kStepReach = 0.05;  // half the tenth of a second the median reads
constexpr float kSinksToGroove = 3.0f;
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

// A soft note struck after the end `e`, out to `limit`, over the run-out's groove `noise`: a faint
// last note after the rest of the ending stands over the groove for a few tenths of a second only,
// too briefly for the half second faint_beside asks, yet it steps up out of the groove as a note's
// attack does (struck_in), and its first two tenths of a second stand over the groove by the
// margin the groove's own tenths set, the first one's quietest windows too (a burst of crackle
// lifts a few windows, for a tenth at most). A run-out swishing once a turn moves its tenths so
// far that neither the swish nor a note under it counts, and a burst struck a turn from another
// is left out too: the swish's own rule keeps what lies before it. The arm lifting off is struck
// as sharply, just before the groove stops or gives way to another noise, and on a loud surface
// the crackle stands as far over the groove as such a note does: nothing is sought there. Where
// the last such note stops sounding; nothing when none is struck.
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

Span span_of(const Envelope& env, std::size_t a, std::size_t b) {
  const double w = env.window_secs;
  // fmin leaves the times uncapped when the duration is not a number.
  return Span{std::fmin(static_cast<double>(a) * w, env.duration_secs),
              std::fmin(static_cast<double>(b) * w, env.duration_secs)};
}

// True when the stylus is off the record somewhere in [a, b), before the groove it lands in runs
// over [b, c): a quarter second there lies as far under that groove as where a take of a whole
// album is divided (the preamp alone while the record is turned, near silence before the
// recording starts), further than a warp's troughs ever reach.
bool off_record_before(const Envelope& env, std::size_t a, std::size_t b, std::size_t c) {
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const auto groove = median(env, b, c);
  if (!groove || b < a + quarter) return false;
  for (std::size_t i = a; i + quarter <= b; i += quarter)
    if (median_below(env, i, i + quarter, *groove - 2 * kOffRecord)) return true;
  return false;
}

// How far back a music's rise measured from its first sound run reaches into its attack.
constexpr double kRiseReach = 0.25;

// True when some quarter second of [a, b) stands over the warped groove `noise`'s swell by the
// margin its jitter sets, as a faint opening does.
bool heard_over_swell(const Envelope& env, Noise noise, std::size_t a, std::size_t b) {
  const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, env.window_secs));
  const float heard = noise.level + over_margin(noise);
  for (std::size_t i = a; i + quarter <= b; ++i)
    if (median_at_least(env, i, i + quarter, heard)) return true;
  return false;
}

}  // namespace

std::vector<Windows> sustained(double window_secs, const std::vector<bool>& quiet, std::size_t lo,
                               std::size_t hi) {
  if (hi <= lo) return {};
  const std::size_t len = hi - lo;
  std::vector<bool> sound(len);
  for (std::size_t i = 0; i < len; ++i) sound[i] = !(lo + i < quiet.size() && quiet[lo + i]);

  const std::size_t pause = windows(0.5, window_secs);
  for (const gaps::Run& r : gaps::runs(sound)) {
    if (!r.value && r.start > 0 && r.end < len && r.end - r.start < pause)
      std::fill(sound.begin() + static_cast<std::ptrdiff_t>(r.start),
                sound.begin() + static_cast<std::ptrdiff_t>(r.end), true);
  }

  const std::size_t least = windows(1, window_secs);
  std::vector<Windows> out;
  for (const gaps::Run& r : gaps::runs(sound))
    if (r.value && r.end - r.start >= least) out.push_back(Windows{r.start + lo, r.end + lo});
  return out;
}

bool groove_noise(const Envelope& envelope, const Levels& levels, Windows run) {
  return median_below(envelope, run.start, run.end, levels.typical - 20.0f);
}

Doubts drop_groove_noise_ends(const Envelope& envelope, const Levels& levels,
                              std::vector<Windows>& runs, Windows range,
                              std::optional<double> last_track) {
  const double w = envelope.window_secs;
  const std::size_t two_secs = windows(2, w);
  Doubts doubts;
  auto around = [&](std::size_t k) {
    const std::size_t from = k > 0 ? runs[k - 1].end : range.start;
    const std::size_t to = k + 1 < runs.size() ? runs[k + 1].start : range.end;
    return Around{quiet_before(envelope, from, runs[k].start), quiet_after(envelope, runs[k].end, to)};
  };

  // The final sound: the listed last track's length explains it, or it is the turntable's (the
  // arm lifting off, hands on the arm after it) a while after the music, judged against the groove
  // noise that follows the music, or groove noise that does not die away as music does.
  auto explained = [&](Windows run) {
    return last_track && std::fabs(static_cast<double>(run.size()) * w - *last_track) <= kListedSlack;
  };
  auto long_run = [&](Windows run) { return !turntable_long(envelope, run); };
  bool lift_in_doubt = false;
  while (!runs.empty() && !explained(runs.back())) {
    const std::size_t k = runs.size() - 1;
    const Windows last = runs.back();
    const Around a = around(k);
    std::size_t m = k;
    while (m > 0 && !long_run(runs[m - 1])) --m;
    const std::optional<float> groove =
        m > 0 ? quiet_after(envelope, runs[m - 1].end, runs[m].start) : std::nullopt;
    const float groove_db = groove.value_or(-std::numeric_limits<float>::infinity());
    // The arm may lift soon after the music, the groove heard for only a second or so between
    // them: a sound after which the stylus has left the record (the groove stopping for the
    // preamp's own noise) needs no longer a pause, short of a second at the music's level, which
    // so close to the music may be its own and leaves the end in doubt.
    const bool pause = k > 0 && sub_sat(last.start, runs[k - 1].end) >= two_secs;
    const bool lifted = k > 0 && !pause && a.after && *a.after < groove_db - kOffRecord &&
                        *a.after > kDigitalSilence;
    const bool turntable = (pause || lifted) && groove_db >= levels.typical - kGrooveUnderMusic &&
                           turntable_sound(envelope, last, a, groove_db);
    if (turntable && lifted && music_level_second(envelope, levels, last)) {
      lift_in_doubt = true;
      break;
    }
    // Sound standing over the groove is left out only when it is the turntable's.
    const bool noise = groove_noise(envelope, levels, last) &&
                       !music_level_second(envelope, levels, last) &&
                       !dies_into_groove(envelope, last, a) &&
                       !stands_over_groove(envelope, levels, last, k > 0 ? runs[k - 1].end : range.start);
    if (!turntable && !noise) break;
    runs.pop_back();
  }
  // Nor does the side open with sound standing over the groove before it, though it lie far under
  // the music (a pianissimo opening): the turntable's own sounds are left out below.
  auto stands_out = [&](std::size_t k) {
    return music_level_second(envelope, levels, runs[k]) ||
           stands_over_groove(envelope, levels, runs[k], k > 0 ? runs[k - 1].end : range.start);
  };
  std::size_t first = 0;
  while (first < runs.size() && groove_noise(envelope, levels, runs[first]) && !stands_out(first))
    ++first;
  runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(first));
  if (runs.empty()) return doubts;

  // A quiet short sound a while after the music, after groove noise, that neither the listing
  // explains nor dies away into the groove noise: maybe music, maybe not. It stays, in doubt.
  if (runs.size() >= 2 && !explained(runs.back())) {
    const Windows last = runs.back();
    const std::size_t pause_from = runs[runs.size() - 2].end;
    doubts.end = sub_sat(last.start, pause_from) >= two_secs &&
                 quiet_and_short(envelope, levels, last) &&
                 !music_level_second(envelope, levels, last) &&
                 median_at_least(envelope, pause_from, last.start,
                                 levels.typical - kGrooveUnderMusic) &&
                 !dies_into_groove(envelope, last, around(runs.size() - 1));
  }
  doubts.end = doubts.end || lift_in_doubt;

  // Run-out groove: a tail of at least two quiet short runs after a silence, quiet as a whole,
  // with at least one run kept before it, none of them dying away into the groove as music does.
  const std::size_t k = runs.size();
  if (k >= 3 && !doubts.end && !explained(runs.back())) {
    std::size_t count = 0;
    while (count < k && quiet_and_short(envelope, levels, runs[k - 1 - count]) &&
           !dies_into_groove(envelope, runs[k - 1 - count], around(k - 1 - count)) &&
           !stands_over_groove(envelope, levels, runs[k - 1 - count],
                               k - 1 - count > 0 ? runs[k - 2 - count].end : range.start))
      ++count;
    const std::size_t last_end = runs[k - 1].end;
    for (std::size_t i = std::max<std::size_t>(k - count, 1); i <= k - 2; ++i) {
      if (sub_sat(runs[i].start, runs[i - 1].end) >= two_secs &&
          median_below(envelope, runs[i].start, last_end, levels.typical - 15.0f)) {
        runs.resize(i);
        break;
      }
    }
  }

  // The turntable before the music: the arm lifting off at the end of the side before (in a take
  // of a whole album), hands on the arm, the needle dropping, judged against the side's own
  // groove noise just before its music.
  std::size_t music = 0;
  while (music < runs.size() && !long_run(runs[music])) ++music;
  if (music < runs.size() && music > 0) {
    if (const auto groove = quiet_before(envelope, runs[music - 1].end, runs[music].start)) {
      std::size_t dropped = 0;
      while (dropped < music && turntable_sound(envelope, runs[dropped], around(dropped), *groove))
        ++dropped;
      runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(dropped));
      music -= dropped;
      // A thump that stays, a while before the music: maybe the turntable, maybe not.
      doubts.start = music > 0 && opens_with_thump(envelope, runs.front()) &&
                     !dies_away(envelope, runs.front()) &&
                     sub_sat(runs[1].start, runs[0].end) >= two_secs;
    }
  }

  // Quiet runs before the music: the latest silence of 2 s that leaves at least two quiet runs
  // before it.
  std::size_t count = 0;
  while (count < runs.size() && quiet_and_short(envelope, levels, runs[count]) && !stands_out(count))
    ++count;
  const std::size_t l = std::min(runs.size() - 1, count);
  for (std::size_t j = l; j >= 2; --j) {
    if (sub_sat(runs[j].start, runs[j - 1].end) >= two_secs &&
        median_below(envelope, runs[0].start, runs[j - 1].end, levels.typical - 15.0f)) {
      runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(j));
      doubts.start = false;
      break;
    }
  }
  return doubts;
}

std::optional<std::size_t> skip_lead_in(const Envelope& envelope, const Levels& levels,
                                        std::size_t s, std::size_t e,
                                        std::optional<float> noise_movement,
                                        std::optional<float> noise_tenths) {
  const double w = envelope.window_secs;
  const std::vector<float>& db = envelope.db;
  const std::size_t two = windows(2, w), half = windows(0.5, w), tenth = windows(0.1, w);
  const std::size_t minute = windows(60, w);
  const float loud = levels.typical - 10.0f;
  if (e < two) return std::nullopt;

  const std::size_t last = std::min(e - two, add_sat(s, minute));
  if (s > last) return std::nullopt;

  // Narrow down to the first window of the music: a loud 2 s, then 0.5 s, then 0.1 s, then one
  // window.
  auto first_loud = [&](std::size_t from, std::size_t to, std::size_t len) -> std::optional<std::size_t> {
    for (std::size_t i = from; i < to; ++i)
      if (median_at_least(envelope, i, add_sat(i, len), loud)) return i;
    return std::nullopt;
  };
  auto p = first_loud(s, last + 1, two);
  if (!p) return std::nullopt;
  auto q = first_loud(*p, add_sat(*p, two), half);
  if (!q) return std::nullopt;
  auto r = first_loud(*q, add_sat(*q, half), tenth);
  if (!r) return std::nullopt;
  std::optional<std::size_t> t;
  for (std::size_t i = *r; i < std::min(add_sat(*r, tenth), db.size()); ++i) {
    if (db[i] >= loud) {
      t = i;
      break;
    }
  }
  if (!t) return std::nullopt;
  while (*t > s && db[*t - 1] >= levels.typical - 15.0f) --*t;

  // Skipping up to or past the end would leave no music.
  if (*t >= e) return std::nullopt;
  const std::size_t length = *t - s;
  if (length < half || length > minute) return std::nullopt;
  auto m = median(envelope, s, *t);
  if (!m) return std::nullopt;
  // Lead-in groove sounds at the level of the side's noise; a quiet intro well above that noise is
  // music, however far under the rest of the side it lies.
  if (!(*m <= levels.floor + kNearFloor)) return std::nullopt;
  // Nor is a faint intro, which moves where the noise is steady.
  if (noise_movement) {
    auto moves = movement(envelope, s, *t);
    if (moves && *moves > *noise_movement + kMovesMore) return std::nullopt;
  }
  if (noise_tenths) {
    auto moves = movement(envelope, s, *t, 0.1);
    if (moves && *moves > *noise_tenths + kMovesMore) return std::nullopt;
  }

  if (!(*m <= levels.typical - 15.0f)) {
    if (*m > loud) return std::nullopt;
    // Between 15 and 10 dB below typical only crackle passes: steady sound may be quiet music.
    std::vector<float> steps;
    steps.reserve(length);
    for (std::size_t i = s; i + 1 < *t; ++i) steps.push_back(std::fabs(db[i + 1] - db[i]));
    auto roughness = upper_median(std::move(steps));
    if (!(roughness && *roughness >= 2.5f)) return std::nullopt;
  }

  // A fade-in rises into the music; lead-in groove does not.
  const std::size_t h = s + length / 2;
  auto first_half = median(envelope, s, h), second_half = median(envelope, h, *t);
  if (!first_half || !second_half || !(*first_half + 6.0f >= *second_half)) return std::nullopt;
  return t;
}

std::optional<Music> music_in(const Envelope& envelope, const Levels& levels,
                              const std::vector<bool>& quiet, double start, double end,
                              std::optional<double> last_track) {
  const std::vector<float>& db = envelope.db;
  const std::size_t n = db.size();
  const double w = envelope.window_secs;
  const Windows range = window_range(envelope, start, end);
  const auto [lo, hi] = range;

  std::vector<Windows> runs = sustained(w, quiet, lo, hi);
  const std::vector<Windows> found = runs;
  const Doubts doubts = drop_groove_noise_ends(envelope, levels, runs, range, last_track);
  if (runs.empty()) return std::nullopt;

  // The music starts where it rises out of the quiet before it (lead-in groove, a pause after a
  // needle drop or a dropped burst of noise), not where it crosses the quiet threshold.
  std::size_t s = runs.front().start, e = runs.back().end;
  std::size_t quiet_from = lo;
  for (const Windows& r : found)
    if (r.end <= s) quiet_from = std::max(quiet_from, r.end);
  // Both edges are judged against the side's own groove: near silence before the recording
  // starts, the motor before the stylus lands or another pressing's quieter groove would make the
  // lead-in and the run-out stand out as sound. The groove sounds from the needle drop before the
  // music to the arm lifting off after it; what lies beyond is another noise or none. Each is
  // the sound nearest the music with a thump as loud as the music (in a take of a whole album
  // the other side's lift or needle drop may lie further out), or else the sound furthest out.
  auto loud = [&](std::size_t i) { return !(i < quiet.size() && quiet[i]); };
  auto thump = [&](std::size_t a, std::size_t b) {
    for (std::size_t i = a; i < b; ++i)
      if (db[i] >= levels.typical - 10.0f) return true;
    return false;
  };
  std::size_t groove_from = lo, groove_to = hi;
  for (std::size_t i = lo, first = true; i < s; ++i) {
    if (!loud(i)) continue;
    const std::size_t from = i;
    while (i < s && loud(i)) ++i;
    if (first || thump(from, i)) groove_from = i;
    first = false;
  }
  // The arm lifting off is the last the groove is heard of: a sound after which the same groove
  // runs on (as loud, never leaving off for the preamp's noise) for kGrooveSeconds and more is
  // none (soft pulses ending the music, as sharp as a thump and maybe the furthest sound out, hands
  // on the arm in the run-out), and the groove is measured past it. Another pressing's quieter
  // groove after a lift is not the same groove, and nor is a louder run-out (the rules below tell
  // it apart): the groove running on lies near the floor, as the lead-in's does.
  auto groove_runs_on = [&](std::size_t from, std::size_t to) {
    const auto before = groove_level(envelope, levels, groove_from, from);
    if (!before || groove_stops(envelope, *before, to, hi) <
                       add_sat(to, kGrooveSeconds * std::max<std::size_t>(1, windows(1, w))))
      return false;
    const auto after = groove_level(envelope, levels, to, hi);
    return after && std::fabs(*after - *before) <= kOwnNoise && *after < levels.floor + kOwnNoise;
  };
  for (std::size_t i = hi, first = true; i > e; --i) {
    if (!loud(i - 1)) continue;
    const std::size_t to = i;
    while (i > e && loud(i - 1)) --i;
    if ((first || thump(i, to)) && !groove_runs_on(i, to)) groove_to = i;
    first = false;
  }
  std::optional<float> groove = groove_level(envelope, levels, groove_from, groove_to);
  if (!groove) groove = groove_level(envelope, levels, lo, hi);
  // A worn run-out louder than the groove before the music may be the only stretch of the side
  // holding kGrooveSeconds within a decibel: a warp's swell spreads the seconds of a short
  // lead-in and of the gaps over a few decibels, where the run-out's many seconds still cluster.
  // The side's groove would then be the run-out's, over which a faint opening never stands. Where
  // as many seconds between the needle drop and the music's end lie further under it than one
  // groove's seconds do, the groove the music plays over is theirs: its quietest 2 s. The end is
  // still judged against the side's groove as first measured (`side_groove`): there the run-out's
  // level is what a swish or the last note stands over.
  std::optional<float> side_groove;
  if (groove) {
    const std::size_t second = std::max<std::size_t>(1, windows(1, w));
    std::size_t under = 0;
    for (std::size_t i = groove_from; add_sat(i, second) <= e; i += second)
      if (median_below(envelope, i, i + second, *groove - kOwnNoise) &&
          median_at_least(envelope, i, i + second, levels.typical - kGrooveUnderMusic))
        ++under;
    if (under >= kGrooveSeconds) {
      const auto before =
          quietest_noise(envelope, groove_from, e, not_own_noise(levels, std::nullopt), true);
      if (before && before->level < *groove - kOwnNoise) {
        side_groove = groove;
        groove = before->level;
      }
    }
  }
  // A loud surface's groove lies less than 20 dB under the music, where the quiet tells it.
  const bool loud_surface = !groove;
  if (loud_surface) groove = loud_groove_level(envelope, levels, quiet, groove_from, groove_to);
  if (!groove) groove = loud_groove_level(envelope, levels, quiet, lo, hi);
  const float quietest = not_own_noise(levels, groove);
  const std::optional<Noise> noise = quietest_noise(envelope, lo, hi, quietest);
  // The music rises out of the groove, not out of the needle drop's ring-out: a running median
  // reaching back over both would take the drop for the start of the rise. Sought from after
  // the ring-out the rise only moves later: the noise it is measured against stays the same.
  const float rise_quietest = groove ? quietest : -std::numeric_limits<float>::infinity();
  bool opening_doubtful = false;
  // A warp may spread the groove's seconds so far that its level is not measured, and the side's
  // quietest 2 s measured flat then lie in the music itself: its first loud note would pass for a
  // thump ringing out into that "groove" as the music ebbs. Where the opening lies is judged
  // against the swelling groove's quietest 2 s there. Whether a drop may open the run is judged
  // as before: a soft first note falls back into a swelling groove's dip as fast as a drop does.
  const std::optional<Noise> swelling = quietest_noise(envelope, lo, hi, quietest, true);
  const bool groove_in_music = noise && !(noise->level < levels.typical - kGrooveIsMusic) &&
                               swelling && swelling->level < levels.typical - kGrooveIsMusic;
  const std::optional<Noise> opening_noise = groove_in_music ? swelling : noise;
  if (noise) {
    const Opening opening = after_opening_thump(envelope, levels, *noise, quiet, s, e);
    opening_doubtful = opening.doubtful;
    s = groove_in_music ? after_opening_thump(envelope, levels, *opening_noise, quiet, s, e).at
                        : opening.at;
  }
  // Where the first sound run opens.
  const std::size_t opened = s;
  // Nor does it rise out of the stylus being off the record before the needle drop (the flip in a
  // take of a whole album): that near silence lies far under the groove, and where no groove was
  // measured to leave it out it is the quietest there, against which the lead-in's groove would
  // pass for the music's rise. Where it lies before the groove, the rise is measured against the
  // groove alone.
  const bool landed = groove_from > quiet_from && groove_from < s &&
                      off_record_before(envelope, quiet_from, groove_from, s);
  const std::size_t rise_lo = landed && !groove ? groove_from : quiet_from;
  const std::size_t rise_from =
      opening_noise ? after_ring_out(envelope, levels, *opening_noise, quiet_from, s) : quiet_from;
  const std::size_t across = gaps::rise_in(envelope, rise_lo, s, rise_quietest, gaps::kSpanStartMark);
  s = rise_from > quiet_from
          ? std::max(across, gaps::rise_in(envelope, rise_lo, s, rise_quietest,
                                           gaps::kSpanStartMark, std::max(rise_from, rise_lo)))
          : across;
  const std::size_t risen = s;

  // A worn run-out louder than the groove the music died into, that starts only a while after the
  // music (a fade or a reverb tail sinks into that groove first) and runs on unchanged until the
  // stylus leaves it, is no part of the side, though it stands over that groove throughout and
  // may hold runs of its own: the end is judged short of where it steps up, against the groove
  // before it. A stretch as long as the listed last track is that track, however steady. On a
  // warped record both swell as far as the groove does.
  const float swells = swelling ? swell(*swelling) : 0.0f;
  std::size_t end_hi = hi;
  bool run_out_left = false;
  // A last track's held tone, running on into the arm's lift, is as steady: only its listed
  // length tells the two apart (below), and without one the end is in doubt.
  bool run_out_unlisted = false;
  if (groove) {
    if (const auto run_out = louder_run_out_from(envelope, levels, *groove, s, hi, swells);
        run_out && run_out->start > runs.front().start &&
        !(last_track &&
          std::fabs(static_cast<double>(run_out->size()) * w - *last_track) <= kListedSlack)) {
      const std::size_t step = run_out->start;
      while (runs.size() > 1 && runs.back().start >= step) {
        runs.pop_back();
        run_out_left = true;
      }
      runs.back().end = std::min(runs.back().end, step);
      e = runs.back().end;
      end_hi = step;
      groove_to = std::min(groove_to, step);
      side_groove = groove;
      run_out_unlisted = !last_track;
    }
  }

  // The end is judged against the run-out's own groove: in a take of a whole album the flip
  // between the sides (the preamp alone, or its hum) may lie under the groove and pass for it.
  std::optional<float> end_groove = groove_level(envelope, levels, e, groove_to);
  if (!end_groove && loud_surface)
    end_groove = loud_groove_level(envelope, levels, quiet, e, groove_to);
  // A worn pressing may play its run-out louder than the groove before the music, over the 20 dB
  // under the music by which the runs after the music were told from it, and a loud surface's
  // run-out may even reach the music's quiet passages (typical - 10 dB). Its own level, measured
  // after the last run holding a second at the music's level, is the groove the end is judged
  // against, and the runs after the music that stand no higher are the run-out's (a swish once a
  // turn, noise over the quiet threshold), however they die away into the louder run-out: a run
  // with a second over the run-out by the margin its own movement sets, or standing over the
  // quiet before it, is not, and nor is a run the listed last track's length explains. Where the
  // run-out's noise reaches the quiet threshold it may run on from the music's last run, its
  // pauses bridged: the run's tail as steady as that noise, and no louder, is the run-out's too.
  bool louder_run_out = false;
  std::size_t after_music = e;
  if (!side_groove) side_groove = groove;
  if (!end_groove && side_groove && !(end_hi < hi)) {
    for (std::size_t k = runs.size(); k-- > 0;) {
      if (music_level_second(envelope, levels, runs[k])) {
        after_music = runs[k].end;
        break;
      }
    }
    const auto louder = run_out_level(envelope, levels, quietest, after_music, end_hi);
    louder_run_out = louder && *louder > *side_groove + kOwnNoise;
    if (louder_run_out) end_groove = louder;
  }
  // On a warped record the run-out's seconds may spread too far for its groove to be measured
  // (and a fade's last crest over the quiet, with no measured groove running on after it, passes
  // for the arm), and the side's groove then measured elsewhere (a steady intro over it, say) may
  // stand well over the run-out: a fade sinking into the run-out would be judged over that and
  // lose its tail. Measured as a warped groove out to the recording's end (the stylus off the
  // record lies under it), a run-out lying further under it than its own movement reaches is
  // another groove than that, and the groove the end is judged by.
  if (!end_groove && side_groove && swells > 0 && !(end_hi < hi))
    if (const auto warped = quietest_noise(envelope, e, end_hi, quietest, true);
        warped && warped->level + over_margin(*warped) < *side_groove)
      end_groove = warped->level;
  if (!end_groove) end_groove = side_groove;
  // A warp spreads the seconds of a short lead-in, gaps and run-out over its swell, and no
  // kGrooveSeconds of them may lie within a decibel: no groove is measured at all. The end would
  // then ride on over the run-out and the arm's lift to where the stylus leaves the record, the
  // first near silence. It is judged against the swelling groove's quietest 2 s instead, and the
  // swell's depth tells a dip into the groove from a louder run-out's own ebb (below).
  if (!end_groove && swells > 0) end_groove = swelling->level;
  bool end_run_left = false;
  if (end_groove && *end_groove >= levels.typical - 20.0f) {
    const auto end_noise =
        quietest_noise(envelope, after_music, end_hi, not_own_noise(levels, end_groove), true);
    const float over = *end_groove + (end_noise ? over_margin(*end_noise) : kLeastOver);
    auto explained = [&](Windows run) {
      return last_track && std::fabs(static_cast<double>(run.size()) * w - *last_track) <= kListedSlack;
    };
    auto run_out = [&](std::size_t k) {
      const std::size_t from = k > 0 ? runs[k - 1].end : lo;
      const Windows run = runs[k];
      return !level_second(envelope, run, over) && !explained(run) &&
             !stands_over_groove(envelope, levels, run, from) &&
             (louder_run_out ||
              !dies_into_groove(envelope, run, Around{quiet_before(envelope, from, run.start),
                                                      quiet_after(envelope, run.end, end_hi)}));
    };
    while (runs.size() > 1 && run_out(runs.size() - 1)) {
      runs.pop_back();
      end_run_left = true;
    }
    e = runs.back().end;
    if (louder_run_out && !explained(runs.back())) {
      const std::size_t second = std::max<std::size_t>(1, windows(1, w));
      while (e >= std::max(runs.back().start, s) + second &&
             median_below(envelope, e - second, e, *end_groove + kOneNoise) &&
             median_at_least(envelope, e - second, e, *end_groove - kOneNoise))
        e -= second;
    }
  }
  const float end_quietest = not_own_noise(levels, end_groove);
  // Where the music's last sound run ends.
  const std::size_t last_run_end = e;

  const float above_floor = std::fmax(levels.floor, end_groove.value_or(levels.floor)) + 3.0f;
  const std::size_t ahead = windows(0.05, w);
  // It rides on short of a louder run-out's step, whose windows all stand over the floor.
  for (bool grew = true; grew;) {
    grew = false;
    const std::size_t limit = std::min(add_sat(e, ahead), end_hi);
    for (std::size_t i = e; i < limit; ++i) {
      if (db[i] > above_floor) {
        e = i + 1;
        grew = true;
        break;
      }
    }
  }

  // The first sound after the music that was left out (the arm lifting off, say).
  std::size_t quiet_to = end_hi;
  for (const Windows& r : found)
    if (r.start >= e) quiet_to = std::min(quiet_to, r.start);

  // Let the end ride the decay of the last note until a full second of near silence, short of
  // a sound left out after it. The clicks of a quiet pressing's run-out groove (a few windows,
  // with near silence either side) do not break that silence: they are no note's decay. A run-out
  // whose own noise stands over that near silence breaks it throughout, and the silence found
  // would be where the stylus leaves the record, past the arm's lift: the decay into such a
  // run-out is measured by its fall into the run-out's noise below.
  const std::size_t c = windows(1, w);
  const float silent = levels.typical - 45.0f;
  if (n >= c && !(end_groove && *end_groove >= silent)) {
    const std::size_t limit = std::min({add_sat(e, windows(5, w)), quiet_to, n - c});
    const std::size_t blip = windows(0.03, w);
    auto click_at = [&](std::size_t i) -> std::size_t {
      if (i == 0 || !(db[i - 1] < silent)) return 0;
      std::size_t j = i;
      while (j < n && j - i <= blip && !(db[j] < silent)) ++j;
      return j < n && j - i <= blip ? j - i : 0;
    };
    for (std::size_t p = e; p <= limit;) {
      std::size_t loud_at = p + c;
      for (std::size_t i = p; i < p + c; ++i) {
        if (db[i] < silent) continue;
        if (const std::size_t k = click_at(i)) {
          i += k - 1;
          continue;
        }
        loud_at = i;
        break;
      }
      if (loud_at == p + c) {
        e = p;
        break;
      }
      p = loud_at + 1;
    }
  }

  // Nor does it end before the last track's fade has sunk into the run-out's noise (digital
  // silence after a quiet tail does not make the tail music).
  e = std::max(e, gaps::fall_in(envelope, e, quiet_to, end_quietest, gaps::kSpanEndMark));

  // Sound standing over the run-out's groove after the end, too faint or too short for a sound
  // run (a soft final chord, the last of a quiet fade), is kept, short of a sound left out after
  // the music and of a thump (both the turntable's). Heard apart from the music it may be music or
  // not, and leaves the end in doubt.
  // A last run in doubt that proved to be the run-out's is no longer there to doubt.
  bool end_doubtful = doubts.end && !end_run_left && !run_out_left;
  // Where the sound that leaves the end in doubt starts.
  std::size_t doubted = end_doubtful ? runs.back().start : n;
  std::optional<float> shown_over;
  std::optional<std::size_t> held, fell;
  // Where the end stood before the sound found past it over the run-out's own measure, and where
  // that sound reached.
  std::size_t unextended = e, run_out_reach = e;
  std::optional<Noise> side_noise;
  if (end_groove) {
    // Short of a louder run-out's step the music's last sounds die into the side's own groove.
    std::optional<Noise> run_out =
        end_hi < hi ? noise : quietest_noise(envelope, e, quiet_to, end_quietest, true);
    // Measured flat, the side's quietest 2 s take a warp's swell for movement, and the margin over
    // them stands so high that a fade's last seconds into the groove are not shown: the groove
    // where the music died, measured as a warped groove, shows them as an unwarped side's does.
    if (end_hi < hi && swells > 0)
      if (const auto before_step = quietest_noise(envelope, e, end_hi, end_quietest, true))
        run_out = before_step;
    // A swish once a turn standing further over the run-out than a warp's swell lifts it leaves no
    // two seconds of the run-out that a warped groove's measure takes: what it measures instead
    // lies over the run-out's groove (soft pulses before it). Where the plain measure finds that
    // groove, it is the run-out's.
    if (end_hi == hi && run_out && run_out->level > *end_groove + kOwnNoise) {
      const auto plain = quietest_noise(envelope, e, quiet_to, end_quietest);
      if (plain && plain->level <= *end_groove + kOwnNoise) run_out = plain;
    }
    if (!run_out && louder_run_out)
      run_out = quietest_noise(envelope, e, end_hi, end_quietest, true);
    // The side's own noise, measured against the groove the end is judged by.
    if (!run_out)
      run_out = side_groove == groove
                    ? noise
                    : quietest_noise(envelope, lo, hi, not_own_noise(levels, side_groove));
    if (run_out) {
      if (const auto x = faint_beside(envelope, *run_out, e, std::min(quiet_to, n))) {
        // Heard apart, it starts a phrase's pause or more after the end. Not told from the
        // run-out's crests, it is in doubt until a swish once a turn is told (below).
        end_doubtful = end_doubtful || x->apart || swish_lifted(*run_out, swells, e, x->reach) ||
                       run_out_swallowed(envelope, *end_groove, swells, e, x->reach,
                                         std::min(quiet_to, n));
        if (x->apart) doubted = std::min(doubted, add_sat(e, windows(kPhrasePause, w)));
        e = std::max(x->reach, gaps::fall_in(envelope, x->reach, quiet_to, end_quietest,
                                             gaps::kSpanEndMark));
        fell = e;
      }
      // A last soft note too short for that is kept too, told against the run-out's own groove
      // (a swish moves it, where the side's groove that may stand in for it does not), unless that
      // swells; heard apart, it leaves the end in doubt.
      const std::size_t tail = std::min(quiet_to, n);
      const auto plain = swell(*run_out) > 0 ? std::nullopt
                                             : quietest_noise(envelope, e, tail, end_quietest);
      if (const auto note = plain ? note_after(envelope, levels, *plain, e, tail) : std::nullopt) {
        if (sub_sat(*note, e) > windows(kPhrasePause, w)) {
          end_doubtful = true;
          doubted = std::min(doubted, add_sat(e, windows(kPhrasePause, w)));
        }
        e = std::max(*note,
                     gaps::fall_in(envelope, *note, quiet_to, end_quietest, gaps::kSpanEndMark));
        fell = e;
      }
      // A run-out's swish once a turn lifts that measure's movement, and so the margin, by
      // several decibels: soft pulses a turn apart dying into a run-out no louder than the groove
      // before the music, or hardly (two noise steps), stand over it for a quarter second at a
      // time, no more; louder run-outs have a rule of their own below. Sound standing
      // over the side's own groove past that is kept up to where the swish is seen (below);
      // where it is not, the end keeps what holds a whole second over that groove, in doubt.
      // Where the lead-in and the gaps are short, the side's quietest 2 s may lie in that run-out,
      // swish and all: the groove where the music plays, as loud and steadier, is the side's.
      run_out_reach = e;
      side_noise = noise;
      if (const auto played = quietest_noise(envelope, lo, runs.back().end, quietest);
          played && noise && std::fabs(played->level - noise->level) <= kOwnNoise &&
          over_margin(*played) < over_margin(*noise))
        side_noise = played;
      if (side_noise && std::fabs(side_noise->level - run_out->level) <= 2 * kOwnNoise &&
          over_margin(*side_noise) + kOwnNoise < over_margin(*run_out)) {
        // Sought from the end as it stood before the run-out's measure found sound past it: that
        // sound may be the swish itself, which reaches past the pulses.
        const auto x = faint_beside(envelope, *side_noise, unextended, std::min(quiet_to, n));
        if (x && x->reach > unextended) {
          held = unextended;
          e = std::max({e, x->reach, gaps::fall_in(envelope, x->reach, quiet_to, end_quietest,
                                                   gaps::kSpanEndMark)});
        }
      }
    }
    // A run-out standing close under the music (a loud surface's, or a worn one louder than the
    // groove before the music) may stay partly kept: its swish once a turn and its crackle stand
    // over it for a fraction of a turn at a time, enough to hold a run or a faint sound together,
    // never for a whole second. What the side keeps past its last second standing over the
    // run-out throughout is not shown to be music, and leaves the end in doubt. Sound at the
    // music's level (a live side's applause) is shown too, where that level stands over the
    // run-out at all: a loud surface's run-out may reach it.
    {
      bool swished = false;
      // The run-out's own swell, not a swish, stood over the swish's bar once a turn.
      bool swell_crests = false;
      // Where a swish told on a warped record starts: a fade's last sounds lie before it.
      std::optional<std::size_t> swish_at;
      const float bar = std::fmin(*end_groove + (run_out ? over_margin(*run_out) : kLeastOver),
                                  std::fmax(levels.typical - 10.0f, *end_groove + kLeastOver));
      const std::size_t second = std::max<std::size_t>(1, windows(1, w));
      const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, w));
      // Where the last whole second before `to` lies at `level` or over it; s when none does.
      auto last_second_at = [&](std::size_t to, float level) {
        for (std::size_t b = to; b >= s + second; b -= quarter) {
          if (median_at_least(envelope, b - second, b, level)) return b;
          if (b < s + second + quarter) break;
        }
        return s;
      };
      std::size_t shown = last_second_at(e, bar);
      shown_over = bar;
      // Where soft pulses ending the music may be sought by their attacks (below).
      std::optional<std::size_t> pulses_to;
      std::optional<double> pulses_turn;
      // A run-out swishing once a turn (an eccentric pressing's) is told by that alone: where
      // what the side keeps past the music ends in that swish, running on until the groove stops,
      // the end comes back to the sound before the swish's first turn and its fall into the
      // run-out's noise. A loud swish may hold a second over the run-out, or even at the music's
      // level, itself: the swish is sought back to the music's start, whose own sound breaks it,
      // and sought however little the side keeps past its last second shown (the swish itself
      // may hold that second over a loud surface's crackle). Sound in doubt that lay past the new
      // end is no longer kept.
      if (shown > s) {
        const std::size_t stops = groove_stops(envelope, *end_groove, e, std::min(hi, n));
        // A worn run-out may play louder than the groove the music dies into and start only a
        // while after the music (a reverb tail fades out over that groove first): all of it then
        // stands over that groove, shown (or even holds a sound run), and its swish rides its own
        // level, the quietest that kGrooveSeconds of its last ten seconds before the groove stops
        // share over that groove's noise.
        const auto later = run_out_level(envelope, levels, *end_groove + kOwnNoise,
                                         std::max(s, sub_sat(stops, windows(10, w))), stops);
        float run_out_db = later.value_or(*end_groove);
        float swish_bar = later ? std::fmin(*later + (bar - *end_groove),
                                            std::fmax(levels.typical - 10.0f, *later + kLeastOver))
                                : bar;
        auto swish = once_a_turn(envelope, run_out_db, swish_bar,
                                 std::fmax(levels.typical - 10.0f, run_out_db + kSwishOver), s, stops);
        // A warp's crests lift that level over the run-out's troughs, and the swish may then ride
        // the groove the end is judged by, as it does where the run-out plays no louder.
        if (!swish && later) {
          run_out_db = *end_groove;
          swish_bar = bar;
          swish = once_a_turn(envelope, run_out_db, swish_bar,
                              std::fmax(levels.typical - 10.0f, run_out_db + kSwishOver), s, stops);
        }
        // A warp swelling about once a turn of the record lifts the run-out's crests over the bar a
        // turn apart, as a swish does: where the run-out past the end (and from the first burst
        // on) swells as one sinusoid over that turn, the bursts are the swell's crests. The end
        // still comes back to the sound before the first of them (below), but no swish hides the
        // fade's last sounds from the warp's own rules after that: the same point of the swell a
        // turn or two on tells them.
        if (swish && swells > 0)
          if (const auto share = swell_share(envelope,
                                             std::min(swish->first, add_sat(e, windows(1, w))),
                                             stops, windows(swish->turn, w));
              share && *share >= kSwellShare)
            swell_crests = true;
        swished = swish.has_value() && !swell_crests;
        if (swished && swells > 0) swish_at = swish->first;
        // A swish seen only past the end tells as much: what stands at the bar before its first
        // turn is not the swish's, and stays. A swish at 45 or 78 rpm stands over the run-out for
        // less than the half second that carries the end over a faint sound, and so do soft
        // pulses struck a turn apart before it: neither the swish nor the pulses carry the end
        // out to it. On a warped record the warp's crests, a turn apart, may pass for that swish,
        // and the crest before the first stands as high: there a swish past the end keeps nothing.
        if (swish && (swish->first < e || !(swells > 0))) {
          const bool past = swish->first >= e;
          // The sound before the swish is the last to stand at the bar for a quarter second: the
          // run-out's own flutter (or that of a quieter groove the music died into) reaches over
          // its quietest tenth now and then. A run-out louder than the groove before the
          // music may step up out of that groove a while before its first swish, a tenth of a
          // second between them dipping to that groove (a warp's ebb in the run-out does not): it
          // then steps up at most a turn before that swish (a longer stretch over that groove is
          // not shown to be the run-out's), and the sound before the step is what stands over
          // that groove by the bar's margin.
          const std::size_t half = windows(0.1, w) / 2;
          auto tenth = [&](std::size_t j) {
            return *median(envelope, sub_sat(j, half), std::min(add_sat(j, half + 1), n));
          };
          bool quieter = false;
          if (groove && *groove < run_out_db - kOwnNoise)
            for (std::size_t j = swish->before; j < swish->first && !quieter; ++j)
              quieter = tenth(j) < *groove + kOneNoise;
          std::size_t step = swish->first;
          if (quieter)
            while (step > s && !(tenth(step - 1) < *groove + kOwnNoise)) --step;
          // Where the music died into a quieter groove, it is heard over that groove; else over
          // the run-out the swish rides.
          const float heard = quieter ? std::fmin(bar, *groove + (bar - *end_groove)) : swish_bar;
          std::size_t before = step;
          while (before >= s + quarter && median_below(envelope, before - quarter, before, heard))
            --before;
          // Soft pulses kept over the side's own groove stand over the run-out's bar for less than
          // a quarter at a time: all that lies before the swish's first turn stays.
          if (held) before = std::max(before, std::min(swish->before, step));
          const bool run_out_steps =
              static_cast<double>(swish->first - step) * w <= swish->turn * (1.0 + kSpeedSlack);
          // From there it falls into the noise before the step: the quieter groove's, whatever
          // the run-out's level.
          const std::size_t to = std::max(
              before, gaps::fall_in(envelope, before, step,
                                    quieter ? std::fmin(end_quietest, quietest) : end_quietest,
                                    gaps::kSpanEndMark));
          // What lies before it stays; where that is not shown to be music (soft pulses standing
          // over the groove for a fraction of a turn each), the end is left in doubt below.
          if (run_out_steps && (!past || to > e)) {
            e = to;
            fell = e;  // the last note before the swish then dies on
            shown = last_second_at(to, heard);
            if (!past) end_doubtful = doubted < e;
            held.reset();
            // Nor is anything from that step on, its swishes above all, struck over the groove.
            if (quieter) quiet_to = step;
          }
        } else if (swish) {
          pulses_to = swish->before;
          pulses_turn = swish->turn;
        }
      }
      // On a warped record a swish seen only past the end keeps nothing by its bar, and a louder
      // run-out's step leaves out all after it, yet notes struck before both (soft pulses ending
      // the music) are told by their attacks as a warped opening's are: each steps up out of the
      // swell further than the groove's flutter does. What they reach stays, in doubt.
      if (end_hi < hi) pulses_to = std::min(pulses_to.value_or(end_hi), end_hi);
      if (pulses_to && swells > 0)
        if (const auto last = last_struck(envelope, levels, *swelling, e, *pulses_to, pulses_turn)) {
          e = std::max(e, *last);
          fell = e;
          end_doubtful = true;
          held.reset();
        }
      end_doubtful = end_doubtful || static_cast<double>(e - shown) * w > kUnshownSecs;
      if (held) {
        // The swish not told from the pulses, what holds a whole second over the side's groove is
        // theirs: a swish lasts a fifth of a turn and never does.
        const std::size_t pulses = last_second_at(e, side_noise->level + over_margin(*side_noise));
        e = pulses > *held ? after_fall(envelope, side_noise->level, pulses, std::min(quiet_to, n))
                           : *held;
        // What the run-out's own measure found past the end stays.
        e = std::max(e, run_out_reach);
        end_doubtful = true;
      }
      // Whether it is shown is judged up to the quarters found; the last note then dies on.
      if (run_out && fell == e) e = after_fall(envelope, run_out->level, e, std::min(quiet_to, n));
      // On a warped record a fade's last moments over the run-out are heard against its swell:
      // its crests over the swell's top (crests_after), and the sound between them over the same
      // point of the swell a turn or two on (over_later_turns), where the run-out's turn is told.
      // No swish once a turn may pass for them. Where the end is not in doubt and the run-out
      // plays louder than the groove the music died into, a crest no louder than the run-out's
      // own crests stand turn after turn further on (a swish once a turn not told as such, the
      // louder run-out's swell) may be the run-out's: it carries the end no further, and where
      // such crests follow the end the end is in doubt (a fade stopping a little over the louder
      // run-out may end under them). A lone crest heard apart from the end (half a kCrestGap or
      // more after it) that comes back as loud a turn or two on, whatever the run-out's level,
      // may be a swish once a turn riding the warp's crests: where it carries the end more than a
      // turn past the music's last sound run, the end is in doubt too, unless the music faded
      // down towards it (faded_to_crest: the fade's own last crest). Within a turn of that run
      // it keeps no more than the run-out's first turn, which the music's last note rings into.
      // Such a run-out swells and swishes at more than one pace, and its turn is told only to a
      // window or two: the same point of its swell a turn on is then sought anywhere within
      // kTurnJitterSecs of it (the swish's steep rise, a turn on, would else stand lower).
      // A swish told on a warped record, whether the end was brought back before it or it was seen
      // only past the end, may still follow a fade's last sounds over the swell: they are sought
      // up to its first burst, never on it, and the run-out's turn is measured with the swish
      // taken away (warp_turn), its bursts passed over (over_later_turns). Turns holding more or
      // fewer swishes than the next tell nothing of the fade (louder_past_end is not asked).
      if (run_out && (!swished || swish_at) && (swells > 0 || swell(*run_out) > 0)) {
        const std::size_t tail = std::min(quiet_to, n);
        // Nothing from a swish's first burst on is the fade's.
        const std::size_t swish_from = swish_at.value_or(tail);
        bool run_out_crests = false;
        // Where the run-out's own swell stood over the swish's bar once a turn, its crests stand
        // over its top as high as a fade's last ones: only the same point of the swell a turn or
        // two on tells them apart (below).
        if (swell(*run_out) > 0 && !swell_crests) {
          const bool louder = louder_run_out || run_out->level > *end_groove + kOwnNoise;
          const auto each_turn =
              end_doubtful || !louder
                  ? std::nullopt
                  : crests_each_turn(envelope, add_sat(e, windows(kPhrasePause, w)),
                                     sub_sat(groove_stops(envelope, *end_groove, e, n),
                                             windows(kLiftSecs, w)));
          const std::size_t crests_to = std::min(tail, swish_from);
          std::size_t crest_from = e;
          const auto crest = crests_after(envelope, *run_out, e, crests_to, each_turn, &crest_from);
          const auto any =
              each_turn ? crests_after(envelope, *run_out, e, crests_to, std::nullopt) : crest;
          run_out_crests = any && (!crest || *any > add_sat(*crest, windows(kCrestSecs, w)));
          const bool swish_crest =
              crest && sub_sat(*crest, last_run_end) > windows(kSlowestTurn, w) &&
              crest_from >= add_sat(e, windows(kCrestGap / 2, w)) &&
              !crests_after(envelope, *run_out, e, crest_from, each_turn) &&
              crest_recurs(envelope, crest_from, *crest + 1 - windows(0.1, w), n) &&
              !faded_to_crest(envelope, levels, last_run_end, crest_from,
                              *crest + 1 - windows(0.1, w));
          end_doubtful = end_doubtful || run_out_crests || swish_crest;
          if (crest)
            e = std::max(*crest, gaps::fall_in(envelope, *crest, quiet_to, end_quietest,
                                               gaps::kSpanEndMark));
        }
        const std::size_t settled = std::min(tail, add_sat(e, windows(1, w)));
        const std::size_t measured = std::min(tail, add_sat(settled, windows(kTurnMeasure, w)));
        const auto turn = warp_turn(envelope, settled, measured);
        if (turn) {
          const std::size_t slack = run_out_crests ? windows(kTurnJitterSecs, w) : 0;
          auto x = over_later_turns(envelope, e, tail, *turn, slack);
          // The turn first measured, with the swish, tells the fade's last sounds too, and what
          // either tells stays: the swish stands at the same point of each record's turn, and a
          // warp's turn measured with the swish taken away may be a little off (a warp at about
          // the record's turn) or too short for a slow fade to fall kOverTurns in a turn or two.
          if (turn->first > 0)
            if (const auto y = over_later_turns(envelope, e, tail, WarpTurn{.turn = turn->first}, slack))
              x = std::max(x.value_or(0), *y);
          if (x) e = std::max(e, std::min(*x, swish_from));
        }
        // Where the end is measured short of the fade's last seconds (a slow swell, a swish once a
        // turn), they still lift the turn after it over the run-out's later turns: the end is in
        // doubt. The run-out is measured up to the arm lifting off, past any sound left out as the
        // turntable's (a fade's last crest, lifted by the swell, may have been).
        const std::size_t lifts =
            sub_sat(groove_stops(envelope, *end_groove, e, n), windows(kLiftSecs, w));
        end_doubtful = end_doubtful || (!swish_at && louder_past_end(envelope, *end_groove, e,
                                                                     std::min(lifts, hi),
                                                                     turn ? &*turn : nullptr));
      }
    }
    // A worn run-out louder than the groove before it starts only where the stylus reaches it:
    // until then the quieter groove runs on under the music's last sounds, and what is struck
    // over it there (soft notes or a heartbeat a turn apart, each dying back into that groove)
    // lies before the run-out, however briefly each stands over the run-out's own level (too
    // briefly for a sound run or the faint sound kept above). The run-out has started once two
    // and a half seconds (a slow heartbeat's turn and more) pass without a dip into the quieter
    // groove; its level, at least two noise steps over that groove, is measured last, just before
    // the arm lifts off (the groove found after the music may be the quieter one between the
    // pulses). What stands over the run-out's level before it starts is kept, in doubt: neither
    // the swish nor the run-out's noise reaches it there. An arm lift that is no sound run of its
    // own (a short rustle, broken up by a warp's ebb) lies before that too: the level is measured
    // before the arm may start to lift, kLiftSecs before the groove stops, and a run-out shorter
    // than the measure shows no level of its own. On a warped record the louder run-out's own
    // troughs ebb down to the quieter groove's level once a turn: a dip into that groove reaches
    // under its level by the swell, as the groove's own troughs do.
    const std::size_t tail_to = std::min(quiet_to, n), two = windows(2, w);
    const std::size_t stops = groove_stops(envelope, *end_groove, e, tail_to);
    const std::size_t measured_to =
        stops < tail_to ? sub_sat(stops, windows(kLiftSecs, w)) : tail_to;
    const float run_out_db =
        measured_to >= e + two
            ? std::fmax(*end_groove, *median(envelope, measured_to - two, measured_to))
            : *end_groove;
    if (groove && run_out_db > *groove + 2 * kOwnNoise) {
      const std::size_t quarter = std::max<std::size_t>(1, windows(0.25, w));
      std::size_t reach = e, since_dip = 0;
      bool dipped = false;
      for (std::size_t i = e; add_sat(i, quarter) <= tail_to; i += quarter) {
        const float m = *median(envelope, i, i + quarter);
        if (m < *groove - kOffRecord) break;  // the stylus is off the record
        if (m < *groove + kOneNoise - swells) {
          dipped = true;
          since_dip = 0;
        } else if ((since_dip += quarter) >= two + two / 2) {
          break;
        }
        if (dipped && m >= run_out_db + kLeastOver) reach = i + quarter;
      }
      if (reach > e) {
        e = std::max(reach, gaps::fall_in(envelope, reach, quiet_to, end_quietest, gaps::kSpanEndMark));
        e = after_fall(envelope, run_out_db, e, tail_to);
        end_doubtful = true;
      }
    }
  }

  // A fade stopping over the run-out of an unwarped record ends where it steps down into it,
  // short of the arm lifting off before the groove stops. (A warp's swell lifts the run-out's
  // crests over the bar the step is told by.)
  if (end_groove && !(swells > 0)) {
    const std::size_t tail = std::min(quiet_to, n);
    const std::size_t lifts =
        sub_sat(groove_stops(envelope, *end_groove, e, n), windows(kLiftSecs, w));
    e = step_down_after(envelope, *end_groove, e, std::min(tail, lifts));
  }

  end_doubtful = end_doubtful || run_out_unlisted;

  // The last track's held tone may run on steady over the groove until the arm lifts off, as
  // steady as a worn run-out louder than the groove and no louder: by its level alone it is either.
  // The listing tells them apart: the last track starts no later than the last run kept that
  // starts before the end, and where it is listed to last on from there past the end, into sound
  // standing over the side's groove, that sound is the track's: kept up to the listed end (short
  // of where the stylus leaves the record), and in doubt. A listing that ends where a run-out
  // starts, or about where the music does, keeps nothing of what follows.
  std::size_t last_start = n;
  for (const Windows& r : runs)
    if (r.start < e) last_start = r.start;
  if (last_track && groove && last_start < e) {
    const double listed_end = static_cast<double>(last_start) * w + *last_track;
    const double slack = std::fmax(kListedSlack, kListedShare * *last_track);
    const std::size_t within = std::min(windows(listed_end - slack, w), n);
    float under = *groove;
    if (side_groove) under = std::fmin(under, *side_groove);
    if (swelling) under = std::fmin(under, swelling->level);
    // A warp's crests lift the groove's seconds over its quietest 2 s, by half its swell or so.
    const float over = under + kOwnNoise + 0.5f * swells;
    if (within >= e + windows(1, w) && median_at_least(envelope, e, within, over)) {
      const std::size_t second = std::max<std::size_t>(1, windows(1, w));
      const std::size_t to =
          groove_stops(envelope, under, e, std::min(windows(listed_end + slack, w), n));
      std::size_t kept = e;
      for (std::size_t b = e + second; b <= to; b += second)
        if (median_at_least(envelope, b - second, b, over)) kept = b;
      if (kept > e) {
        e = after_fall(envelope, under, kept, to);
        end_doubtful = true;
      }
    }
  }

  // A faint intro before the music is part of it, though its level may sink into the noise
  // between its phrases or lie so far below the music as to count as groove noise.
  // On a warped record the groove swells as far as a faint opening stands over it, and the
  // opening swells with the warp as the groove does: it is told by the swell's top instead
  // (warped_intro, below). The side is warped when its own groove swells (a faint opening's
  // phrases swell too, and may fill a short lead-in), by its quarter seconds or, where it swells
  // too fast for them, by its tenths (told_by_tenths); the swell is then measured on the lead-in's
  // groove where that holds a turn of it, else on the side's.
  // A note's attack is told against the groove's own flutter from one tenth to the next, the
  // lesser of the two measures: notes may fill the lead-in.
  std::optional<Noise> warped = swelling;  // the side's quietest 2 s, measured once above
  float flutter = 0;
  {
    const std::optional<Noise> lead_in =
        s > quiet_from ? quietest_noise(envelope, quiet_from, s, quietest, true) : std::nullopt;
    if (warped) warped = told_by_tenths(*warped);
    if (warped && !(swell(*warped) > 0)) warped.reset();
    if (warped) flutter = warped->jitter;
    if (warped && lead_in && swell(*lead_in) > 0 && lead_in->level <= warped->level + kOwnNoise)
      warped = lead_in;
    if (warped) flutter = std::fmin(flutter, warped->jitter);
  }
  bool intro_doubtful = false, intro_kept = false;
  if (noise && !warped) {
    if (auto x = faint_intro(envelope, levels, *noise, lo, s)) {
      s = x->start;
      intro_doubtful = x->doubtful;
      intro_kept = true;
    } else if (s > rise_from) {
      // A steady faint intro steps out of the groove at once, as loud as the noise itself or more,
      // yet the running median the rise was sought with crosses its mark a few windows into it,
      // as the noise's flutter has it. Where the level steps up that far just before the rise,
      // the intro opens at the step, or in the window before it (opening_window); a slower rise
      // (a fade-in) is left where it was measured.
      const std::size_t on = onset_before(envelope, noise->level + kHeard, s, rise_from);
      const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
      if (on < s && on >= rise_from + tenth &&
          median_at_least(envelope, on, on + tenth, *median(envelope, on - tenth, on) + kAsLoud))
        s = opening_window(envelope, *noise, on, rise_from);
    }
  }

  // Sound standing over the lead-in's groove past a dip before the start, too faint or too short
  // for a sound run (soft notes dying away between stretches of groove, a steady pianissimo
  // opening before a breath), is kept as the end keeps it, short of a sound left out before the
  // music and of the needle drop: the rise above stops at the dip. Only sound heard apart from
  // the music (after a pause longer than a phrase's) leaves the start in doubt; sound that runs
  // on into the music, dip and all, is its opening. Sound rising straight into the start is its
  // rise, measured above.
  bool start_doubtful = doubts.start || intro_doubtful || opening_doubtful;
  std::optional<Noise> lead;
  // Where the start, on a warped record, may lie on the groove's crest (below): kept in doubt
  // where it stays there.
  std::optional<std::size_t> on_crest_at;
  if (groove) {
    if (s > quiet_from) lead = quietest_noise(envelope, quiet_from, s, quietest);
    if (!lead) lead = noise;
  }
  if (lead && s > quiet_from) {
    if (const auto x = faint_beside(envelope, *lead, s, quiet_from); x && x->past_dip) {
      // On a warped record the lead-in's groove, measured flat, swells over its measure on each
      // crest (and the needle drop rings out on one): sound reaching out over a crest no higher
      // than the swelling groove's, with no note struck as it opens, may be that crest, and is
      // kept in doubt where the start stays there.
      const std::size_t half = windows(0.5, w);
      const std::size_t tenth = std::max<std::size_t>(1, windows(0.1, w));
      const std::size_t opens_to = std::min(add_sat(x->reach, half), s);
      bool on_crest = warped && add_sat(x->reach, tenth) <= s;
      for (std::size_t i = x->reach; on_crest && add_sat(i, tenth) <= opens_to; ++i)
        on_crest = median_below(envelope, i, i + tenth,
                                warped->level + warped->crest + over_margin(warped->jitter));
      if (on_crest) {
        const Struck struck =
            struck_in(envelope, Noise{warped->level, warped->movement, flutter, warped->tenths,
                                      warped->crest, warped->steps, warped->turn},
                      levels.typical - 10.0f, x->reach, opens_to);
        on_crest = struck.onsets.empty() && struck.unsure.empty();
      }
      if (on_crest) on_crest_at = x->reach;
      start_doubtful = start_doubtful || x->apart;
      s = std::min(s, x->reach);
    }
  }

  // On a warped record whose stylus lands after a stretch off the record (the flip in a take of a
  // whole album), the rise sought back from the first sound run runs on over the lead-in's crests
  // as long as the swell stands over the groove's quietest blocks: where no quarter second of what
  // it took in stands over the swell's top (as the music's opening does, below), it is the
  // lead-in's groove, and the start stays at the sound run.
  if (warped && landed && s == risen && s < opened &&
      !heard_over_swell(envelope, *warped, s, opened)) {
    s = opened;
  }

  // What the rise keeps before the first sound run, on a warped record past the stylus off the
  // record, lies in the lead-in that follows the needle drop: the swell's crests stand as far over
  // its troughs as a faint opening does, and a rise measured from the sound run into its attack
  // reaches back no further than kRiseReach. Kept further back and not heard over the swell's top
  // as a whole, it may be the lead-in's groove, and leaves the start in doubt unless notes struck
  // in it show it to be music (below).
  bool lead_in_kept = warped && landed &&
                      static_cast<double>(sub_sat(opened, s)) * w > kRiseReach &&
                      median_below(envelope, s, opened, warped->level + over_margin(*warped));

  // Sound over a warped lead-in's swell before the start is a faint opening.
  if (warped && s > lo) {
    if (const auto x = warped_intro(envelope, levels, *warped, flutter, lo, s)) {
      // A needle drop too soft to be a thump may be what it opens with: that stays, in doubt.
      const bool drop = warped_drop_at(envelope, levels, *warped, flutter, lo, x->start, s, 0.25);
      s = x->start;
      start_doubtful = start_doubtful || x->doubtful || drop;
      if (x->on_climb) on_crest_at = s;
      lead_in_kept = lead_in_kept && (x->doubtful || drop);
      if (const auto untold = untold_before(envelope, *warped, flutter, lo, s);
          untold && !start_doubtful) {
        s = *untold;
        start_doubtful = true;
      }
    }
  }
  // Nor is the sound the stylus landed with, past the stylus off the record, music, nor what it
  // rings out into (within kRingOut of it): kept, it leaves the start in doubt.
  start_doubtful =
      start_doubtful || lead_in_kept || (landed && s < add_sat(groove_from, windows(kRingOut, w)));

  // A click opening the music: start after it, at the quiet window that follows.
  if (s < e) {
    const float before = s > 0 ? db[s - 1] : levels.floor;
    float peak = db[s];
    if (s + 1 < e) peak = std::fmax(peak, db[s + 1]);
    if (peak >= levels.typical && peak - before >= 30.0f) {
      const std::size_t to = std::min(add_sat(s, windows(0.3, w)), e);
      for (std::size_t i = s + 1; i < to; ++i) {
        if (db[i] < levels.typical - 20.0f) {
          s = i;
          break;
        }
      }
    }
  }

  bool lead_in = false;
  if (auto t = skip_lead_in(envelope, levels, s, e,
                            noise ? std::optional<float>(noise->movement) : std::nullopt,
                            noise ? std::optional<float>(noise->tenths) : std::nullopt)) {
    // The music rises out of the lead-in's own noise, which lies near the floor; a skip that
    // would leave out the rise, sound standing over the lead-in's groove or a faint intro kept
    // above, is no skip.
    const std::size_t rise =
        gaps::rise_in(envelope, quiet_from, *t, levels.floor - kNearFloor, gaps::kSpanStartMark);
    // On a warped record, notes struck over the groove are sound however low their peaks lie.
    const bool over_groove =
        (lead && faint_beside(envelope, *lead, rise, s)) ||
        (warped && rise > s &&
         !struck_in(envelope,
                    Noise{warped->level, warped->movement, flutter, warped->tenths,
                          warped->crest, warped->steps, warped->turn},
                    levels.typical - 10.0f, s, rise)
              .onsets.empty());
    if (rise >= add_sat(s, windows(0.5, w)) && !over_groove && !intro_kept) {
      s = rise;
      lead_in = true;
    }
  }
  // A warped side's start left where the rise was found may lie at the foot of the groove's own
  // swell before the music.
  if (warped && !start_doubtful && !lead_in && s > lo && s < e) {
    const WarpedIntro foot = warped_rise_foot(envelope, levels, *warped, flutter, lo, s, e);
    s = foot.start;
    start_doubtful = foot.doubtful;
  }
  if (on_crest_at && s == *on_crest_at) start_doubtful = true;
  // On a slowly warped record the music's first sound, a faint one, steps out of the groove under
  // it within a window or two, yet the medians the start was found with see the step a few
  // windows into it: where the windows just before the start step up out of what sounded before
  // as far as a note's attack must (attack_step), the music opens at the step.
  if (warped && !warped->turn && s > lo && s < e) {
    const std::size_t attack = std::max<std::size_t>(1, windows(kStrike, w));
    const std::size_t hold = std::max(attack, windows(kStrikeHold, w));
    const float under = *median(envelope, std::max(lo, sub_sat(s, hold)), s);
    const float step = attack_step(Noise{warped->level, warped->movement, flutter, 0, 0,
                                         warped->steps, warped->turn});
    const float faint = levels.typical - 10.0f;
    for (std::size_t k = 0; k < attack && s > lo && db[s - 1] >= under + step && db[s - 1] < faint;
         ++k)
      --s;
  }
  return Music{span_of(envelope, s, e), lead_in, start_doubtful, end_doubtful, shown_over};
}

std::vector<SoundRun> sound_runs(const Envelope& envelope, const Levels& levels,
                                 const std::vector<bool>& quiet, double start, double end) {
  const auto [lo, hi] = window_range(envelope, start, end);
  std::vector<SoundRun> out;
  for (const Windows& run : sustained(envelope.window_secs, quiet, lo, hi)) {
    const bool music =
        !groove_noise(envelope, levels, run) || music_level_second(envelope, levels, run);
    const Span span = span_of(envelope, run.start, run.end);
    out.push_back(SoundRun{span.start, span.end, music});
  }
  return out;
}

}  // namespace core::audio::trim
