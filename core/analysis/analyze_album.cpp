// Album analysis: which recording and stretch holds each side, the plan of every side, the
// reports built from it and the warnings shown before the review.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/analysis/analyze.h"
#include "core/base/number.h"
#include "core/split/mapping.h"

namespace core::analyze {

namespace {

// A side's stretch of a recording and, when trimming, the music found in it: measured once, as
// the assignment of files to sides needs it too.
struct SideSource {
  double start = 0.0;
  double end = 0.0;
  std::size_t file = 0;
  std::optional<audio::trim::Music> music;
};

// A last track kept this much longer than listed (seconds, or share of the listing, whichever is
// more) has a listing too short or an end in doubt.
constexpr double kListedShortSecs = 5.0;
constexpr double kListedShortShare = 0.1;
// The groove after a side's end is sought over this long, and lies at most this far under the
// side's noise floor (further down the stylus has left the record); sound this far over it is
// not more of it.
constexpr double kGrooveAfterSecs = 1.5;
constexpr float kOffRecordDb = 6.0f;
constexpr float kOverGrooveAfterDb = 6.0f;
// Listed music whose last kFadeLastSecs (a fade's last few dB) stand less than kFadeOverSplitDb
// over the quiet sound split off after it fades into that sound (music that stops stands 20 dB
// and more over it).
constexpr double kFadeLastSecs = 3.0;
constexpr float kFadeOverSplitDb = 12.0f;

double round_ms(double secs) { return base::round_half_away(secs * 1000.0) / 1000.0; }

// Where the last second at `level` or over inside [a, b] ends, sought back from b a tenth of a
// second at a time; nothing when none lies there.
std::optional<double> level_until(const Analyzed& an, double a, double b, float level) {
  for (double t = b; t - 1.0 >= a; t -= 0.1) {
    const auto m = median_level(an.envelope, t - 1.0, t);
    if (m && *m >= level) return t;
  }
  return std::nullopt;
}

// The listed length of a side's last track, when the release gives one.
std::optional<double> last_track_secs(const release::Release& release, const layout::Side& side) {
  if (side.tracks.empty()) return std::nullopt;
  return track_secs(release, side.tracks.back().track);
}

// A frame position in seconds, rounded to the millisecond.
double frame_secs(std::uint64_t frame, std::uint32_t sample_rate) {
  if (sample_rate == 0) return 0.0;
  return round_ms(static_cast<double>(frame) / static_cast<double>(sample_rate));
}

struct Boundary {
  double at = 0.0;
  double confidence = 1.0;
  bool flagged = false;
};

// Sound after the listed music this far under the side's typical level is more likely run-out
// groove than a hidden track.
constexpr float kQuietUnderTypicalDb = 10.0f;

// Whether the sound over `span` is quiet enough to be run-out groove rather than a track.
bool quiet_sound(const Analyzed& a, const audio::trim::Span& span) {
  const std::optional<float> median = median_level(a.envelope, span.start, span.end);
  return !median || *median < a.levels.typical - kQuietUnderTypicalDb;
}

// Whether the listed music of `plan` fades into the quiet sound split off after it as a hidden
// track.
bool fades_into_split(const Analyzed& a, const split::cuts::SidePlan& plan) {
  if (!plan.hidden || !quiet_sound(a, *plan.hidden)) return false;
  const auto last = median_level(a.envelope, plan.music.end - kFadeLastSecs, plan.music.end);
  const auto split = median_level(a.envelope, plan.hidden->start, plan.hidden->end);
  return last && split && *last < *split + kFadeOverSplitDb;
}

HiddenReport hidden_report(const Analyzed& a, const audio::trim::Span& hidden,
                           std::uint64_t side_end_frame) {
  const std::uint32_t rate = a.info.sample_rate;
  HiddenReport out;
  out.from_frame = side_end_frame;
  out.to_frame = to_frame(hidden.end, rate, a.info.frames);
  out.start = frame_secs(to_frame(hidden.start, rate, a.info.frames), rate);
  out.end = frame_secs(out.to_frame, rate);
  out.quiet = quiet_sound(a, hidden);
  return out;
}

// The estimate groups of a side's tracks, in order.
std::vector<std::optional<std::size_t>> estimate_groups(const layout::Side& side, const release::Release& release) {
  std::vector<std::optional<std::size_t>> groups;
  groups.reserve(side.tracks.size());
  for (const auto& laid : side.tracks) {
    groups.push_back(laid.track < release.tracks.size() ? release.tracks[laid.track].estimate_group : std::nullopt);
  }
  return groups;
}

SideReport side_report(const Analyzed& a, const SideSource& source, const layout::Side& side,
                       const release::Release& release, const AnalyzeOptions& options) {
  audio::trim::Span music{source.start, source.end};
  bool start_moved = false, start_doubtful = false, end_doubtful = false;
  if (source.music) {
    music = source.music->span;
    start_moved = source.music->lead_in;
    start_doubtful = source.music->start_doubtful;
    end_doubtful = source.music->end_doubtful;
  }

  std::vector<std::optional<double>> durations;
  durations.reserve(side.tracks.size());
  for (const auto& laid : side.tracks) durations.push_back(track_secs(release, laid.track));

  auto plan = split::cuts::plan_side(a.gaps, durations, music, options.cuts);
  // Where the music's end is in doubt and its last track fades into the quiet sound split off,
  // where the fade drowns is not told: the side keeps that sound, its end in doubt.
  if (end_doubtful && fades_into_split(a, plan)) {
    plan.music.end = music.end;
    plan.hidden.reset();
  }
  // The listed music before a hidden track ends where its last sound has sunk into the gap's own
  // noise, as a side's end does, not where the gap's quiet starts: a last note's decay under the
  // quiet threshold is the track's.
  if (plan.hidden && plan.hidden->start > plan.music.end) {
    const double ws = a.envelope.window_secs;
    auto window = [&](double secs) {
      return static_cast<std::size_t>(
          std::min<std::uint64_t>(audio::gaps::windows_in(secs, ws), a.envelope.db.size()));
    };
    const std::size_t fell =
        audio::gaps::fall_in(a.envelope, window(plan.music.end), window(plan.hidden->start),
                             -std::numeric_limits<float>::infinity(), audio::gaps::kSpanEndMark);
    plan.music.end = std::clamp(static_cast<double>(fell) * ws, plan.music.end, plan.hidden->start);
  }
  const auto groups = estimate_groups(side, release);
  flag_estimated(plan.cuts, groups);

  // The last track is judged whole, from its start cut: a listing shorter than what the side
  // keeps after that cut is no reason to drop the rest, which may be music the listing forgets or
  // run-out groove; the user is asked. (A side of one track says so by its length warning.)
  // Sound at the music's level past the listed length (a live side's applause, music the listing
  // forgets), standing well over the groove that goes on after the side's end, is no run-out
  // groove: only what the side keeps after the last of it may be. A loud surface's run-out may
  // reach the music's quiet passages; where the side keeps it up to where the groove stops (the
  // arm lifting off) or the recording ends, nothing after the side's end tells it.
  if (!plan.hidden && !plan.cuts.empty() && durations.back()) {
    const double listed = *durations.back(), listed_end = plan.cuts.back().at + listed;
    const double after_to = std::fmin(plan.music.end + kGrooveAfterSecs, source.end);
    const auto after = after_to - plan.music.end >= kGrooveAfterSecs / 2
                           ? median_level(a.envelope, plan.music.end, after_to)
                           : std::nullopt;
    double quiet_from = listed_end;
    if (after && *after >= a.levels.floor - kOffRecordDb) {
      const float loud = std::fmax(a.levels.typical - 10.0f, *after + kOverGrooveAfterDb);
      const auto loud_until = level_until(a, listed_end, plan.music.end, loud);
      if (loud_until) quiet_from = std::fmax(quiet_from, *loud_until);
    }
    if (plan.music.end - quiet_from > std::fmax(kListedShortSecs, kListedShortShare * listed))
      end_doubtful = true;
  }

  std::vector<Boundary> bounds;
  bounds.reserve(plan.cuts.size() + 2);
  bounds.push_back({plan.music.start, 1.0, start_moved || start_doubtful});
  for (const auto& c : plan.cuts) bounds.push_back({c.at, c.confidence, c.flagged});
  // A hidden track's span holds the doubtful end, not the listed music; but where the listed music
  // ends well past its last second shown to stand over the run-out, the run-out's swish or
  // crackle may be what it ends with.
  bool listed_end_unshown = false;
  if (plan.hidden && source.music) {
    std::optional<float> shown_over = source.music->shown_over;
    // Where the sound split off is only quiet, it is more likely the run-out, and the gap before
    // it a quieter stretch of it (a warp's ebb): the listed music is shown only where it stands
    // over that sound as music stands over the groove after it.
    if (quiet_sound(a, *plan.hidden))
      if (const auto after = median_level(a.envelope, plan.hidden->start, plan.hidden->end))
        shown_over = std::fmax(shown_over.value_or(*after), *after + kOverGrooveAfterDb);
    if (shown_over) {
      const auto shown = level_until(a, plan.music.start, plan.music.end, *shown_over);
      listed_end_unshown = !shown || plan.music.end - *shown > audio::trim::kUnshownSecs;
    }
  }
  bounds.push_back({plan.music.end, 1.0, (end_doubtful && !plan.hidden) || listed_end_unshown});

  const std::uint32_t rate = a.info.sample_rate;
  const std::uint64_t frames = a.info.frames;
  std::vector<std::uint64_t> bound_frames;
  bound_frames.reserve(bounds.size());
  for (const auto& b : bounds) bound_frames.push_back(to_frame(b.at, rate, frames));

  SideReport out;
  out.name = side.name;
  out.disc = side.tracks.empty() ? 0 : side.tracks.front().disc;
  out.file = source.file;
  out.start_frame = bound_frames.front();
  out.end_frame = bound_frames.back();
  out.start = frame_secs(out.start_frame, rate);
  out.end = frame_secs(out.end_frame, rate);
  out.start_moved = start_moved;
  out.start_doubtful = start_doubtful;
  out.end_doubtful = bounds.back().flagged;

  for (std::size_t k = 0; k < side.tracks.size() && k + 1 < bounds.size(); ++k) {
    const auto& laid = side.tracks[k];
    TrackReport t;
    t.index = laid.track;
    if (laid.track < release.tracks.size()) {
      t.position = release.tracks[laid.track].position;
      t.title = release.tracks[laid.track].title;
    }
    t.listed = durations[k];
    t.estimate_group = groups[k];
    t.start_frame = bound_frames[k];
    t.end_frame = bound_frames[k + 1];
    t.start = frame_secs(t.start_frame, rate);
    t.end = frame_secs(t.end_frame, rate);
    t.confidence = base::round_half_away(
                       std::fmin(bounds[k].confidence, bounds[k + 1].confidence) * 1000.0) /
                   1000.0;
    t.flagged = bounds[k].flagged || bounds[k + 1].flagged;
    out.tracks.push_back(std::move(t));
  }

  // The recorded length is that of the music the side keeps, from its first boundary to its
  // last, as the review counts it: run-out groove left out after the music, or audio after it
  // that may be a hidden track, is not part of the listed tracks.
  const double recorded =
      rate > 0 ? static_cast<double>(out.end_frame - std::min(out.start_frame, out.end_frame)) /
                     static_cast<double>(rate)
               : plan.music.end - plan.music.start;
  out.listed = listed_secs(side);
  if (out.listed) {
    out.difference = round_ms(recorded - *out.listed);
    out.length_flagged =
        *out.listed <= 0.0 || std::fabs(recorded - *out.listed) > 0.1 * *out.listed;
  } else {
    out.length_flagged = true;
  }

  if (plan.hidden) out.hidden = hidden_report(a, *plan.hidden, out.end_frame);
  out.cuts = std::move(plan.cuts);
  return out;
}

}  // namespace

std::optional<HiddenReport> SideReport::hidden_track() const {
  if (hidden && !hidden->quiet) return hidden;
  return std::nullopt;
}

Result<AlbumAnalysis, AnalyzeError> analyze_loaded(const Recordings& recordings,
                                                   const release::Release& release,
                                                   const AnalyzeOptions& options) {
  const auto sides = sides_in_play(layout::AlbumLayout::from_release(release));
  if (sides.empty()) return fail(AnalyzeError(AnalyzeError::NoTracks{}));
  const std::size_t f = recordings.analyses.size();
  const std::size_t s = sides.size();
  if (f != 1 && f != s) return fail(AnalyzeError(AnalyzeError::FileCount{f, s}));

  std::vector<std::optional<double>> listed;
  listed.reserve(s);
  for (const auto& side : sides) listed.push_back(listed_secs(side));

  std::vector<SideSource> sources;
  if (f == s) {
    std::vector<SideSource> whole;
    std::vector<double> recorded;
    whole.reserve(f);
    recorded.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
      const auto& a = recordings.analyses[i];
      SideSource src{0.0, a.duration(), i, std::nullopt};
      if (options.trim) src.music = audio::trim::music_in(a.envelope, a.levels, a.quiet, src.start, src.end);
      recorded.push_back(src.music ? src.music->span.end - src.music->span.start : src.end);
      whole.push_back(std::move(src));
    }
    const auto assigned = split::mapping::assign_sides(recorded, listed);
    std::vector<std::optional<SideSource>> by_side(s);
    for (std::size_t i = 0; i < f && i < assigned.size(); ++i) {
      if (assigned[i] >= s) continue;
      SideSource& src = by_side[assigned[i]].emplace(std::move(whole[i]));
      // Now that the side is known, its listing may explain a quiet sound at its end.
      const auto last = last_track_secs(release, sides[assigned[i]]);
      if (src.music && last) {
        const auto& a = recordings.analyses[i];
        src.music = audio::trim::music_in(a.envelope, a.levels, a.quiet, src.start, src.end, last);
      }
    }
    // The assignment is a permutation; should it ever not be, the reports stop at the first side
    // without a source rather than leave a hole.
    for (auto& src : by_side) {
      if (!src) break;
      sources.push_back(*src);
    }
  } else {
    std::vector<std::size_t> counts;
    counts.reserve(s);
    for (const auto& side : sides) counts.push_back(side.tracks.size());
    const Analyzed& a = recordings.analyses.front();
    const auto spans = a.album_sides(listed, counts);
    for (std::size_t k = 0; k < spans.size(); ++k) {
      SideSource src{spans[k].start, spans[k].end, 0, std::nullopt};
      if (options.trim)
        src.music = audio::trim::music_in(a.envelope, a.levels, a.quiet, src.start, src.end,
                                          k < s ? last_track_secs(release, sides[k]) : std::nullopt);
      // A side that starts right where the take was divided from the side before may have sound
      // before the break that is its own: its start is in doubt.
      if (src.music && k > 0 && src.music->span.start <= src.start + a.envelope.window_secs)
        src.music->start_doubtful = true;
      sources.push_back(std::move(src));
    }
  }

