#include "core/audio/gaps.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/audio/turntable.h"
#include "core/base/number.h"

namespace core::audio::gaps {

namespace {

using base::round_half_away;
using base::total_less;

constexpr float kSilence = -120.0f;

// Where a sound rises out of the quiet before it: the quiet's noise is measured over blocks of
// kNoiseBlock seconds, pooling every block within kPooled dB of the quietest; the sound has risen
// out of it where a running median over kReach seconds either side stands the mark above it. A
// tenth of a second before the sound no higher than kStepAbove over the noise is a step.
constexpr double kNoiseBlock = 1.0;
constexpr float kPooled = 0.5f;
constexpr double kReach = 0.75;
constexpr float kStepAbove = 1.5f;
// How far over the highest the noise's own running median climbs the sound must stand.
constexpr float kClimbMargin = 1.0f;
// Going back from the sound, a climb this far above the lowest point seen is the sound before.
constexpr float kValley = 3.0f;
// The quiet at a recording's ends, left out of its typical level: seconds more than kQuietEnds
// below the level that the loudest tenth of its seconds reach. Lead-in and run-out groove lie
// 30 to 50 dB below the music, quiet passages of the music itself rarely 20.
constexpr double kLoudSeconds = 0.9;
constexpr float kQuietEnds = 20.0f;
// A sound between two quiet runs that keeps them apart: at least this long, this far above the
// noise of the quiet before it (a plucked note rings 25 dB over the groove, crackle lasts a few
// milliseconds), and its last quarter this far under its peak.
constexpr double kNoteSecs = 0.1;
constexpr float kNoteAbove = 15.0f;
constexpr float kDiesAway = 6.0f;
// The quiet threshold lies at least kOverFloor over a floor that lies kGrooveFloor or more under
// the typical level.
constexpr float kOverFloor = 3.0f;
constexpr float kGrooveFloor = 6.0f;
// The preamp alone lies at least this far under a recording's groove; a groove lies at least this
// far under the music.
constexpr float kOffRecord = 6.0f;
constexpr float kGrooveUnderMusic = 15.0f;
// The groove's noise flickers under a level it lies just over for this long at most; a warp's
// trough or a dropout stays under it longer.
constexpr double kFlickerSecs = 0.03;
// The groove sounds again within this many seconds of the preamp alone (a lift's rustle, a needle
// drop's thump between), and the needle lands with a thump this far over the preamp.
constexpr std::size_t kGrooveBesideSecs = 3;
constexpr float kLandsOver = 30.0f;

bool ascending(float a, float b) { return total_less(a, b); }

std::vector<float> sorted_copy(const std::vector<float>& db) {
  std::vector<float> sorted = db;
  std::sort(sorted.begin(), sorted.end(), ascending);
  return sorted;
}

float median_or(std::vector<float> values, float if_empty) {
  return base::upper_median(std::move(values)).value_or(if_empty);
}

// round((n - 1) * q) for n > 0, within the list.
std::size_t quantile_index(std::size_t n, double q) {
  std::size_t i = base::sat_usize(round_half_away(static_cast<double>(n - 1) * q));
  return std::min(i, n - 1);
}

// The element at round((n - 1) * q) of an ascending list; `if_empty` for none.
float quantile_or(const std::vector<float>& sorted, double q, float if_empty) {
  if (sorted.empty()) return if_empty;
  return sorted[quantile_index(sorted.size(), q)];
}

// An integer that orders like the float in IEEE total order; the mapping is its own inverse.
std::int32_t total_key(float x) {
  auto bits = std::bit_cast<std::int32_t>(x);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

float from_total_key(std::int32_t key) {
  return std::bit_cast<float>(key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
}

// The median of the block [start, end) of `db`.
float block_median(const std::vector<float>& db, std::size_t start, std::size_t end) {
  return median_or(std::vector<float>(db.begin() + static_cast<std::ptrdiff_t>(start),
                                      db.begin() + static_cast<std::ptrdiff_t>(end)),
                   kSilence);
}

std::size_t window_count(double secs, double window_secs) {
  std::uint64_t w = windows_in(secs, window_secs);
  return static_cast<std::size_t>(std::min<std::uint64_t>(w, SIZE_MAX));
}

// One second of windows, at least one.
std::size_t second_of(const Envelope& envelope) {
  return std::max<std::size_t>(1, window_count(1.0, envelope.window_secs));
}

// The preamp sounds alone before the needle drops and between two sides while the record is
// turned over, as after the arm lifts, steadily and well under the groove. A quiet stretch at the
// start is as often the lead-in's own groove, so such a stretch is told by what bounds it, not by
// its level alone: its steady seconds (`seconds`, steady ones only, of seconds [0, to)) all lie
// kOffRecord under every other steady second, and the groove sounds beside it wherever the
// recording goes on: within kGrooveBesideSecs before it (the run-out before the lift), and after
// it the needle landing with a thump, then a second more of the groove. The groove is the
// quietest steady second over such stretches, lying well under the music; nothing when any
// stretch that quiet is not so bounded.
std::optional<float> groove_beside_preamp(const Envelope& envelope,
                                          const std::vector<std::optional<float>>& seconds, std::size_t to,
                                          float typical) {
  std::vector<float> sorted;
  for (std::size_t k = 0; k < to; ++k)
    if (seconds[k]) sorted.push_back(*seconds[k]);
  std::sort(sorted.begin(), sorted.end(), ascending);
  std::optional<float> groove;
  for (std::size_t i = 1; i < sorted.size() && !groove; ++i)
    if (sorted[i] - sorted[i - 1] >= kOffRecord) groove = sorted[i];
  if (!groove || !(*groove <= typical - kGrooveUnderMusic)) return std::nullopt;
  auto low = [&](std::size_t k) { return seconds[k] && total_less(*seconds[k], *groove); };
  auto grooves = [&](std::size_t k) {
    return k < to && seconds[k] && !total_less(*seconds[k], *groove) &&
           *seconds[k] <= *groove + kOffRecord;
  };
  const std::vector<float>& db = envelope.db;
  const std::size_t b = second_of(envelope);
  for (std::size_t i = 0; i < to; ++i) {
    if (!low(i)) continue;
    // The stretch: the quiet seconds around i, with any unsteady ones among them.
    std::size_t s = i, e = i;
    while (s > 0 && !seconds[s - 1]) --s;
    float loudest = *seconds[i];
    for (; e < to && (!seconds[e] || low(e)); ++e)
      if (seconds[e]) loudest = std::fmax(loudest, *seconds[e]);
    bool before = s == 0;
    for (std::size_t k = s - std::min(s, kGrooveBesideSecs); k < s; ++k) before = before || grooves(k);
    bool after = e == to;
    const auto from = db.begin() + static_cast<std::ptrdiff_t>((e - std::min<std::size_t>(e, 1)) * b);
    for (std::size_t k = e; k < std::min(to, e + kGrooveBesideSecs) && !after; ++k)
      after = grooves(k) && grooves(k + 1) &&
              std::any_of(from, db.begin() + static_cast<std::ptrdiff_t>((k + 1) * b),
                          [&](float l) { return l >= loudest + kLandsOver; });
    if (!before || !after) return std::nullopt;
    i = e;
  }
  return groove;
}

// The quietest of the counted seconds `seconds`; nothing when none counts.
std::optional<float> quietest_of(const std::vector<std::optional<float>>& seconds) {
  std::optional<float> q;
  for (const std::optional<float>& s : seconds)
    if (s && (!q || total_less(*s, *q))) q = s;
  return q;
}

// A groove that flickers just over the lowest level counted, its windows dipping under it for a
// few milliseconds at a time, leaves none of its seconds steady; the floor is then that of the
// quietest steady sound over it (a steady intro a few dB over the groove), the groove more than
// kNearFloor under that and measured as no groove at all. Counted with such flicker
// (`flickering`), kGrooveSeconds of the groove lie that far under the steady seconds' floor, and
// more of them than of that sound's seconds: the lead-in, the gaps and the run-out outlast a
// brief intro. (A run-out louder than the groove outlasts the lead-in and gaps; its level stays
// the floor.)
bool groove_under_steady(const std::vector<std::optional<float>>& steady,
                         const std::vector<std::optional<float>>& flickering) {
  const std::optional<float> floor = quietest_of(steady);
  if (!floor) return false;
  auto count = [](const std::vector<std::optional<float>>& seconds, auto&& is) {
    return static_cast<std::size_t>(std::count_if(
        seconds.begin(), seconds.end(), [&](const std::optional<float>& s) { return s && is(*s); }));
  };
  const std::size_t under =
      count(flickering, [&](float l) { return l < *floor - turntable::kNearFloor; });
  const std::size_t near =
      count(steady, [&](float l) { return l <= *floor + turntable::kNearFloor; });
  return under >= turntable::kGrooveSeconds && under > near;
}

template <class Percentile>
Levels levels_from(const Envelope& envelope, float typical, Percentile second_percentile) {
  const std::vector<float>& db = envelope.db;
  const std::size_t b = second_of(envelope);
  const float lowest_counted = typical - 45.0f;

  // The floor is the quietest steady second: blocks holding a dropout far below the music (a
  // stretch of digital silence, say) would otherwise pull it down to nothing. A quiet pressing's
  // groove under loud music, warped, dips a few windows of every second under the lowest level
  // counted, and only the music's seconds would be left steady, its quiet moments then taken for
  // quiet: where no steady second lies kGrooveUnderMusic under the music, each second counts by its
  // median alone (a dropout shorter than half a second leaves that at the groove's level) when
  // that finds such a second. A second counts when its median reaches the lowest level counted
  // and no run of its windows under that level is longer than `longest_dip` windows (any, when
  // none is given).
  struct Second {
    float median;
    std::size_t longest_dip;  // windows in a row under the lowest level counted
  };
  std::vector<Second> measured;
  for (std::size_t start = 0; db.size() - start >= b; start += b) {
    std::size_t run = 0, longest = 0;
    for (std::size_t k = start; k < start + b; ++k) {
      run = db[k] >= lowest_counted ? 0 : run + 1;
      longest = std::max(longest, run);
    }
    measured.push_back({block_median(db, start, start + b), longest});
  }
  auto steady_seconds = [&](std::optional<std::size_t> longest_dip) {
    std::vector<std::optional<float>> out;
    out.reserve(measured.size());
    for (const Second& sec : measured) {
      const bool counts = sec.median >= lowest_counted &&
                          (!longest_dip || sec.longest_dip <= *longest_dip);
      out.push_back(counts ? std::optional<float>(sec.median) : std::nullopt);
    }
    return out;
  };
  auto holds_groove = [&](const std::vector<std::optional<float>>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::optional<float>& s) {
      return s && *s <= typical - kGrooveUnderMusic;
    });
  };
  std::vector<std::optional<float>> seconds = steady_seconds(0);
  if (!holds_groove(seconds)) {
    if (std::vector<std::optional<float>> by_median = steady_seconds(std::nullopt);
        holds_groove(by_median))
      seconds = std::move(by_median);
  } else if (auto flickering = steady_seconds(window_count(kFlickerSecs, envelope.window_secs));
             groove_under_steady(seconds, flickering)) {
    seconds = std::move(flickering);
  }
  // Running extremes of the steady seconds: the quietest or loudest of those before second k
  // (`before`) or from k on, for every k up to the number of seconds.
  const std::size_t n = seconds.size();
  auto extremes = [&](bool before, bool want_loud) {
    std::vector<std::optional<float>> out(n + 1);
    auto more = [&](std::optional<float> acc, std::optional<float> x) {
      if (!x) return acc;
      if (!acc) return x;
      return want_loud == total_less(*acc, *x) ? x : acc;
    };
    if (before)
      for (std::size_t k = 0; k < n; ++k) out[k + 1] = more(out[k], seconds[k]);
    else
      for (std::size_t k = n; k-- > 0;) out[k] = more(out[k + 1], seconds[k]);
    return out;
  };
  const auto quiet_before = extremes(true, false);
  std::optional<float> floor = quiet_before[n];
  // After the arm lifts, only the preamp sounds (with any mains hum), steadily and well under the
  // groove: as the floor it would set the threshold at the groove's own level, and the run-out
  // and lead-in would become sound. Such a stretch at the recording's end, lying kOffRecord under
  // every steady second before it, is left out of the floor while a groove remains that lies well
  // under the music. (A quiet stretch before it is the lead-in's groove as often as the preamp's
  // before the needle drops: `groove_beside_preamp` tells them apart.)
  std::size_t to = n;
  const auto loud_after = extremes(false, true);
  for (std::size_t k = n; k-- > 1;)
    if (loud_after[k] && quiet_before[k] && *loud_after[k] + kOffRecord <= *quiet_before[k]) to = k;
  if (const auto groove = quiet_before[to]; groove && *groove <= typical - kGrooveUnderMusic) floor = groove;
  if (const auto groove = groove_beside_preamp(envelope, seconds, to, typical)) floor = groove;
  if (!floor) floor = second_percentile();

  Levels out;
  out.floor = *floor;
  out.typical = typical;
  float a = (typical - out.floor) * 0.3f + out.floor;
  float c = out.floor + 6.0f;
  // Music's quiet passages stay sound: the threshold lies at least 10 dB under the typical level.
  // Yet on a loud surface under music that moves, the groove may lie as little as 10 dB under it;
  // the threshold then stays kOverFloor over the floor, lest half the groove's own windows be
  // sound. A floor less than kGrooveFloor under the music is the music's own (a steady tone).
  float under = typical - 10.0f;
  if (typical - out.floor >= kGrooveFloor) under = std::fmax(under, out.floor + kOverFloor);
  out.threshold = std::fmin(std::fmax(a, c), under);
  return out;
}

// Windows [start, end) of the envelope.
struct Windows {
  std::size_t start;
  std::size_t end;
};

// The recording without the quiet that runs from its start or to its end: lead-in, run-out, a
// tail of silence left running after the last side. The typical level is that of the music, and
// a take of two short sides with a minute of silence after them must not make it the silence's.
// Quiet here is a second whose median lies more than kQuietEnds below the loud seconds (the
// tenth of the seconds that are loudest); the whole envelope when it is empty.
Windows between_quiet_ends(const Envelope& envelope) {
  const std::vector<float>& db = envelope.db;
  const std::size_t n = db.size();
  const std::size_t b = second_of(envelope);
  std::vector<float> medians;
  medians.reserve(n / b + 1);
  for (std::size_t start = 0; start < n; start += std::min(b, n - start))
    medians.push_back(block_median(db, start, start + std::min(b, n - start)));
  if (medians.empty()) return Windows{0, n};
  std::vector<float> sorted = medians;
  std::sort(sorted.begin(), sorted.end(), ascending);
  const float quiet_below = sorted[quantile_index(sorted.size(), kLoudSeconds)] - kQuietEnds;
  auto loud = [&](float m) { return !total_less(m, quiet_below); };
  const auto first = std::find_if(medians.begin(), medians.end(), loud);
  if (first == medians.end()) return Windows{0, n};  // levels that are not numbers
  const auto last = std::find_if(medians.rbegin(), medians.rend(), loud);
  const auto from = static_cast<std::size_t>(first - medians.begin());
  const auto to = medians.size() - static_cast<std::size_t>(last - medians.rbegin());
  return Windows{from * b, std::min(to * b, n)};
}

// A warped record's noise swells and ebbs once a turn, a few dB either side of its level. In a gap
// no longer than a turn or two the quietest block may lie in a trough, and the crest after it
// stands over it as far as a soft opening would: `rise_in` takes it for the next track. Played
// music swells too, so a swell inside one gap tells nothing; the record is warped when the
// recording's own groove swells, measured as a side's is (its quietest two seconds, dips and
// all), here over the quiet stretches [start, end) where the groove lies. Under a loud hiss the
// crests rise over the quiet threshold and leave no quiet stretch two seconds long; the groove is
// then measured over the quiet runs joined across what lies between them for no longer than a
// turn. Nothing for a recording whose groove does not swell (side_groove: whether it swells or
// not; nothing where no quiet stretch holds two seconds of a groove).
template <class Stretches>
std::optional<turntable::Noise> side_groove(const Envelope& envelope, const Levels& levels,
                                            const Stretches& stretches, const std::vector<bool>& quiet) {
  auto quietest = [&](const auto& list) {
    std::optional<turntable::Noise> groove;
    for (const auto& s : list) {
      const auto n = turntable::quietest_noise(envelope, s.start, s.end, levels.floor, true);
      if (n && (!groove || total_less(n->level, groove->level))) groove = n;
    }
    return groove;
  };
  std::optional<turntable::Noise> groove = quietest(stretches);
  if (!groove) {
    const std::size_t turn = window_count(turntable::kWarpDip, envelope.window_secs);
    std::vector<Run> joined;
    for (const Run& r : runs(quiet)) {
      if (!r.value) continue;
      if (!joined.empty() && r.start - joined.back().end <= turn) joined.back().end = r.end;
      else joined.push_back(r);
    }
    groove = quietest(joined);
  }
  return groove;
}

std::optional<turntable::Noise> swelling_groove(const std::optional<turntable::Noise>& groove) {
  if (!groove || !(turntable::swell(*groove) > 0)) return std::nullopt;
  return groove;
}

// How high a warped groove's own crests reach over `level`, and a sound must stand over them to
// be heard: the quietest two seconds that measure the groove lie more in a trough than on a crest,
// so their quarter seconds move less than the swell does, and its crests stand over their level by
// all of that movement (twice the swell) rather than half; a sound stands out over them by the
// margin the jitter sets.
float crest_top(const turntable::Noise& groove, float level) {
  return level + turntable::over_margin(groove) + turntable::swell(groove);
}

// Whether the quiet stretch [a, b) on a warped record is the groove's own: the groove's quarter
// seconds sink under its level once a turn as far as the swell lifts them over it, and a stretch
// of it a gap's length holds such a trough. A faint sound dipping under the quiet threshold with
// the swell (the next track's opening, a soft passage) lies over the groove in its troughs as
// on its crests: its quietest quarter second (the whole stretch, when shorter) stays further
// over the groove's trough than the groove's own flutter reaches.
bool sinks_to_groove(const Envelope& envelope, std::size_t a, std::size_t b,
                     const turntable::Noise& groove) {
  const std::vector<float>& db = envelope.db;
  b = std::min(b, db.size());
  if (a >= b) return false;
  const std::size_t quarter =
      std::min(b - a, std::max<std::size_t>(1, window_count(0.25, envelope.window_secs)));
  const float trough = groove.level - turntable::swell(groove) + turntable::over_margin(groove.jitter);
  for (std::size_t i = a; i + quarter <= b; ++i)
    if (block_median(db, i, i + quarter) <= trough) return true;
  return false;
}

// How far window i steps up as an opening's first attack over `groove` (turntable::attack_at),
// where the gap's search for it goes (attack_in). Over a fast swell the step is measured against
// two turns before that hold the groove alone; a gap of a second or so after the track before
// holds only one, and a faint opening struck in it went unheard, its track cut late inside it.
// One turn tells the step where the turn before it sank to the groove's trough (sinks_to_groove:
// the groove alone, not a faint opening already sounding) and the sound after it stands over that
// trough for a whole turn, as a steady opening does: a step of the groove's own flutter, which one
// turn measures less surely than two, sinks back into the trough within the turn. A step under
// kLeastOver clears no bar and is left as measured. (Soft notes chained back from the onset,
// opening_before, are still measured over two turns: one turn between notes that mask the
// groove's trough tells a note from the swell no better than the turn before it did.)
float gap_attack_at(const Envelope& envelope, const turntable::Noise& groove, std::size_t i) {
  const float step = turntable::attack_at(envelope, groove, i);
  if (!groove.turn || step > -std::numeric_limits<float>::infinity()) return step;
  const float one = turntable::attack_over_turn(envelope, groove, i, 0, 1);
  if (!(one >= turntable::kLeastOver)) return one;
  const std::size_t turn = window_count(*groove.turn, envelope.window_secs);
  const bool after_groove = sinks_to_groove(envelope, i - std::min(i, turn), i, groove);
  return after_groove && !sinks_to_groove(envelope, i, i + turn, groove) ? one : step;
}

// On a warped record, the window in [onset, b] where the sound found rising at `onset` in the gap
// [a, b) stands over the swell's top for good: past the last tenth of a second that lies no higher
// than the top (the gap's own quietest turn's level, or the groove's, with the margin the swell
// sets). Only a rise found within a turn of the gap's end may be the swell's crest before the
// step into the next track; sound rising earlier and going on under the top for longer than a
// turn is a faint opening, which the swell hides as well as it hides the groove's crest, and is
// left where it was found.
std::size_t past_swell(const Envelope& envelope, std::size_t a, std::size_t b, std::size_t onset,
                       turntable::Noise groove) {
  const double ws = envelope.window_secs;
  if (b - onset > window_count(turntable::kWarpDip, ws)) return onset;
  const std::optional<turntable::Noise> own = turntable::quietest_noise(envelope, a, b, groove.level, true);
  const float top = crest_top(groove, own ? own->level : groove.level);
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  std::size_t out = onset;
  for (std::size_t i = onset; i < b; i += tenth) {
    const std::size_t end = std::min(b, i + tenth);
    if (!(block_median(envelope.db, i, end) > top)) out = end;
  }
  return out;
}

// A faint opening after a gap on a warped record may begin in one of the warp's dips, under the
// groove's crests, and rise over them only later. Its first note or its first moments step up out
// of the groove within a few hundredths of a second, where the swell rises as smoothly as it falls,
// over a quarter of a turn, and a crackle holds for a window: the window in [from, b) where the
// level over kStrike after it stands over that of the kStrike before it, beyond what that was
// rising already, by more than the groove's own flutter from one tenth of a second to the next
// reaches (its jitter and kAttackOver more, at least kLeastOver, and no further over the groove's
// own steps than turntable::attack_bar allows), and the level over kStrikeHold after it as far; b
// for none. The swell lifts the opening with the groove under it, so the step is the same in a dip
// as on a crest; an opening struck as the swell falls steps up out of where the swell was heading
// (turntable::attack_at).
constexpr float kAttackOver = 2.5f;
// Over a warped groove's own steps, an opening must step as far as any sound must stand over a
// noise: a gap is searched over a turn or more, where a deep swell's flank may step a little past
// the steps its quietest two seconds took.
constexpr float kOverSteps = turntable::kLeastOver;

std::size_t attack_in(const Envelope& envelope, std::size_t from, std::size_t b,
                      const turntable::Noise& groove) {
  const std::vector<float>& db = envelope.db;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, envelope.window_secs));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, envelope.window_secs));
  const float step = turntable::attack_bar(groove, kAttackOver, kOverSteps);
  auto strike = [&](std::size_t i) { return gap_attack_at(envelope, groove, i); };
  // The step's first window may be the gap's last, and what it opens holds past the gap.
  for (std::size_t i = from + 2 * k; i < b && i + hold <= db.size(); ++i) {
    if (!(strike(i) >= step)) continue;
    // The medians see the step up to half their length early; it lies at the strongest window,
    // which they see up to a window late.
    while (i + 1 < b && i + 1 + hold <= db.size() && strike(i + 1) > strike(i)) ++i;
    return std::max(from, i - 1);
  }
  return b;
}

