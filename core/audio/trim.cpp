#include "core/audio/trim.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

#include "core/audio/trim_rules.h"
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

Span span_of(const Envelope& env, std::size_t a, std::size_t b) {
  const double w = env.window_secs;
  // fmin leaves the times uncapped when the duration is not a number.
  return Span{std::fmin(static_cast<double>(a) * w, env.duration_secs),
              std::fmin(static_cast<double>(b) * w, env.duration_secs)};
}

using namespace rules;

// The side's noise measured flat leaves out every stretch with a quarter second under the
// quietest own noise: a light warp's dips reach just under it all through the lead-in and the
// gaps, and the quietest stretch left may be a faint opening's own, moving as that opening does;
// nor does it leave out a stretch holding a run-out's swish once a turn. The swelling groove's
// measure (`swelling`) lets such brief shallow dips pass and leaves out what rises into the
// music, a thump or a swish: where it tells no swell and moves less by kMovesMore than the flat
// one (`flat`), it is the groove the music's edges stand over, measured flat there.
std::optional<Noise> steadier_groove(std::optional<Noise> flat, std::optional<Noise> swelling) {
  if (!flat || !swelling || swell(*swelling) > 0 ||
      !(swelling->movement + kMovesMore < flat->movement))
    return flat;
  return Noise{swelling->level, swelling->movement, swelling->movement, swelling->tenths,
               swelling->crest, std::nullopt, std::nullopt};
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
  // groove noise just before its music. Quiet standing within kGrooveIsMusic of the music's
  // typical level is no groove but a pause in the music itself (its phrase ebbing into a warp's
  // trough): the runs before it are the music's opening, not the turntable's.
  std::size_t music = 0;
  while (music < runs.size() && !long_run(runs[music])) ++music;
  if (music < runs.size() && music > 0) {
    if (const auto groove = quiet_before(envelope, runs[music - 1].end, runs[music].start);
        groove && *groove < levels.typical - kGrooveIsMusic) {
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
  const std::optional<Noise> swelling = quietest_noise(envelope, lo, hi, quietest, true);
  const std::optional<Noise> noise =
      steadier_groove(quietest_noise(envelope, lo, hi, quietest), swelling);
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
  // Where the arm lifts off after `from`, its own sounds' seconds before that (or short of the
  // recording's end, where it never does); asked only where the end's groove is known.
  auto lift_past = [&](std::size_t from) {
    return sub_sat(groove_stops(envelope, *end_groove, from, n), windows(kLiftSecs, w));
  };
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
        // run-out's crests, it is in doubt until a swish once a turn is told (below). On a slowly
        // warped record it may be one of the run-out's own crests, which come back until the arm
        // lifts off.
        end_doubtful = end_doubtful || x->apart || swish_lifted(*run_out, swells, e, x->reach) ||
                       run_out_swallowed(envelope, *end_groove, swells, e, x->reach,
                                         std::min(quiet_to, n)) ||
                       (swells > 0 && swell_crest_beside(envelope, levels, *swelling, e, *x,
                                                         std::min(quiet_to, lift_past(e))));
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
      if (held) {
        // The swish not told from the pulses, what holds a whole second over the side's groove is
        // theirs: a swish lasts a fifth of a turn and never does. Where the last such second
        // reaches back over the end as it stood, it is the music's own last second: no pulse is
        // shown past that end, and what was found past it over the side's groove stands there a
        // fraction of a turn at a time, as the swish's bursts do. The end, carried on through the
        // music's fall, is then in no doubt for them; else the pulses may sound on under the swish.
        const std::size_t pulses = last_second_at(e, side_noise->level + over_margin(*side_noise));
        const bool own_last = pulses > *held && pulses < add_sat(*held, second) &&
                              run_out_reach <= *held;
        e = pulses > *held ? after_fall(envelope, side_noise->level, pulses, std::min(quiet_to, n))
                           : *held;
        // What the run-out's own measure found past the end stays.
        e = std::max(e, run_out_reach);
        end_doubtful = end_doubtful || !own_last;
      }
      end_doubtful = end_doubtful || static_cast<double>(e - shown) * w > kUnshownSecs;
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
      // down towards it (faded_to_crest: the fade's own last crest) and the crest does not hold
      // its height a turn before and a turn or two after it, as a swish's bursts do
      // (crest_held_each_turn: a fade stood louder a turn before). Within a turn of that run it
      // keeps no more than the run-out's first turn, which the music's last note rings into.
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
                                     lift_past(e));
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
              (!faded_to_crest(envelope, levels, last_run_end, crest_from,
                               *crest + 1 - windows(0.1, w)) ||
               crest_held_each_turn(envelope, crest_from, *crest + 1 - windows(0.1, w), n));
          end_doubtful = end_doubtful || run_out_crests || swish_crest;
          if (crest)
            e = std::max(*crest, gaps::fall_in(envelope, *crest, quiet_to, end_quietest,
                                               gaps::kSpanEndMark));
        }
        const std::size_t settled = std::min(tail, add_sat(e, windows(1, w)));
        const std::size_t measured = std::min(tail, add_sat(settled, windows(kTurnMeasure, w)));
        const auto turn = warp_turn(envelope, settled, measured);
        // Where the end stands with the fade's sounds told short of the first swish they bridge.
        std::size_t short_of_swish = e;
        if (turn) {
          const std::size_t slack = run_out_crests ? windows(kTurnJitterSecs, w) : 0;
          std::optional<std::size_t> unbridged;
          auto x = over_later_turns(envelope, e, tail, *turn, slack, &unbridged);
          // The turn first measured, with the swish, tells the fade's last sounds too, and what
          // either tells stays: the swish stands at the same point of each record's turn, and a
          // warp's turn measured with the swish taken away may be a little off (a warp at about
          // the record's turn) or too short for a slow fade to fall kOverTurns in a turn or two.
          if (turn->first > 0)
            if (const auto y =
                    over_later_turns(envelope, e, tail, WarpTurn{.turn = turn->first}, slack)) {
              x = std::max(x.value_or(0), *y);
              unbridged = std::max(unbridged.value_or(0), *y);
            }
          if (unbridged) short_of_swish = std::max(e, std::min(*unbridged, swish_from));
          if (x) {
            // Sound standing over the run-out's later turns on past what was told as the swish's
            // first burst, for longer than a swish lasts, is no swish's: the fade's last crest
            // rose as high as the swish there and the fade sounds on. It is kept, in doubt.
            const bool on_past_swish =
                *x > add_sat(swish_from, windows(kSwishShare * kSlowestTurn, w));
            e = std::max(e, on_past_swish ? *x : std::min(*x, swish_from));
            end_doubtful = end_doubtful || on_past_swish;
          }
        }
        // Where the end is measured short of the fade's last seconds (a slow swell, a swish once a
        // turn), they still lift the turn after it over the run-out's later turns: the end is in
        // doubt. The run-out is measured up to the arm lifting off, past any sound left out as the
        // turntable's (a fade's last crest, lifted by the swell, may have been). What the fade's
        // sounds reach past a swish they bridge leaves that doubt as it stood short of the swish:
        // under the swish the fade is not heard, and may have sounded on.
        const std::size_t lifts = lift_past(short_of_swish);
        end_doubtful =
            end_doubtful || (!swish_at && louder_past_end(envelope, *end_groove, short_of_swish,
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
    e = step_down_after(envelope, *end_groove, e, std::min(tail, lift_past(e)));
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
      // A needle drop too soft to be a thump may be what it opens with: that stays, in doubt. So
      // does an opening kept back to the recording's first moments, where the needle lands.
      const bool drop = warped_drop_at(envelope, levels, *warped, flutter, lo, x->start, s, 0.25);
      s = x->start;
      start_doubtful = start_doubtful || x->doubtful || drop ||
                       s < add_sat(lo, windows(kNeedleLands, w));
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