  AlbumAnalysis out;
  out.missing_sides = s > sources.size() ? s - sources.size() : 0;
  const std::size_t covered = std::min(s, sources.size());
  out.sides.reserve(covered);
  for (std::size_t k = 0; k < covered; ++k) {
    const auto& src = sources[k];
    out.sides.push_back(side_report(recordings.analyses[src.file], src, sides[k], release, options));
  }
  out.files.reserve(f);
  for (std::size_t i = 0; i < f; ++i) {
    const auto& a = recordings.analyses[i];
    out.files.push_back(FileReport{i < recordings.paths.size() ? recordings.paths[i] : std::string(),
                                   a.gaps, a.envelope, a.info, a.stamp});
  }
  out.warnings = warnings(out.sides, out.missing_sides);
  return out;
}

std::vector<std::string> warnings(const std::vector<SideReport>& sides, std::size_t missing_sides) {
  std::vector<std::string> out;
  if (missing_sides > 0) {
    out.push_back(fmt::format("found only {} of {} sides in the recording; the rest are missing",
                              sides.size(), sides.size() + missing_sides));
  }
  for (const auto& side : sides) {
    const std::string label = side.name.empty() ? std::string("the recording") : "side " + side.name;
    if (side.length_flagged) {
      if (side.listed) {
        out.push_back(fmt::format("{}: recorded length {} differs from the listed {} by more than {}%",
                                  label, fmt_secs(*side.listed + side.difference.value_or(0.0)),
                                  fmt_secs(*side.listed), 10));
      } else {
        out.push_back(label + ": Discogs lacks durations, so check the side order");
      }
    }
    if (side.start_moved) {
      out.push_back(fmt::format("{}: start moved past lead-in groove noise to {}; check it", label,
                                fmt_secs(side.start)));
    }
    if (side.start_doubtful) {
      out.push_back(fmt::format("{}: the sound at the start, {}, may be the turntable's; check it",
                                label, fmt_secs(side.start)));
    }
    if (side.end_doubtful) {
      out.push_back(fmt::format("{}: the quiet sound at the end, up to {}, may be run-out groove; "
                                "check it",
                                label, fmt_secs(side.end)));
    }
    const auto flagged = static_cast<std::size_t>(
        std::count_if(side.tracks.begin(), side.tracks.end(), [](const TrackReport& t) { return t.flagged; }));
    if (flagged > 0) out.push_back(fmt::format("{}: {} track(s) need review", label, flagged));
    if (side.hidden) {
      const auto& h = *side.hidden;
      if (h.quiet) {
        out.push_back(fmt::format("{}: left out quiet sound at {}\u2013{}, probably run-out groove",
                                  label, fmt_secs(h.start), fmt_secs(h.end)));
      } else {
        out.push_back(fmt::format("{}: possible hidden or unlisted audio at {}\u2013{}", label,
                                  fmt_secs(h.start), fmt_secs(h.end)));
      }
    }
  }
  return out;
}

std::string fmt_secs(double secs) {
  // Whole seconds, a value within half a nanosecond below a whole second counting as that second.
  // Anything from 2^64 s up (infinity included) is shown as the largest count rather than
  // overflowing the conversion.
  std::uint64_t t = 0;
  if (secs > 0.0) {
    constexpr double kTwo64 = 18446744073709551616.0;
    if (secs >= kTwo64) {
      t = std::numeric_limits<std::uint64_t>::max();
    } else {
      const double whole = std::floor(secs);
      t = static_cast<std::uint64_t>(whole);
      if (secs - whole > 1.0 - 0.5e-9 && t < std::numeric_limits<std::uint64_t>::max()) ++t;
    }
  }
  if (t < 3600) return fmt::format("{}:{:02}", t / 60, t % 60);
  return fmt::format("{}:{:02}:{:02}", t / 3600, (t / 60) % 60, t % 60);
}

}  // namespace core::analyze