// Where the attack found at window `x` (attack_in's, or the window before the strongest step
// opening_before found) opens: its medians do not see its first window where that alone steps up
// out of what sounded before, `step` or more over the kStrikeHold before it (the sound opening
// partway into it). Up to kStrike of such windows, none before `a`.
std::size_t attack_opens(const Envelope& envelope, std::size_t a, std::size_t x, float step) {
  const std::vector<float>& db = envelope.db;
  const double ws = envelope.window_secs;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, ws));
  const float under = block_median(db, x - std::min(x - a, hold), x);
  for (std::size_t j = 0; j < k && x > a && db[x - 1] >= under + step; ++j) --x;
  return x;
}

// The groove as its jitter alone measures it: its attacks taken as they rise (attack_rise), against
// the bar its flutter sets, where the groove's own steps over a fast or falling swell would let
// fainter ones through.
turntable::Noise by_jitter(turntable::Noise groove) {
  groove.steps.reset();
  return groove;
}

// The lower quartile of db over [a, b), which must not be empty.
float lower_quartile(const std::vector<float>& db, std::size_t a, std::size_t b) {
  std::vector<float> v(db.begin() + static_cast<std::ptrdiff_t>(a),
                       db.begin() + static_cast<std::ptrdiff_t>(b));
  const auto q = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 4);
  std::nth_element(v.begin(), q, v.end());
  return *q;
}

