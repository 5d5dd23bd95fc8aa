// Loading recordings (one thread per file), dividing a whole-album recording into sides and
// measuring how well the recordings fit a release.
#include "core/analysis/analyze.h"
#include "core/base/overload.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/audio/turntable.h"
#include "core/base/number.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/split/mapping.h"

namespace core::analyze {

AnalyzeError::AnalyzeError(audio::AudioError error) : kind(Audio{std::move(error)}) {}

std::string AnalyzeError::message() const {
  return std::visit(
      base::Overload{
          [](const Audio& a) { return a.error.message(); },
          [](const FileCount& c) {
            return fmt::format(
                "got {} files for a release with {} sides: give one file per side, or one file "
                "for the whole album",
                c.files, c.sides);
          },
          [](const NoFiles&) { return std::string("no files given"); },
          [](const NoTracks&) { return std::string("the release has no tracks to split"); },
          [](const Panicked&) { return std::string("analysis thread panicked"); },
          [](const NoThread& t) { return "could not start a reading thread: " + t.reason; },
      },
      kind);
}

// ---- One recording --------------------------------------------------------------------------

double Analyzed::duration() const {
  if (info.sample_rate == 0) return 0.0;
  return static_cast<double>(info.frames) / static_cast<double>(info.sample_rate);
}

std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

Result<Analyzed, audio::AudioError> Analyzed::load(const std::string& path, OnFraction on_fraction) {
  auto opened = audio::open(path);
  if (!opened) return fail(std::move(opened).error());
  const std::optional<FileStamp> stamp = stamp_of(path);
  audio::AudioReader& reader = **opened;
  const audio::AudioInfo info = reader.info();
  const double total = info.frames == 0 ? 1.0 : static_cast<double>(info.frames);

  auto envelope = audio::envelope::compute_with(reader, [&](std::uint64_t frames_read) {
    return on_fraction(std::min(static_cast<double>(frames_read) / total, 1.0));
  });
  if (!envelope) return fail(std::move(envelope).error());
  opened->reset();  // the file is read once; close it before the in-memory work

  Analyzed out;
  out.envelope = std::move(*envelope);
  out.levels = audio::gaps::levels(out.envelope);
  out.quiet = audio::gaps::quiet_mask(out.envelope, out.levels);
  out.gaps = audio::gaps::find_gaps_in(out.envelope, out.levels, out.quiet);
  out.info = info;
  out.stamp = stamp;
  return out;
}

namespace {

// Where the stylus is off the record in windows [a, b): the longest stretch whose quarter seconds
// lie nearer the quietest quarter there than the median of the rest of the quiet (`quiet`), where
// that lies twice as far over the quietest as the stylus off the record lies under the groove (a
// warp's crests lie nowhere near so far over its trough). Nothing when none does.
std::optional<std::pair<std::size_t, std::size_t>> off_record_in(
    const audio::envelope::Envelope& env, const std::vector<bool>& quiet, std::size_t a,
    std::size_t b) {
  b = std::min({b, env.db.size(), quiet.size()});
  const std::size_t quarter =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(0.25 / env.window_secs)));
  if (b < a + 2 * quarter) return std::nullopt;
  // The median of the quarter second centred on each window.
  std::vector<float> level(b - a);
  std::vector<float> block;
  for (std::size_t j = a; j < b; ++j) {
    const std::size_t from = std::clamp(j - std::min(j, quarter / 2), a, b - quarter);
    block.assign(env.db.begin() + static_cast<std::ptrdiff_t>(from),
                 env.db.begin() + static_cast<std::ptrdiff_t>(from + quarter));
    std::nth_element(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(quarter / 2), block.end());
    level[j - a] = block[quarter / 2];
  }
  const float lowest = *std::min_element(level.begin(), level.end());
  std::vector<float> around;
  for (std::size_t j = a; j < b; ++j)
    if (quiet[j] && level[j - a] > lowest + audio::turntable::kOffRecord) around.push_back(level[j - a]);
  if (around.empty()) return std::nullopt;
  const auto half = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2);
  std::nth_element(around.begin(), half, around.end());
  const float groove = *half;
  if (groove < lowest + 2 * audio::turntable::kOffRecord) return std::nullopt;
  const float off = (lowest + groove) / 2;
  std::optional<std::pair<std::size_t, std::size_t>> longest;
  for (std::size_t j = a; j < b;) {
    if (!(level[j - a] <= off)) {
      ++j;
      continue;
    }
    const std::size_t from = j;
    while (j < b && level[j - a] <= off) ++j;
    if (j - from >= quarter && (!longest || j - from > longest->second - longest->first))
      longest = std::pair{from, j};
  }
  return longest;
}

