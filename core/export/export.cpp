/*
 * Turns a reviewed album analysis and its release into a plan of track jobs, measures the album
 * gain, and renders export errors and report lines as text. `plan` runs `detail::plan_unchecked`
 * and then, unless overwriting, `existing_outputs`. `plan_unchecked` first checks that every
 * side's file index and track index is in range. It then numbers the tracks of each disc from the
 * release layout, with hidden tracks added after their side. Next it renders each final path
 * through the template, chooses each track's output format and gain, and adds one cover path per
 * folder. It rejects two paths that differ only in case, and any path that is one of the
 * recordings. `album_gain_db` splits every side into fixed-length parts, measures them in
 * parallel, and derives one gain from the loudest finite peak.
 */
#include "core/export/export.h"

#include <sys/stat.h>

#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/number.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/export/pool.h"
#include "core/release/layout.h"

namespace core::export_ {

namespace {

// Paths may not be valid UTF-8, so every path shown in a message goes through this lossy
// conversion.
std::string shown(const std::string& path) { return base::lossy_utf8(path); }

// Shared by `plan_unchecked` and `album_gain_db`, which both report it as an Encode error naming
// the output folder.
constexpr std::string_view kMisfit = "the album analysis does not fit the release";

}  // namespace

// ---- Errors -----------------------------------------------------------------------------------

std::string ExportError::message() const {
  // One overload per variant alternative: `std::visit` below will not compile if an alternative is
  // left without one.
  struct Visitor {
    std::string operator()(const Exists& e) const {
      std::string out = "these files already exist (use --overwrite to replace them):";
      for (const auto& p : e.paths) {
        out += "\n  ";
        out += shown(p);
      }
      return out;
    }
    std::string operator()(const Collision& e) const {
      if (e.cover) {
        return fmt::format("a track would overwrite the cover art file {}; change the output template", shown(e.path));
      }
      // The doubled braces are fmt escapes; the message shows "{track}" and "{title}" literally.
      return fmt::format("two tracks would be written to {}; add {{track}} or {{title}} to the output template",
                         shown(e.path));
    }
    std::string operator()(const Audio& e) const { return e.error.message(); }
    std::string operator()(const Write& e) const {
      return fmt::format("could not write {}: {}", shown(e.path), e.error.message());
    }
    std::string operator()(const Encode& e) const {
      return fmt::format("could not encode {}: {}", shown(e.path), e.text);
    }
    std::string operator()(const Tag& e) const {
      return fmt::format("could not tag {}: {}", shown(e.path), e.text);
    }
    std::string operator()(const Verify& e) const {
      return fmt::format("verification failed for {}: {}", shown(e.path), e.text);
    }
    std::string operator()(const Cancelled&) const { return "cancelled; nothing written"; }
    std::string operator()(const Stopped& e) const {
      return fmt::format("the export stopped unexpectedly: {}", e.text);
    }
    std::string operator()(const Recording& e) const {
      return fmt::format("{} {} would overwrite the recording {}; choose another output folder or template",
                         e.cover ? "the cover art file" : "the track", shown(e.path), shown(e.recording));
    }
    std::string operator()(const Changed& e) const {
      return fmt::format("the recording {} has changed since it was analysed; analyse it again", shown(e.path));
    }
    std::string operator()(const Busy& e) const {
      return fmt::format("another export is writing to {}; wait until it has finished", shown(e.folder));
    }
    // The cases are checked in this order: unreadable, then missing, then lands_on, then not this
    // program's. A record with several of these set gets only the first message.
    std::string operator()(const Record& e) const {
      if (e.unreadable) {
        return fmt::format(
            "{} is the record of an interrupted export that this version can't read (damaged, or written by a "
            "later version); move it away only once that export's files are as they should be",
            shown(e.path));
      }
      if (!e.missing.empty()) {
        return fmt::format(
            "{} is the record of an interrupted export that was being finished, but it also wrote to {}, which was "
            "not found; put that folder back so that both are finished alike",
            shown(e.path), shown(e.missing));
      }
      if (!e.lands_on.empty()) {
        return fmt::format(
            "{} is the record of an interrupted export into {} and {}, which would now both be {}; move one of them "
            "back, or move the record away once their files are as they should be",
            shown(e.path), shown(e.folder_a), shown(e.folder_b), shown(e.lands_on));
      }
      return fmt::format("{} was not written by this program's last export; remove it or move it away{}",
                         shown(e.path),
                         e.backups ? "; the hidden .*.old.part files there hold the earlier tracks" : "");
    }
  };
  // The notes follow the main message, each after its own newline.
  std::string out = std::visit(Visitor{}, kind);
  for (const auto& note : notes) {
    out += '\n';
    out += note;
  }
  return out;
}

// ---- Report read-outs -------------------------------------------------------------------------

std::vector<std::string> ExportReport::format_lines(const analyze::AlbumAnalysis& analysis,
                                                    config::OutputFormat format) const {
  std::vector<std::string> lines;
  for (const WrittenTrack& t : written) {
    // A track whose source index is outside this analysis is skipped rather than read out of
    // range.
    if (t.source >= analysis.files.size()) continue;
    const audio::AudioInfo& src = analysis.files[t.source].info;
    // The source's description is reused with only the depth and float flag replaced, so the rate
    // and channels come from the recording.
    audio::AudioInfo out = src;
    out.bits = t.bits;
    out.float_ = t.float_;
    const std::string described = out.describe();
    // Everything before the first space of the description is replaced by the container name. A
    // description with no space is appended whole, with no space after the name.
    const auto space = described.find(' ');
    std::string line = format == config::OutputFormat::Flac ? "FLAC" : "WAV";
    line += space == std::string::npos ? described : described.substr(space);
    // A float flag that differs only happens for a float source written as 24-bit FLAC. Otherwise
    // a depth change, such as 16 to 24 with `to_24_bit`, adds " (from 16-bit)".
    if (t.float_ == src.float_) {
      if (t.bits != src.bits) line += fmt::format(" (from {}-bit)", src.bits);
    } else {
      line += fmt::format(" (from {}; FLAC has no float)", src.describe());
    }
    // A linear search keeps each distinct line once, in order of first appearance.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::uint16_t> ExportReport::dithered_depths() const {
  // A set removes duplicates and yields the depths in ascending order.
  std::set<std::uint16_t> depths;
  for (const WrittenTrack& t : written) {
    if (t.dithered) depths.insert(t.bits);
  }
  return {depths.begin(), depths.end()};
}

// ---- Planning ---------------------------------------------------------------------------------

double AlbumGain::report_db() const { return base::round_half_away(db * 100.0) / 100.0; }

// With no gain, a float source written as WAV is copied and an integer source keeps its depth,
// even with `to_24_bit`. A float source written as FLAC is always requantised to 24-bit with scale
// 2^23 × g; g = 0.5 gives 4194304. A 16-bit source with a gain and `to_24_bit` is scaled by 256 ×
// g, which is 2^8 for the eight added bits. Any other integer source is requantised at its own
// depth with the bare factor.
Format output_format(const audio::AudioInfo& source, config::OutputFormat format,
                     const std::optional<AlbumGain>& gain, bool to_24_bit) {
  const double g = gain ? gain->factor : 1.0;
  if (source.float_) {
    if (format == config::OutputFormat::Flac) {
      return {{24, false}, GainMode::Requantize{24, 8388608.0 * g}};
    }
    if (!gain) return {{32, true}, GainMode::Copy{}};
    return {{32, true}, GainMode::FloatGain{g}};
  }
  if (!gain) return {{source.bits, false}, GainMode::Copy{}};
  if (source.bits == 16 && to_24_bit) return {{24, false}, GainMode::Requantize{24, 256.0 * g}};
  return {{source.bits, false}, GainMode::Requantize{source.bits, g}};
}

// Example: "out/A1.flac" with "flac" gives "out/.A1.flac.part.flac". When the path has no file
// name, ".part.flac" is joined under the path itself.
std::string part_path(const std::string& final_path, std::string_view ext) {
  const auto name = base::file_name(final_path);
  const std::string part = fmt::format(".{}.part.{}", name ? base::lossy_utf8(*name) : "", ext);
  if (!name) return base::join(final_path, part);
  return base::join(base::parent(final_path).value_or(""), part);
}

// `lstat` does not follow a final symbolic link, so the link itself counts as existing.
bool path_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// An empty parent, as for a bare file name, also falls back to `out_dir`.
std::string folder_of(const std::string& final_path, const std::string& out_dir) {
  auto p = base::parent(final_path);
  return p && !p->empty() ? *p : out_dir;
}

// Track paths come first, in plan order, then cover paths.
std::vector<std::string> existing_outputs(const Plan& plan) {
  std::vector<std::string> existing;
  for (const Job& job : plan.jobs) {
    if (path_exists(job.track.path)) existing.push_back(job.track.path);
  }
  for (const auto& cover : plan.covers) {
    if (path_exists(cover)) existing.push_back(cover);
  }
  return existing;
}

namespace {

// One track to write: the side, its track report (none for the hidden track) and its number.
struct Entry {
  std::size_t side = 0;
  const analyze::TrackReport* track = nullptr;
  std::uint32_t number = 0;
};

// A rendered name starting with a dot ("...And Then", ".hidden") would make a hidden file.
std::string without_hidden_names(std::string rendered) {
  // Only the first character of each path component is changed. For example, "...And Then/.x/a.b"
  // becomes "_..And Then/_x/a.b", and a component ".." becomes "_.".
  std::size_t at = 0;
  while (at < rendered.size()) {
    if (rendered[at] == '.') rendered[at] = '_';
    const auto slash = rendered.find('/', at);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  return rendered;
}

// The analysis's recordings by device and inode: a path that is one of them under another name
// (a hard link, a symbolic link) is found too.
class Recordings {
 public:
  // A recording that can't be stat'ed is left out and so is never matched. The stored path
  // pointers point into `analysis`, which must outlive this object.
  explicit Recordings(const analyze::AlbumAnalysis& analysis) {
    for (const auto& f : analysis.files) {
      struct stat st;
      if (::stat(f.path.c_str(), &st) == 0) ids_.push_back({st.st_dev, st.st_ino, &f.path});
    }
  }
  // The recording `path` is, if any; a name that does not exist is none.
  const std::string* at(const std::string& path) const {
    struct stat st;
    // `stat` follows links, so a symbolic or hard link to a recording matches it by device and
    // inode.
    if (ids_.empty() || ::stat(path.c_str(), &st) != 0) return nullptr;
    for (const Id& id : ids_) {
      if (id.dev == st.st_dev && id.ino == st.st_ino) return id.path;
    }
    return nullptr;
  }

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
    const std::string* path;
  };
  std::vector<Id> ids_;
};

// The key under which two paths count as one: on a case-insensitive volume they are one file.
std::string collision_key(const std::string& path) { return base::unicode_lower(base::lossy_utf8(path)); }

}  // namespace

Result<Plan, ExportError> plan(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                               const ExportSettings& settings, const std::optional<AlbumGain>& gain) {
  auto out = detail::plan_unchecked(analysis, release, settings, gain);
  // An error from planning is returned as it is, and with `overwrite` nothing on disk is checked
  // for existence.
  if (!out || settings.overwrite) return out;
  auto existing = existing_outputs(*out);
  if (!existing.empty()) return fail(ExportError(ExportError::Exists{std::move(existing)}));
  return out;
}

Result<Plan, ExportError> detail::plan_unchecked(const analyze::AlbumAnalysis& analysis,
                                                 const release::Release& release, const ExportSettings& settings,
                                                 const std::optional<AlbumGain>& gain) {
  const auto misfit = [&] {
    return fail(ExportError(ExportError::Encode{settings.out_dir, std::string(kMisfit)}));
  };
  // Every index into `analysis.files` and `release.tracks` is checked here before any later step
  // uses it.
  for (const auto& side : analysis.sides) {
    if (side.file >= analysis.files.size()) return misfit();
    for (const auto& t : side.tracks) {
      if (t.index >= release.tracks.size()) return misfit();
    }
  }

  // `laid` maps a release track index to its number on its disc in the layout.
  const layout::AlbumLayout layout = layout::AlbumLayout::from_release(release);
  std::unordered_map<std::size_t, std::uint32_t> laid;
  for (const auto& disc : layout.discs) {
    for (const auto& side : disc.sides) {
      for (const auto& t : side.tracks) laid[t.track] = t.number;
    }
  }

  std::unordered_map<std::uint32_t, std::uint32_t> hidden_counts;
  std::vector<Entry> entries;
  for (std::size_t s = 0; s < analysis.sides.size(); ++s) {
    const auto& side = analysis.sides[s];
    std::uint32_t n = 0;
    // `n` restarts at 0 on each side. A laid track takes its layout number plus the hidden tracks
    // already counted on its disc. A track missing from the layout takes the previous number plus
    // one. Example: disc 1, side A laid 1–3 with a hidden track, which becomes 4; side B laid 4–5
    // then becomes 5–6.
    for (const auto& t : side.tracks) {
      const auto found = laid.find(t.index);
      if (found != laid.end()) {
        const auto h = hidden_counts.find(side.disc);
        n = (h == hidden_counts.end() ? 0 : h->second) + found->second;
      } else {
        n = n + 1;
      }
      entries.push_back({s, &t, n});
    }
    // A side with no tracks still gives its hidden track number 1. Counting it here shifts every
    // later side of the same disc by one.
    if (side.hidden_track()) {
      hidden_counts[side.disc] += 1;
      entries.push_back({s, nullptr, n + 1});
    }
  }

  // Each disc's total counts its laid tracks plus its hidden ones, so the example above gives 5 +
  // 1 = 6.
  std::unordered_map<std::uint32_t, std::uint32_t> disc_totals;
  for (const auto& disc : layout.discs) {
    std::uint32_t laid_on_disc = 0;
    for (const auto& side : disc.sides) laid_on_disc += static_cast<std::uint32_t>(side.tracks.size());
    const auto h = hidden_counts.find(disc.number);
    disc_totals[disc.number] = laid_on_disc + (h == hidden_counts.end() ? 0 : h->second);
  }
  // At least 1, even when the layout has no discs.
  const auto disc_count = static_cast<std::uint32_t>(std::max<std::size_t>(layout.discs.size(), 1));

  const std::string ext = settings.format == config::OutputFormat::Flac ? "flac" : "wav";
  // Only the first label feeds the template.
  const release::Label* label = release.labels.empty() ? nullptr : &release.labels.front();

  Plan out;
  out.jobs.reserve(entries.size());
  std::unordered_set<std::string> keys;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const Entry& e = entries[k];
    const auto& side = analysis.sides[e.side];
    const auto& file = analysis.files[side.file];
    // Null for a hidden-track entry, which uses the fallback title and position below.
    const release::Track* track = e.track ? &release.tracks[e.track->index] : nullptr;

    Job job;
    job.source = file.path;
    job.info = file.info;
    job.stamp = file.stamp;
    if (e.track) {
      job.start = e.track->start_frame;
      job.end = e.track->end_frame;
    } else {
      // Non-null here, because an entry without a track report is only pushed when the side has a
      // hidden track.
      const auto hidden = side.hidden_track();
      job.start = hidden->from_frame;
      job.end = hidden->to_frame;
    }
    const Format fmt_ = output_format(file.info, settings.format, gain, settings.to_24_bit);
    job.gain = fmt_.gain;
    job.spec = fmt_.spec;

    const std::string title = track ? track->title : std::string("Untitled");
    const std::string position = track ? track->position : std::string();

    template_::PathValues values;
    values.album_artist = release.artist;
    // A track's own artist overrides the release artist for `{artist}`; `{album_artist}` always
    // comes from the release.
    values.artist = track && track->artist ? *track->artist : release.artist;
    values.album = release.title;
    values.title = title;
    values.side = side.name;
    values.position = position;
    values.ext = ext;
    if (label) {
      values.label = label->name;
      if (label->catno) values.catno = *label->catno;
    }
    values.year = release.year;
    values.disc = side.disc;
    values.discs = disc_count;
    values.track = e.number;
    // The rendered relative path has its dotted component starts replaced before it is joined
    // under `out_dir`.
    const std::string final_path =
        base::join(settings.out_dir, without_hidden_names(settings.template_.render(values)));

    // Keys are lowercased, so "A1.flac" and "a1.FLAC" collide even on a case-sensitive volume.
    // Planning stops at the first collision.
    if (!keys.insert(collision_key(final_path)).second) {
      return fail(ExportError(ExportError::Collision{final_path}));
    }

    const auto total = disc_totals.find(side.disc);
    // A disc missing from the layout totals take the track's own number as its total.
    const Numbering numbering{e.number, total == disc_totals.end() ? e.number : total->second, side.disc,
                              disc_count};
    job.part = part_path(final_path, ext);
    job.tags = tags::build(release, track, numbering);

    WrittenTrack& w = job.track;
    w.path = final_path;
    w.position = position;
    w.title = title;
    w.source = side.file;
    // An end at or before the start gives 0 frames instead of wrapping around.
    w.frames = job.end > job.start ? job.end - job.start : 0;
    w.disc = side.disc;
    w.number = e.number;
    w.bits = job.spec.bits;
    w.float_ = job.spec.float_;
    // A track counts as dithered exactly when its gain mode requantises.
    w.dithered = job.gain.is_requantize();
    w.flagged = e.track ? e.track->flagged : false;
    w.hidden = e.track == nullptr;
    // Each job gets a distinct seed that depends only on its position in the plan.
    job.seed = k + 1;
    out.jobs.push_back(std::move(job));
  }

  if (settings.cover) {
    // Any image kind other than PNG is saved as folder.jpg.
    const char* name = settings.cover->kind == ImageKind::Png ? "folder.png" : "folder.jpg";
    std::vector<std::string> folders;
    // One cover per distinct track folder, in order of the folders' first appearance.
    for (const Job& job : out.jobs) {
      std::string folder = folder_of(job.track.path, settings.out_dir);
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(std::move(folder));
      }
    }
    for (const auto& folder : folders) {
      std::string cover = base::join(folder, name);
      // A track named like the cover file would be replaced by the cover at commit time.
      if (!keys.insert(collision_key(cover)).second) {
        return fail(ExportError(ExportError::Collision{cover, true}));
      }
      out.covers.push_back(std::move(cover));
    }
  }