// Whether the attack found at window `at` over `groove` is a burst of crackle rather than a note.
// A burst of clicks on a warp's crest lifts the median of a few windows as far as a note's attack
// does, yet leaves the windows between its clicks at the groove's level, where a note lifts every
// window of its attack: with each window taken at the quietest of it and its neighbours, nothing
// in the tenth of a second after `at` steps up further than a noise's own flutter (kOneNoise).
// Nor does a burst of a few clicks lift the quietest quarter of that tenth over the groove's
// trough, which a note holds (as struck_before asks of one). A fast swell's step is measured over
// the turns before (attack_over_turn): there a crackle is left to that measure.
bool crackle_burst_at(const Envelope& envelope, const turntable::Noise& groove, std::size_t at) {
  if (groove.turn) return false;
  const std::vector<float>& db = envelope.db;
  const double ws = envelope.window_secs;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, ws));
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  if (at < 3 * k + 3 || at + tenth + hold + 3 > db.size()) return false;
  const float trough = groove.level - turntable::swell(groove) + turntable::over_margin(groove.jitter);
  if (!(lower_quartile(db, at + 1, at + 1 + tenth) > trough)) return true;
  const std::size_t lo = at - 3 * k - 2, hi = at + tenth + hold + 2;
  Envelope eroded;
  eroded.window_secs = ws;
  eroded.duration_secs = static_cast<double>(hi - lo) * ws;
  for (std::size_t i = lo; i < hi; ++i)
    eroded.db.push_back(std::min({db[i - 1], db[i], db[i + 1]}));
  for (std::size_t i = at + 1; i <= at + tenth; ++i)
    if (turntable::attack_at(eroded, groove, i - lo) > turntable::kOneNoise) return false;
  return true;
}