// Where a take of a whole album is divided at the break `chosen` (one of `gaps`, which are in time
// order, or several of them joined): where the record is turned over. There the arm has lifted off
// and only the preamp sounds, or nothing, far under the groove noise of the run-out before it and
// the lead-in after it. The quiet stretch the break was chosen for need not be that: the next
// side's lead-in and its faint opening (soft notes, a steady pianissimo) make one gap longer than
// a short run-out or flip, and its middle lies in that opening; and a short flip joins the run-out,
// the lift's rustle and the lead-in into one gap whose middle may lie in the rustle or the
// lead-in. So the gaps around the chosen one that follow each other by less than 2 s (the arm
// lifting, hands on it and the needle dropping between them) are searched for a gap lying under
// the chosen one as far as the stylus off the record lies under the groove, and the take is
// divided in the middle of the deepest; where none does, in the middle of the chosen gap. The
// longest stretch of those gaps whose level lies so far under their groove is where the stylus
// is off the record: each side keeps some of it, which tells its edge where the arm lifted or
// the needle dropped. The take is divided in its middle; in a long flip, where each half would
// hold kGrooveSeconds of the steady preamp, which a side's groove measure may take for its
// groove, the point found above stays, moved a second inside the stretch where it lies outside.
double break_at(const audio::envelope::Envelope& env, const std::vector<bool>& quiet,
                const audio::gaps::Gap& chosen, const std::vector<audio::gaps::Gap>& gaps) {
  constexpr double kJoined = 2.0;
  constexpr double kOffEach = 1.0;
  const double from = chosen.start, to = chosen.end;
  std::size_t first = gaps.size(), last = 0;
  for (std::size_t i = 0; i < gaps.size(); ++i) {
    if (gaps[i].end >= from && gaps[i].start <= to) {
      first = std::min(first, i);
      last = i;
    }
  }
  const double middle = (chosen.start + chosen.end) / 2.0;
  if (first == gaps.size()) return middle;
  while (first > 0 && gaps[first].start - gaps[first - 1].end < kJoined) --first;
  while (last + 1 < gaps.size() && gaps[last + 1].start - gaps[last].end < kJoined) ++last;
  const audio::gaps::Gap* deepest = nullptr;
  for (std::size_t i = first; i <= last; ++i)
    if (gaps[i].depth >= chosen.depth + audio::turntable::kOffRecord &&
        (deepest == nullptr || gaps[i].depth > deepest->depth))
      deepest = &gaps[i];
  const double at = deepest != nullptr ? (deepest->start + deepest->end) / 2.0 : middle;
  const double w = env.window_secs;
  if (w > 0) {
    const auto window = [&](double secs) { return static_cast<std::size_t>(std::lround(secs / w)); };
    if (const auto off = off_record_in(env, quiet, window(gaps[first].start), window(gaps[last].end))) {
      const double off_from = static_cast<double>(off->first) * w;
      const double off_to = static_cast<double>(off->second) * w;
      const double off_secs = off_to - off_from;
      if (off_secs < 2.0 * static_cast<double>(audio::turntable::kGrooveSeconds))
        return (off_from + off_to) / 2.0;
      return std::clamp(at, off_from + kOffEach, off_to - kOffEach);
    }
  }
  return at;
}

}  // namespace