  // Overwrite or not, a recording is never replaced: it may be all there is of the side.
  const Recordings recordings(analysis);
  // This check runs after the collision checks, tracks before covers, and ignores `overwrite`.
  // Because `at` stats the path, a path that does not exist yet never matches.
  for (const Job& job : out.jobs) {
    if (const std::string* r = recordings.at(job.track.path))
      return fail(ExportError(ExportError::Recording{job.track.path, *r}));
  }
  for (const auto& cover : out.covers) {
    if (const std::string* r = recordings.at(cover)) return fail(ExportError(ExportError::Recording{cover, *r, true}));
  }
  return out;
}

// ---- Album gain -------------------------------------------------------------------------------

Result<std::optional<AlbumGain>, ExportError> album_gain_db(const analyze::AlbumAnalysis& analysis,
                                                            const ExportSettings& settings,
                                                            progress::Progress& progress) {
  // Measuring is reported before the analysis is checked.
  progress.report(progress::Measuring{});
  for (const auto& side : analysis.sides) {
    if (side.file >= analysis.files.size()) {
      return fail(ExportError(ExportError::Encode{settings.out_dir, std::string(kMisfit)}));
    }
  }
  // Each side in parts of a fixed length, measured side by side; the parts do not depend on the
  // number of processors, so neither does the answer.
  struct Part {
    std::size_t side;
    std::uint64_t start, end, from, to;
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i < analysis.sides.size(); ++i) {
    const auto& side = analysis.sides[i];
    const auto hidden = side.hidden_track();
    // Taking the max keeps `end` at or after the side's start. A hidden track extends the measured
    // span to its end.
    const std::uint64_t end = std::max(side.start_frame, hidden ? hidden->to_frame : side.end_frame);
    std::uint64_t from = side.start_frame;
    // A do-while loop gives even an empty side one zero-length part. Example: frames 0 to
    // 5,000,000 give parts ending at 2,097,152, 4,194,304 and 5,000,000.
    do {
      const std::uint64_t to = end - from > kMeasurePart ? from + kMeasurePart : end;
      // Each part carries both its own range and the whole side's range; `true_peak_part` receives
      // both.
      parts.push_back({i, side.start_frame, end, from, to});
      from = to;
    } while (from < end);
  }
  auto levels = run_parallel(parts.size(), progress, [&](std::size_t i) -> Result<double, ExportError> {
    const Part& part = parts[i];
    const std::string& path = analysis.files[analysis.sides[part.side].file].path;
    // A long side must not hold up a cancel until it is measured.
    bool stopped = false;
    // The stop callback records whether it saw a cancel. A cancelled read is then reported as
    // Cancelled, ahead of any error the read returned.
    const samples::Stop stop = [&] { return stopped = progress.cancelled(); };
    auto level = settings.true_peak ? samples::true_peak_part(path, part.start, part.end, part.from, part.to, stop)
                                    : samples::peak(path, part.from, part.to, stop);
    if (stopped) return fail(ExportError(ExportError::Cancelled{}));
    if (!level) return fail(ExportError(std::move(level.error())));
    return *level;
  });
  if (!levels) return fail(std::move(levels.error()));

  // Starting at 0.0 means negative levels, NaN and infinities never become the peak.
  double peak = 0.0;
  for (double level : *levels) {
    // An infinite sample in a float recording must not turn every track into silence.
    if (std::isfinite(level) && level > peak) peak = level;
  }
  // Silence, or no finite level above zero, means no gain.
  if (!(peak > 0.0)) return std::optional<AlbumGain>{};
  // Example: a peak of 0.5 gives 6.0206 − 1 = 5.0206 dB and a factor of about 1.7825, which brings
  // the peak to about 0.891.
  const double db = -20.0 * std::log10(peak) - 1.0;
  // A gain within ±0.005 dB would be reported as 0.00 dB, so it is treated as no gain.
  if (base::round_half_away(db * 100.0) == 0.0) return std::optional<AlbumGain>{};
  const double factor = std::pow(10.0, db / 20.0);
  if (!std::isfinite(db) || !std::isfinite(factor)) return std::optional<AlbumGain>{};
  return std::optional<AlbumGain>{AlbumGain{db, factor}};
}

}  // namespace core::export_