// Windows [lo, hi) of the envelope with the clicks taken out: a window standing kClickOver or more
// over the median of the kStrikeHold either side of it is a click's, and is taken at that median.
// A click lifts its window far over the groove around it; a note lifts every window of its attack
// with it, and its windows flutter less far over their neighbours. Callers keep kStrikeHold
// either side of the range within the envelope.
constexpr float kClickOver = 6.0f;

Envelope clicks_taken_out(const Envelope& envelope, std::size_t lo, std::size_t hi) {
  const std::vector<float>& db = envelope.db;
  const std::size_t h =
      std::max<std::size_t>(1, window_count(turntable::kStrikeHold, envelope.window_secs));
  Envelope out;
  out.window_secs = envelope.window_secs;
  out.duration_secs = static_cast<double>(hi - lo) * envelope.window_secs;
  for (std::size_t i = lo; i < hi; ++i) {
    const float around = block_median(db, i - h, i + h + 1);
    out.db.push_back(db[i] >= around + kClickOver ? around : db[i]);
  }
  return out;
}

// How far the attack found at window `at` (attack_in's, the window before its strongest step)
// over `groove` steps at its strongest over the tenth of a second after it with the clicks taken
// out (clicks_taken_out). A dense burst of crackle on a warp's climb, clicks in windows next to
// each other, lifts the medians an attack is measured by as far as a note does and falls back
// after them, as a struck note dies away; without the clicks only the climb and the groove's
// flutter are left. Infinity where it cannot be told: too near the envelope's ends, or over a fast
// swell, whose step is measured over the turns before (attack_over_turn).
float step_without_clicks(const Envelope& envelope, const turntable::Noise& groove, std::size_t at) {
  const double ws = envelope.window_secs;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, ws));
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  if (groove.turn || at < 3 * k + hold + 2 || at + tenth + 2 * hold + 2 > envelope.db.size())
    return std::numeric_limits<float>::infinity();
  const std::size_t lo = at - 3 * k - 2;
  const Envelope clean = clicks_taken_out(envelope, lo, at + tenth + hold + 2);
  float strongest = -std::numeric_limits<float>::infinity();
  for (std::size_t i = at + 1; i <= at + tenth; ++i)
    strongest = std::fmax(strongest, turntable::attack_at(clean, groove, i - lo));
  return strongest;
}

// Whether a faint note that may have been struck in a gap at window `at`, stepping `step` as
// measured, is the clicks' rather than a note's: with them taken out (step_without_clicks) it
// steps less than `need`, and less than kClicksMake of `step`. A note's step hardly changes; a
// burst's is the clicks' own. A soft note a few dB over a deep warp's groove steps little further
// than the groove's own flutter, and taking out what stands over its neighbours may take some of
// its step with the clicks: only where little of the step is left is it theirs.
constexpr float kClicksMake = 0.5f;

bool faint_step_of_clicks(const Envelope& envelope, const turntable::Noise& groove, std::size_t at,
                          float step, float need) {
  const float clean = step_without_clicks(envelope, groove, at);
  return clean < need && clean < kClicksMake * step;
}

// Whether the attack at window `attack` (attack_in's), its strongest step `strongest` at window
// `at`, was surely struck over `groove`: it steps turntable::kSureStep over the bar (the warp's
// climb into its crest now and then steps just over it, and runs on after it) or dies away after
// it (turntable::dies_after), as a burst of clicks does too: its step must not be the clicks'
// (with them taken out it must still clear the bar: a note's step hardly changes).
bool surely_struck(const Envelope& envelope, const turntable::Noise& groove, std::size_t attack,
                   float strongest, std::size_t at) {
  const float bar = turntable::attack_bar(groove, kAttackOver, kOverSteps);
  return (strongest >= bar + turntable::kSureStep || turntable::dies_after(envelope, at)) &&
         !(step_without_clicks(envelope, groove, attack) < bar);
}

// The first attack in [from, b) against `groove` (attack_in) that a note or an opening surely
// struck (surely_struck); b for none.
std::size_t sure_attack_in(const Envelope& envelope, std::size_t from, std::size_t b,
                           const turntable::Noise& groove) {
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, envelope.window_secs));
  for (std::size_t attack = attack_in(envelope, from, b, groove); attack < b;
       attack = attack_in(envelope, attack + 1, b, groove)) {
    // attack_in gives the window before the strongest step it found.
    float strongest = -std::numeric_limits<float>::infinity();
    std::size_t at = attack + 1;
    for (std::size_t i = attack + 1; i <= attack + tenth && i + tenth <= envelope.db.size(); ++i) {
      if (const float step = gap_attack_at(envelope, groove, i); step > strongest) {
        strongest = step;
        at = i;
      }
    }
    if (surely_struck(envelope, groove, attack, strongest, at)) return attack;
  }
  return b;
}

// On a warped record, where the next track opens in the gap [a, b) whose sound `rise_in` found
// rising at `rise` (b for a step): past the groove's crest before the step into the track
// (past_swell), and never past a faint opening's first attack. An attack within a turn before the
// rise opens the track when all that sounds from the rise to it stands no higher than the
// groove's crests (the crest rose, then the opening was struck), and the onset lies no later than
// it in any case. An opening struck as a fast or deep swell falls steps up less far than its
// jitter's bar asks, and is found against the groove's own steps; but a faint opening swelling
// with the warp after the rise takes such steps too, so an attack that would move the onset past
// the rise must clear the jitter's bar as it rises.
std::size_t warped_onset(const Envelope& envelope, std::size_t a, std::size_t b, std::size_t rise,
                         const turntable::Noise& groove) {
  const double ws = envelope.window_secs;
  const std::size_t onset = rise < b ? past_swell(envelope, a, b, rise, groove) : b;
  const std::size_t turn = window_count(turntable::kWarpDip, ws);
  const std::size_t from = std::max(a, rise - std::min(rise, turn));
  std::size_t attack = sure_attack_in(envelope, from, b, groove);
  if (attack > rise) attack = sure_attack_in(envelope, from, b, by_jitter(groove));
  if (attack >= b) return onset;
  attack = attack_opens(envelope, a, attack, turntable::attack_bar(groove, kAttackOver, kOverSteps));
  const float top = crest_top(groove, groove.level);
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  for (std::size_t i = rise; i < attack; i += tenth)
    if (!(block_median(envelope.db, i, std::min(attack, i + tenth)) <= top))
      return std::min(onset, attack);
  return attack;
}