std::vector<audio::trim::Span> Analyzed::album_sides(
    const std::vector<std::optional<double>>& side_lengths,
    const std::vector<std::size_t>& track_counts) const {
  const double d = duration();
  audio::trim::Span music{0.0, d};
  if (auto found = audio::trim::music_in(envelope, levels, quiet, 0.0, d)) music = found->span;

  const auto breaks =
      split::mapping::side_breaks(music.start, music.end, gaps, side_lengths, track_counts);
  std::vector<double> points;
  points.reserve(breaks.size() + 2);
  points.push_back(0.0);
  for (const auto& g : breaks) {
    const double at = break_at(envelope, quiet, g, gaps);
    points.push_back(at > points.back() ? at : (g.start + g.end) / 2.0);
  }
  points.push_back(d);

  std::vector<audio::trim::Span> spans;
  spans.reserve(points.size() - 1);
  for (std::size_t k = 0; k + 1 < points.size(); ++k) spans.push_back({points[k], points[k + 1]});
  return spans;
}

// ---- Loading every file ---------------------------------------------------------------------

Result<std::thread, std::string> start_system_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return fail(base::os_error(e.code().value()).message());
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
}

namespace {

using FileResult = Result<Analyzed, AnalyzeError>;

// What one reading thread does for file `i` of `n`. Steps are thinned to one per whole percent;
// `cancelled` is asked after every block whether or not a step went out.
FileResult read_one(const std::string& path, std::size_t i, std::size_t n,
                    progress::Progress& progress, const std::atomic<bool>& abandon) {
  const std::string name = base::lossy_utf8(base::file_name(path).value_or(std::string()));
  std::int64_t last_percent = -1;
  auto on_fraction = [&](double f) {
    const std::int64_t percent = base::sat_i64(f * 100.0);
    if (percent != last_percent) {
      last_percent = percent;
      progress.report(progress::Reading{i, n, name, f});
    }
    if (progress.cancelled()) return false;
    return !abandon.load(std::memory_order_relaxed);
  };
  auto loaded = Analyzed::load(path, on_fraction);
  if (!loaded) return fail(AnalyzeError(std::move(loaded).error()));
  return std::move(*loaded);
}

}  // namespace

Result<Recordings, AnalyzeError> Recordings::load_with(const std::vector<std::string>& paths,
                                                       progress::Progress& progress,
                                                       const StartThread& start) {
  if (paths.empty()) return fail(AnalyzeError(AnalyzeError::NoFiles{}));
  const std::size_t n = paths.size();

  // Each slot is written by its own thread only and read after every thread has been joined.
  std::vector<std::optional<FileResult>> results(n);
  // Set when the load is given up (a thread could not be started): the others stop after their
  // current block instead of reading files whose analysis would be thrown away.
  std::atomic<bool> abandon{false};
  std::optional<AnalyzeError> start_error;

  std::vector<std::thread> threads;
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto body = [&paths, &progress, &results, &abandon, i, n]() noexcept {
      try {
        results[i].emplace(read_one(paths[i], i, n, progress, abandon));
      } catch (...) {
        results[i].emplace(fail(AnalyzeError(AnalyzeError::Panicked{})));
      }
    };
    Result<std::thread, std::string> started = fail(std::string());
    try {
      started = start(body);
    } catch (const std::exception& e) {
      started = fail(std::string(e.what()));
    } catch (...) {
      started = fail(std::string("unknown failure"));
    }
    if (!started || !started->joinable()) {
      std::string reason = started ? std::string("no thread was started") : started.error();
      start_error.emplace(AnalyzeError::NoThread{std::move(reason)});
      abandon.store(true, std::memory_order_relaxed);
      break;
    }
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) t.join();
  if (start_error) return fail(std::move(*start_error));

  Recordings out;
  out.analyses.reserve(n);
  for (auto& r : results) {
    // A slot can only be empty if a thread ended without running its body.
    if (!r) return fail(AnalyzeError(AnalyzeError::Panicked{}));
    if (!*r) return fail(std::move(*r).error());
    out.analyses.push_back(std::move(**r));
  }
  out.paths = paths;
  return out;
}

// ---- Fit to a release -----------------------------------------------------------------------

std::vector<layout::Side> sides_in_play(const layout::AlbumLayout& layout) {
  std::vector<layout::Side> sides;
  for (const auto& disc : layout.discs) {
    for (const auto& side : disc.sides) {
      if (!side.tracks.empty()) sides.push_back(side);
    }
  }
  return sides;
}