// A faint opening may lie wholly under the quiet threshold for longer than a turn: soft notes or
// a steady intro a few dB over the groove. `rise_in` measures the gap's noise over its last
// seconds, which are then the opening's own (a short gap is no whole block of them), and finds no
// rise, or one late in the opening; the warped search reaches back a turn at most. The opening is
// told by its attacks (attack_at over the groove's bar): going back from `onset`, an attack whose
// note stands over the groove's trough (the level and margin sinks_to_groove measures by) opens
// what follows where the sound from it on never sinks to the groove (a steady intro), or where the
// next attack, or the onset, comes within kNotesApart (soft notes dying into the groove between
// them). The window where the first such attack is struck; `onset` for none. A loud surface's
// crackle (a groove less than kQuietSurface under the music) stands as far over the groove as soft
// notes do: nothing is sought there.
constexpr double kNotesApart = turntable::kWarpDip;
constexpr float kQuietSurface = 20.0f;

std::size_t opening_before(const Envelope& envelope, std::size_t a, std::size_t onset,
                           const turntable::Noise& groove, bool sure_only) {
  const std::vector<float>& db = envelope.db;
  const double ws = envelope.window_secs;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, ws));
  const std::size_t apart = window_count(kNotesApart, ws);
  const float step = turntable::attack_bar(groove, kAttackOver, kOverSteps);
  const float trough = groove.level - turntable::swell(groove) + turntable::over_margin(groove.jitter);
  const bool warped = turntable::swell(groove) > 0.0f;
  auto strike = [&](std::size_t i) { return turntable::attack_at(envelope, groove, i); };
  // attack_over_swell reads three kStrike before a window; the onset's own step is no attack
  // before it.
  const std::size_t lo = a + 3 * k;
  std::size_t at = onset;
  struct Link {
    std::size_t at;
    bool sure;
  };
  std::vector<Link> chain;
  for (std::size_t i = std::min(onset, db.size() - std::min(db.size(), hold)); i > lo + 2 * k;) {
    --i;
    if (i + 2 * k > at || !(strike(i) >= step)) continue;
    // The attack's strongest window, which the medians see up to a window late.
    std::size_t top = i;
    while (top > lo && strike(top - 1) >= step) {
      --top;
      if (strike(top) > strike(i)) i = top;
    }
    // Nor do they see its first window where that alone steps up out of what sounded before.
    const std::size_t x = attack_opens(envelope, a, std::max(a, i - 1), step);
    const bool holds = block_median(db, x, x + hold) > trough;
    const bool steady = !sinks_to_groove(envelope, x, at, groove);
    const bool joined = at - x <= apart || steady;
    if (holds && joined) {
      // On a warp, the climb into a crest steps just over the bar now and then and runs on after
      // it: a note that steps so little and goes on rising is not sure.
      chain.push_back({x, !warped || surely_struck(envelope, groove, i - 1, strike(i), i)});
      at = x;
      i = x;
    } else if (!joined) {
      break;
    } else {
      i = top;
    }
  }
  // A lone attack that is not sure opens no track; notes struck one after another are a rhythm the
  // warp's climb, once a turn, does not keep. It still tells that the quiet it lies in is the
  // opening's (`sure_only` false), which keeps the sound in the track.
  if (chain.empty() || (sure_only && chain.size() == 1 && !chain.back().sure)) return onset;
  return chain.back().at;
}

// Whether the next track may open before `onset`, found in the gap [a, onset): a note struck in
// the gap before it that opening_before could not join to it. Soft notes a few dB over the groove,
// some struck in the warp's troughs, step up less far than the bar there, and one falling short
// breaks the chain back from the onset; the first note, struck on a crest, may fall short as well.
// So a note counts here where it stands over the groove's trough, and either clears the bar and
// is sure (as opening_before asks of a lone attack) or dies away after it and steps up, with and
// without the swell's credit, kDoubtUnder short of the bar: past the groove's own steps by
// kOverSteps less that, or past its jitter by kAttackOver less that on a flat groove.
// Two things pass for such a note that are none. A burst of crackle (dense on a loud surface)
// lifts a few windows' median as an attack does, but not the quietest quarter of the note's first
// tenth of a second: a note holds that over the trough. On a warp's crest the groove holds it
// there too, and such a step is the clicks' (faint_step_of_clicks, against kDoubtUnder short of
// the bar). And the fading tail of the track before moves as notes do: a note counts only once
// the sound in the gap has sunk to the groove's trough for a quarter of a second, the track before
// having died away.
constexpr float kDoubtUnder = 1.0f;

bool struck_before(const Envelope& envelope, std::size_t a, std::size_t onset,
                   const turntable::Noise& groove) {
  const std::vector<float>& db = envelope.db;
  const double ws = envelope.window_secs;
  const std::size_t k = std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
  const std::size_t hold = std::max(k, window_count(turntable::kStrikeHold, ws));
  const float bar = turntable::attack_bar(groove, kAttackOver, kOverSteps);
  const float doubt =
      std::fmax(turntable::kLeastOver, groove.steps ? *groove.steps + kOverSteps - kDoubtUnder
                                                    : groove.jitter + kAttackOver - kDoubtUnder);
  const float trough = groove.level - turntable::swell(groove) + turntable::over_margin(groove.jitter);
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  const std::size_t quarter = std::max<std::size_t>(1, window_count(0.25, ws));
  std::size_t died = a;
  while (died + quarter <= onset && !(block_median(db, died, died + quarter) <= trough)) ++died;
  // As in opening_before: attack_over_swell reads three kStrike before a window, and the onset's
  // own step is no attack before it.
  for (std::size_t i = std::max(a + 5 * k, died + quarter);
       i + 2 * k < onset && i + std::max(hold, tenth + 1) <= db.size(); ++i) {
    const float step = turntable::attack_at(envelope, groove, i);
    if (!(step >= doubt) || !(block_median(db, i, i + hold) > trough) ||
        !(lower_quartile(db, i + 1, i + 1 + tenth) > trough))
      continue;
    // A burst of clicks on a crest holds the quarter over the trough as well.
    if (faint_step_of_clicks(envelope, groove, i - 1, step, doubt)) continue;
    const bool dies = turntable::dies_after(envelope, i);
    if (step >= bar && (step >= bar + turntable::kSureStep || dies)) return true;
    if (dies && turntable::attack_at(envelope, by_jitter(groove), i) >= doubt) return true;
  }
  return false;
}

// Whether the next track may open before `onset`, found in the gap [a, onset): the gap sinks to
// the groove's trough (the level and margin sinks_to_groove measures by) and so holds this groove,
// which sinks there once every swell of the slowest warp (kSlowestWarp), where the quiet over such
// a swell just before the onset never does. That quiet is sound standing over the groove, a faint
// opening under the quiet threshold as likely as not the next track's: a cut at the onset would
// leave it in the track before, and needs review. (A gap that never sinks so lies over another,
// quieter noise the side's groove was measured on: a motor's, another pressing's.)
bool over_groove_before(const Envelope& envelope, std::size_t a, std::size_t onset,
                        const turntable::Noise& groove) {
  const std::size_t turn = window_count(1.0 / turntable::kSlowestWarp, envelope.window_secs);
  return onset > a + turn && onset <= envelope.db.size() &&
         sinks_to_groove(envelope, a, onset, groove) &&
         !sinks_to_groove(envelope, onset - turn, onset, groove);
}

// Where the next track starts in the gap [a, b) whose sound steps in at its found end b (rise_in):
// the gap ends where the level crosses the quiet threshold, and the music's first windows may lie
// under it. A soft attack's first window does; and over a quiet groove under loud music all the
// music's climb may, as the threshold then stands high: the groove's windows flutter under the
// lowest level that counts for the floor, which is left in the music. Going back from b, each
// window standing kStepOver over the gap's last quarter second (its median) is the music's, further
// over the groove than the groove's own windows flutter.
constexpr float kStepOver = 5.0f;

std::size_t step_start(const Envelope& envelope, std::size_t a, std::size_t b) {
  const std::vector<float>& db = envelope.db;
  const std::size_t quarter = std::max<std::size_t>(1, window_count(0.25, envelope.window_secs));
  if (b > db.size() || b < a + quarter) return b;
  const float level = block_median(db, b - quarter, b);
  std::size_t t = b;
  while (t > b - quarter && db[t - 1] >= level + kStepOver) --t;
  return t;
}

// Whether the onset found in the gap [a, b) may be the groove's own swell rather than the next
// track: the music steps in after it (a window and the tenth of a second from it at the music's
// `fade` level, up to a turn past the gap's end) more than kBlurred later, and nothing from the
// onset to that step stands further than kLeastOver over the loudest quarter second the gap
// reached before the onset. On a warped record whose swell went unmeasured (its crests and
// troughs lie further apart than a measure of the groove allows, or its gaps are too short for
// one) the crest before the step rises out of the trough as a faint opening would, and which it is
// cannot be told: the cut keeps the stretch and is flagged. A cut within kBlurred before its
// track's music lies at it; the music opens somewhere in the step's window, so an onset a whole
// kBlurred of windows before that window may lie further.
// A warp swelling about as slowly as kSlowestWarp or slower swells for longer than a gap between
// tracks: its crest may rise over the quiet threshold before the music and end the gap there (the
// onset at the gap's end), the step lying up to a whole swell of that warp past it (the crest and
// the trough after it, which may outlast a turn of the record); and a gap that held no
// whole turn of the slowest warp before the onset has shown no crest to measure this one against.
// (An onset found at a burst of crackle stands in the rise as well: crackle_burst_at.)
constexpr double kBlurred = 0.25;

bool crest_before_step(const Envelope& envelope, std::size_t a, std::size_t b, std::size_t onset,
                       float fade) {
  const std::vector<float>& db = envelope.db;
  const double ws = envelope.window_secs;
  const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
  const std::size_t quarter = std::max<std::size_t>(1, window_count(0.25, ws));
  if (onset > b || onset < a + quarter) return false;
  const std::size_t beyond = b + window_count(1.0 / turntable::kSlowestWarp, ws);
  std::size_t step = onset;
  while (step <= beyond && step + tenth <= db.size() &&
         !(db[step] >= fade && block_median(db, step, step + tenth) >= fade))
    ++step;
  if (step > beyond || step + tenth > db.size() || step - onset < window_count(kBlurred, ws))
    return false;
  if (onset - a < window_count(1.0 / turntable::kSlowestWarp, ws)) return true;
  auto loudest = [&](std::size_t from, std::size_t to) {
    float top = -std::numeric_limits<float>::infinity();
    for (std::size_t i = from; i + quarter <= to; i += tenth)
      top = std::fmax(top, block_median(db, i, i + quarter));
    return top;
  };
  return loudest(onset, step) <= loudest(a, onset) + turntable::kLeastOver;
}

}  // namespace

std::uint64_t windows_in(double secs, double window_secs) {
  return base::sat_u64(round_half_away(secs / window_secs));
}

double cut_position(const Gap& gap, double lead) {
  return std::fmax(gap.start, gap.onset.value_or(gap.end) - lead);
}

Levels levels(const Envelope& envelope) {
  // Only two order statistics are needed, so they are selected rather than sorted for, on keys
  // that order as plain integers.
  std::vector<std::int32_t> keys(envelope.db.size());
  std::transform(envelope.db.begin(), envelope.db.end(), keys.begin(), total_key);
  auto select = [](std::vector<std::int32_t>::iterator begin, std::vector<std::int32_t>::iterator end,
                   double q) {
    auto at = begin + static_cast<std::ptrdiff_t>(quantile_index(static_cast<std::size_t>(end - begin), q));
    std::nth_element(begin, at, end);
    return from_total_key(*at);
  };
  float typical = kSilence;
  if (!keys.empty()) {
    const Windows music = between_quiet_ends(envelope);
    typical = select(keys.begin() + static_cast<std::ptrdiff_t>(music.start),
                     keys.begin() + static_cast<std::ptrdiff_t>(music.end), 0.5);
  }
  return levels_from(envelope, typical,
                     [&] { return keys.empty() ? kSilence : select(keys.begin(), keys.end(), 0.02); });
}

Levels levels_with(const Envelope& envelope, const std::vector<float>& sorted, float typical) {
  return levels_from(envelope, typical, [&] { return quantile_or(sorted, 0.02, kSilence); });
}

Levels levels_while_recording(const Envelope& envelope) {
  const std::vector<float>& db = envelope.db;
  std::vector<float> sorted = sorted_copy(db);
  if (db.empty()) return levels_with(envelope, sorted, kSilence);

  const std::size_t b = second_of(envelope);
  std::optional<float> quietest;
  for (std::size_t start = 0; start < db.size(); start += std::min(b, db.size() - start)) {
    float m = block_median(db, start, start + std::min(b, db.size() - start));
    if (!quietest || total_less(m, *quietest)) quietest = m;
  }

  const float loud_from = *quietest + 10.0f;
  std::vector<float> loud;
  for (float l : sorted) {
    if (l >= loud_from) loud.push_back(l);
  }
  const std::size_t two_secs = b > SIZE_MAX / 2 ? SIZE_MAX : 2 * b;
  float typical = loud.size() < two_secs ? sorted[sorted.size() / 2] : loud[loud.size() / 2];
  return levels_with(envelope, sorted, typical);
}

std::vector<bool> quiet_mask(const Envelope& envelope, const Levels& levels) {
  const std::vector<float>& db = envelope.db;
  std::vector<bool> quiet(db.size());
  for (std::size_t i = 0; i < db.size(); ++i) quiet[i] = db[i] < levels.threshold;

  // A click or a crackle in a silence must not split it; the runs are taken before any is filled
  // so that filled blips never join into longer ones.
  const std::size_t blip = window_count(0.03, envelope.window_secs);
  for (const Run& r : runs(quiet)) {
    if (!r.value && r.start != 0 && r.end != db.size() && r.end - r.start <= blip) {
      for (std::size_t i = r.start; i < r.end; ++i) quiet[i] = true;
    }
  }
  return quiet;
}

std::vector<Run> runs(const std::vector<bool>& flags) {
  std::vector<Run> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= flags.size(); ++i) {
    if (i == flags.size() || flags[i] != flags[start]) {
      out.push_back(Run{flags[start], start, i});
      start = i;
    }
  }
  return out;
}