std::optional<double> listed_secs(const layout::Side& side) {
  if (!side.duration) return std::nullopt;
  return static_cast<double>(*side.duration);
}

std::optional<double> track_secs(const release::Release& release, std::size_t index) {
  if (index >= release.tracks.size() || !release.tracks[index].duration) return std::nullopt;
  return static_cast<double>(*release.tracks[index].duration);
}

void flag_estimated(std::vector<split::cuts::Cut>& cuts, const std::vector<std::optional<std::size_t>>& groups) {
  if (cuts.size() + 1 != groups.size()) return;
  for (std::size_t k = 0; k < cuts.size(); ++k) {
    if (groups[k] && groups[k] == groups[k + 1]) cuts[k].flagged = true;
  }
}

namespace {
// floor(secs / w) clamped to [0, n]; negative and NaN give 0.
std::size_t window_at(double secs, double window_secs, std::size_t n) {
  const double q = std::floor(secs / window_secs);
  if (!(q > 0.0)) return 0;
  return std::min(base::sat_usize(q), n);
}
}  // namespace

std::optional<float> median_level(const audio::Envelope& envelope, double a, double b) {
  const std::size_t n = envelope.db.size();
  const std::size_t lo = window_at(a, envelope.window_secs, n);
  const std::size_t hi = window_at(b, envelope.window_secs, n);
  if (hi <= lo) return std::nullopt;
  return base::upper_median(std::vector<float>(envelope.db.begin() + static_cast<std::ptrdiff_t>(lo),
                                               envelope.db.begin() + static_cast<std::ptrdiff_t>(hi)));
}

std::uint64_t to_frame(double secs, std::uint32_t sample_rate, std::uint64_t frames) {
  const double x = base::round_half_away(secs * static_cast<double>(sample_rate));
  return std::min(base::sat_u64(x), frames);
}

namespace {

// The music span of a stretch of a recording, or the stretch itself when no music is found.
audio::trim::Span music_or_whole(const Analyzed& a, double start, double end) {
  if (auto found = audio::trim::music_in(a.envelope, a.levels, a.quiet, start, end)) {
    return found->span;
  }
  return {start, end};
}

}  // namespace

SideFit Recordings::side_fit(const release::Release& release) const {
  const auto sides = sides_in_play(layout::AlbumLayout::from_release(release));
  const std::size_t f = analyses.size();
  if (sides.empty() || (f != 1 && f != sides.size())) {
    return {SideFit::SideCount{sides.size(), f}};
  }
  std::vector<std::optional<double>> listed;
  std::vector<double> known;
  listed.reserve(sides.size());
  for (const auto& side : sides) {
    listed.push_back(listed_secs(side));
    if (!listed.back()) return {SideFit::NoDurations{}};
    known.push_back(*listed.back());
  }

  std::vector<double> values(sides.size(), 0.0);
  if (f == sides.size()) {
    std::vector<double> recorded;
    recorded.reserve(f);
    for (const auto& a : analyses) {
      const auto span = music_or_whole(a, 0.0, a.duration());
      recorded.push_back(span.end - span.start);
    }
    const auto assigned = split::mapping::assign_sides(recorded, listed);
    for (std::size_t i = 0; i < f && i < assigned.size(); ++i) {
      const std::size_t s = assigned[i];
      if (s < values.size()) values[s] = std::fabs(recorded[i] - known[s]);
    }
  } else {
    const Analyzed& a = analyses.front();
    std::vector<std::size_t> counts;
    counts.reserve(sides.size());
    for (const auto& side : sides) counts.push_back(side.tracks.size());
    const auto spans = a.album_sides(listed, counts);
    for (std::size_t k = 0; k < sides.size(); ++k) {
      if (k < spans.size()) {
        const auto m = music_or_whole(a, spans[k].start, spans[k].end);
        values[k] = std::fabs(m.end - m.start - known[k]);
      } else {
        values[k] = known[k];
      }
    }
  }
  return {SideFit::Offsets{std::move(values)}};
}

}  // namespace core::analyze