std::size_t rise_in(const Envelope& envelope, std::size_t a, std::size_t b, float quietest,
                    float mark, std::size_t not_before) {
  const std::vector<float>& db = envelope.db;
  b = std::min(b, db.size());
  if (a >= b) return b;
  not_before = std::clamp(not_before, a, b);
  const double ws = envelope.window_secs;
  const std::size_t block = std::max<std::size_t>(1, window_count(kNoiseBlock, ws));
  const std::size_t reach = std::max<std::size_t>(1, window_count(kReach, ws));

  // The stretch's own noise: a fade into it or a rise out of it lies above its quietest part, and
  // a median ignores the crackle inside a block.
  // Blocks are counted back from b, where the noise that matters lies; a shorter rest at the
  // front is a block only when there is no other.
  struct Block {
    std::size_t start, end;
    float median;
  };
  std::vector<Block> blocks;
  for (std::size_t end = b; end > a && (end == b || end - a >= block); end -= std::min(end - a, block)) {
    const std::size_t start = end - std::min(end - a, block);
    blocks.push_back(Block{start, end, block_median(db, start, end)});
  }
  std::optional<float> noise, any;
  const Block* quietest_block = nullptr;
  for (const Block& k : blocks) {
    if (!any || total_less(k.median, *any)) any = k.median;
    if (k.median >= quietest && (!noise || total_less(k.median, *noise))) {
      noise = k.median;
      quietest_block = &k;
    }
  }
  if (!noise) noise = any;
  // Every block about as quiet as the quietest, taken together, measures the noise more surely
  // than the quietest alone, which is the low end of their flutter.
  std::vector<float> pooled;
  for (const Block& k : blocks) {
    if (k.median >= quietest && k.median <= *noise + kPooled)
      pooled.insert(pooled.end(), db.begin() + static_cast<std::ptrdiff_t>(k.start),
                    db.begin() + static_cast<std::ptrdiff_t>(k.end));
  }
  if (!pooled.empty()) noise = median_or(std::move(pooled), *noise);

  // A running median over reach windows either side rides through clicks and the flutter of the
  // noise and of the sound, so it crosses the mark about once.
  const std::size_t n = db.size();
  std::vector<float> around;
  // Bounded after a thump, the running median reaches no further ahead of a window than behind
  // it (a tenth at least): in a lead-in shorter than its reach it would else stand on the sound
  // ahead and rise before the sound does.
  const bool centred = not_before > a;
  const std::size_t least = std::max<std::size_t>(1, window_count(0.1, ws));
  auto level_at = [&](std::size_t i, std::size_t bound) {
    const std::size_t back = std::min(i - bound, reach);
    const std::size_t from = i - back;
    std::size_t to = n - i <= reach ? n : i + reach + 1;
    if (centred && bound == not_before) to = std::min(to, i + std::max(back, least) + 1);
    around.assign(db.begin() + static_cast<std::ptrdiff_t>(from),
                  db.begin() + static_cast<std::ptrdiff_t>(to));
    return median_or(std::move(around), kSilence);
  };
  // The noise's own running median climbs a little over its level, or more on a warped record
  // whose level swells and ebbs over a turn: the sound has risen out of the noise only above the
  // highest that climb reaches (over the quietest block and the second before it, where no sound
  // of the stretch's end reaches).
  float climb = 0;
  if (quietest_block != nullptr && quietest_block->end - quietest_block->start > reach) {
    // The running median moves slowly: every tenth of its reach is looked at.
    // Nor does it reach back over a thump before not_before.
    const std::size_t bound = quietest_block->start >= not_before ? not_before : a;
    const std::size_t to = quietest_block->end - reach, step = std::max<std::size_t>(1, reach / 10);
    for (std::size_t i = std::max(bound, quietest_block->start - std::min(quietest_block->start, block));
         i < to; i += step)
      climb = std::fmax(climb, level_at(i, bound) - *noise);
  }
  const float out_of_noise = *noise + std::fmax(mark, climb + kClimbMargin);
  // A sound that starts with a step leaves the level just before b at the noise (the window
  // before b may hold the step's first samples); crackle or a slow rise would fool the long
  // running median there.
  const std::size_t just = std::max<std::size_t>(1, window_count(0.1, ws));
  // The rise itself is sought from not_before on: the running median reaches no further back.
  const std::size_t lo = not_before;
  if (b - lo > 1) {
    const std::size_t to = b - 1, from = to - std::min(to - lo, just);
    if (from < to && block_median(db, from, to) <= *noise + kStepAbove) return b;
  }
  std::size_t t = b;
  float lowest = 0;
  std::size_t lowest_at = b;
  while (t > lo) {
    const float level = level_at(t - 1, lo);
    if (!(level > out_of_noise)) break;
    if (lowest_at == b || level < lowest) {
      lowest = level;
      lowest_at = t - 1;
    } else if (level >= lowest + kValley) {
      // Going back, the level climbs again: the end of the sound before the stretch. The rise
      // starts at the valley between the two.
      return lowest_at;
    }
    --t;
  }
  if (t == lo) return t;

  // Walking back, the running median first dips to the mark a little after the sound has
  // crossed it, as its flutter has it; counting the windows above the mark since the noise's
  // lowest point in the second before puts the crossing where the sound itself crossed.
  const std::size_t from = t - std::min(t - lo, window_count(1.0, ws));
  std::size_t quietest_at = t;
  float quietest_level = 0;
  std::vector<float> before;
  for (std::size_t i = from; i < t; ++i) {
    before.push_back(level_at(i, lo));
    if (quietest_at == t || before.back() < quietest_level) {
      quietest_level = before.back();
      quietest_at = i;
    }
  }
  for (std::size_t i = quietest_at; i < t; ++i)
    if (before[i - from] > out_of_noise) --t;
  return t;
}

std::size_t fall_in(const Envelope& envelope, std::size_t a, std::size_t b, float quietest,
                    float mark) {
  const std::vector<float>& db = envelope.db;
  b = std::min(b, db.size());
  if (a >= b) return a;
  // The same question as for a rise, asked of the recording played backwards.
  const std::size_t reach = window_count(kReach, envelope.window_secs) + 1;
  const std::size_t from = a - std::min(a, reach);
  Envelope mirrored;
  mirrored.window_secs = envelope.window_secs;
  mirrored.duration_secs = static_cast<double>(b - from) * envelope.window_secs;
  mirrored.db.assign(db.rbegin() + static_cast<std::ptrdiff_t>(db.size() - b),
                     db.rbegin() + static_cast<std::ptrdiff_t>(db.size() - from));
  return b - rise_in(mirrored, 0, b - a, quietest, mark);
}

std::vector<Gap> find_gaps_in(const Envelope& envelope, const Levels& levels,
                              const std::vector<bool>& quiet_flags) {
  const std::vector<float>& db = envelope.db;
  const std::size_t n = db.size();
  std::vector<bool> quiet = quiet_flags;
  quiet.resize(n, false);

  const double ws = envelope.window_secs;
  const std::size_t min_len = window_count(0.5, ws);
  const std::size_t merge = window_count(1.0, ws);
  const std::size_t look = window_count(2.0, ws);
  const std::size_t hold = window_count(0.2, ws);
  const float fade = levels.typical - 12.0f;
  auto ahead = [&](std::size_t i) { return i >= n || n - i <= look ? n : i + look; };

  struct Span {
    std::size_t start;
    std::size_t end;
  };

  // A note that stands well above the gap's noise and dies away into it ends the gap: the quiet
  // after a plucked note opening a track is the track's, not the gap's. A click is too short to
  // count, and a burst that stops as it started is a sound inside the gap.
  const std::size_t note_len = window_count(kNoteSecs, ws);
  auto note_between = [&](const Span& gap, std::size_t to) {
    if (to - gap.end < note_len) return false;
    // The noise just before the sound: a long gap is measured in bounded time.
    std::vector<float> inside;
    for (std::size_t i = std::max(gap.start, gap.end - std::min(gap.end, look)); i < gap.end; ++i)
      if (quiet[i]) inside.push_back(db[i]);
    const float noise = median_or(std::move(inside), levels.floor);
    const float peak = *std::max_element(db.begin() + static_cast<std::ptrdiff_t>(gap.end),
                                         db.begin() + static_cast<std::ptrdiff_t>(to), ascending);
    const std::size_t last = std::max<std::size_t>(1, (to - gap.end) / 4);
    const float dying = block_median(db, to - last, to);
    return peak >= noise + kNoteAbove && dying <= peak - kDiesAway;
  };

  // Under a loud hiss a warped groove's crest rises over the quiet threshold and ends a gap early,
  // and the next track would open with the crest. Sound after a gap that stands no higher than the
  // swell's top for less than a turn, then sinks back under the threshold or steps up to the
  // music's level at once, is the gap's own groove.
  auto over_crests = [&](const std::vector<Span>& found, const turntable::Noise& groove) {
    // The crests' own height with the least margin, not the jitter's: a fast warp flutters from
    // tenth to tenth, and its jitter would lift the top over a faint opening's crests.
    const float top = groove.level + 2 * turntable::swell(groove) + turntable::kLeastOver;
    const std::size_t turn = window_count(turntable::kWarpDip, ws);
    const std::size_t tenth = std::max<std::size_t>(1, window_count(0.1, ws));
    const float step = turntable::over_margin(groove.jitter);
    const std::size_t strike = 2 * std::max<std::size_t>(1, window_count(turntable::kStrike, ws));
    auto past_crest = [&](std::size_t from) {
      for (std::size_t j = from; j < n && j - from < turn; ++j) {
        if (quiet[j]) {
          while (j < n && quiet[j]) ++j;
          return j;
        }
        const float level = block_median(db, j, std::min(n, j + tenth));
        if (!(level <= top)) {
          if (!(level >= fade)) return from;
          // The music's first window: the tenth's median stands on it a little before it (a
          // crackle in the crest may reach the music's level), and a soft attack may open a window
          // or two under the music's level but over the crest.
          std::size_t k = j;
          while (k < n && !(db[k] >= fade)) ++k;
          while (k > from && db[k - 1] > block_median(db, k - 1 - std::min(k - 1, tenth), k - 1) + step)
            --k;
          return k;
        }
      }
      return from;
    };
    std::vector<Span> joined;
    for (Span s : found) {
      if (!joined.empty() && joined.back().end >= s.start)
        joined.back().end = std::max(joined.back().end, s.end);
      else
        joined.push_back(s);
      for (std::size_t j = past_crest(joined.back().end); j != joined.back().end; j = past_crest(j)) {
        // A faint opening swelling with the warp under the crests' top is struck, where a crest
        // rises smoothly: a gap reaches no further than an attack found from a turn before its
        // end (the step into the music that may end the crest is no attack inside it).
        const std::size_t end = joined.back().end;
        const std::size_t from = std::max(joined.back().start, end - std::min(end, turn));
        if (const std::size_t attack = attack_in(envelope, from, j, groove); attack + strike < j) {
          joined.back().end = std::max(end, attack);
          break;
        }
        joined.back().end = j;
      }
    }
    return joined;
  };

  // A warped record's swell dips a faint opening under the quiet threshold once a turn, and each
  // dip seems a gap of its own; the last one, before the track's body steps in, stands as deep
  // under the music as the gap between the tracks and may win over it. A quiet stretch that never
  // sinks to the groove's trough, reached from a gap that does over sound that never comes to the
  // music's level, is the next track's faint opening and no gap. A short gap between two tracks
  // may lie on a crest of the groove and never sink either, but the track before ends in music.
  auto apart_from_openings = [&](const std::vector<Span>& found, const turntable::Noise& groove) {
    std::vector<Span> kept;
    bool after_groove = false;
    for (const Span& s : found) {
      // The swell lifts the opening's crests as far over its level as it lifts the music's.
      const bool faint_between =
          after_groove &&
          !(block_median(db, kept.back().end, s.start) >= fade + turntable::swell(groove));
      const bool sinks = sinks_to_groove(envelope, s.start, s.end, groove);
      if (!sinks && faint_between) continue;
      kept.push_back(s);
      after_groove = sinks;
    }
    return kept;
  };

  std::vector<Span> candidates;
  for (const Run& r : runs(quiet)) {
    if (!r.value || r.end - r.start < min_len) continue;
    if (!candidates.empty() && r.start - candidates.back().end < merge &&
        !note_between(candidates.back(), r.start)) {
      candidates.back().end = r.end;
    } else {
      candidates.push_back({r.start, r.end});
    }
  }

  // Music that swells in slowly leaves quiet patches after the silence proper; the gap reaches on
  // to the last sustained one before the level comes near the typical level.
  std::vector<Span> spans;
  for (Span c : candidates) {
    if (!spans.empty() && spans.back().end >= c.start) {
      spans.back().end = std::max(spans.back().end, c.end);
      continue;
    }
    const std::size_t limit = ahead(c.end);
    std::size_t k = c.end;
    while (k < limit && !(db[k] >= fade)) ++k;
    if (k < limit) {
      std::vector<bool> patch(quiet.begin() + static_cast<std::ptrdiff_t>(c.end),
                              quiet.begin() + static_cast<std::ptrdiff_t>(k));
      std::vector<Run> patch_runs = runs(patch);
      for (auto r = patch_runs.rbegin(); r != patch_runs.rend(); ++r) {
        if (r->value && r->end - r->start >= hold) {
          c.end = c.end + r->end;
          break;
        }
      }
    }
    spans.push_back(c);
  }

  std::optional<turntable::Noise> groove = side_groove(envelope, levels, spans, quiet);
  // A deep warp on a quiet pressing swings its groove's quarter seconds further than a stretch of
  // the groove may move, and a gap reaching on into the next track's quiet patches may then leave
  // only music to measure: a "groove" that lies less than kGrooveUnderMusic under the music is the
  // music's own, and neither its swell nor its level tells anything of the gaps.
  if (groove && !(groove->level <= levels.typical - kGrooveUnderMusic)) groove.reset();
  const std::optional<turntable::Noise> warp = swelling_groove(groove);
  if (warp) spans = over_crests(apart_from_openings(spans, *warp), *warp);
  if (groove && !(groove->level < levels.typical - kQuietSurface)) groove.reset();
  // The groove a faint opening's attacks step out of: a warped one's own steps over its swell
  // bound the bar (warped_onset), a flat one's jitter sets it.
  std::optional<turntable::Noise> by;
  if (groove) by = warp ? *warp : by_jitter(*groove);
  std::vector<std::size_t> onsets;
  std::vector<bool> doubtful;
  for (const Span& s : spans) {
    std::size_t onset = rise_in(envelope, s.start, s.end);
    if (onset == s.end) onset = step_start(envelope, s.start, s.end);
    // Where the sound rose, past a measured swell's crest: an onset found there and at no attack
    // may be the groove's own crest (crest_before_step).
    const std::size_t risen =
        warp && onset < s.end ? past_swell(envelope, s.start, s.end, onset, *warp) : onset;
    if (warp) onset = warped_onset(envelope, s.start, s.end, onset, *warp);
    const std::size_t struck_at = onset;  // the warped search's attack, or its rise
    if (by) onset = opening_before(envelope, s.start, onset, *by, true);
    onsets.push_back(onset);
    const bool struck = by && struck_before(envelope, s.start, onset, *by);
    const bool lifted = by && over_groove_before(envelope, s.start, onset, *by);
    // A burst of crackle taken for an attack tells no more than the rise it stands in. Nor does an
    // attack over a fast swell (its step measured over the turns before, where neither a burst of
    // clicks nor the flutter on a crest is told from a note) after which the gap sinks back to
    // the groove's trough before the music steps in: a crest that rose and fell as notes do.
    const bool crest_struck = warp && warp->turn && onset == struck_at && onset < s.end &&
                              sinks_to_groove(envelope, onset, s.end, *warp);
    const bool at_rise =
        onset == risen || (by && crackle_burst_at(envelope, *by, onset)) || crest_struck;
    doubtful.push_back(struck || lifted ||
                       (at_rise && crest_before_step(envelope, s.start, s.end, onset, fade)));
  }
  if (by) {
    // Soft notes opening a track may reach over the quiet threshold now and then, and the quiet
    // between them, in a warp's dip, sink as deep as the gap before the track: the track has
    // opened in the gap before (its onset lies inside it), the sound since is fainter than the
    // music, and the notes' attacks run on through this quiet from its start (opening_before,
    // reaching back to within kNotesApart of it). Such quiet is the opening's and no gap. Quiet
    // sinking under the groove's trough as far as the stylus off the record lies is a flip's or a
    // lift's, however briefly the needle drop after it sounds: no opening's.
    const float faint = fade + (warp ? turntable::swell(*warp) : 0.0f);
    const std::size_t apart = window_count(kNotesApart, ws);
    const std::size_t quarter = std::max<std::size_t>(1, window_count(0.25, ws));
    const float off_record = by->level - turntable::swell(*by) - turntable::kOffRecord;
    auto off = [&](const Span& s) {
      for (std::size_t i = s.start; i + quarter <= s.end; ++i)
        if (block_median(db, i, i + quarter) <= off_record) return true;
      return false;
    };
    std::vector<Span> kept;
    std::vector<std::size_t> kept_onsets;
    std::vector<bool> kept_doubtful;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const Span& s = spans[i];
      if (!kept.empty() && kept_onsets.back() < kept.back().end && onsets[i] > s.start &&
          !(block_median(db, kept.back().end, s.start) >= faint) && !off(s)) {
        const std::size_t reach = opening_before(envelope, s.start, onsets[i], *by, false);
        if (reach < s.end &&
            (reach - s.start <= apart || !sinks_to_groove(envelope, s.start, reach, *by)))
          continue;
      }
      kept.push_back(s);
      kept_onsets.push_back(onsets[i]);
      kept_doubtful.push_back(doubtful[i]);
    }
    spans = std::move(kept);
    onsets = std::move(kept_onsets);
    doubtful = std::move(kept_doubtful);
  }
  std::vector<Gap> out;
  out.reserve(spans.size());
  for (std::size_t k = 0; k < spans.size(); ++k) {
    const Span& s = spans[k];
    std::vector<float> around;
    for (std::size_t i = s.start - std::min(s.start, look); i < s.start; ++i) {
      if (!quiet[i]) around.push_back(db[i]);
    }
    for (std::size_t i = s.end; i < ahead(s.end); ++i) {
      if (!quiet[i]) around.push_back(db[i]);
    }
    std::vector<float> inside;
    for (std::size_t i = s.start; i < s.end; ++i) {
      if (quiet[i]) inside.push_back(db[i]);
    }
    float depth = median_or(std::move(around), levels.typical) -
                  median_or(std::move(inside), levels.floor);
    Gap g;
    g.start = std::fmin(static_cast<double>(s.start) * ws, envelope.duration_secs);
    g.end = std::fmin(static_cast<double>(s.end) * ws, envelope.duration_secs);
    g.depth = depth > 0.0f ? depth : 0.0f;
    const std::size_t onset = onsets[k];
    if (onset < s.end) g.onset = std::fmin(static_cast<double>(onset) * ws, envelope.duration_secs);
    g.onset_doubtful = doubtful[k];
    out.push_back(g);
  }
  return out;
}

}  // namespace core::audio::gaps
