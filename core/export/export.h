// Track export: from a reviewed album analysis to one verified, tagged FLAC or WAV file per track,
// all or nothing. This header holds the settings, the report, the errors, the plan of track jobs,
// the album gain and the driver (the worker pool it runs on is in pool.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/analysis/progress.h"
#include "core/audio/audio.h"
#include "core/base/file.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/config/template.h"
#include "core/export/cover.h"
#include "core/export/samples.h"
#include "core/export/tags.h"
#include "core/release/release.h"

namespace core::export_ {

// ---- Settings, report, errors ---------------------------------------------------------------

// What one export writes. Plain data, filled by the write step.
struct ExportSettings {
  std::string out_dir;
  template_::Template template_;
  std::optional<CoverImage> cover;  // absent: no picture in the tags, no cover files
  config::OutputFormat format = config::OutputFormat::Flac;
  bool normalize = false;   // one album gain to a peak of -1 dB
  bool true_peak = false;   // measure the 8x oversampled peak (read only with `normalize`)
  bool to_24_bit = false;   // 16-bit sources become 24-bit files when a gain is applied
  bool overwrite = false;   // replace existing files instead of refusing
};

// One written track.
struct WrittenTrack {
  std::string path;          // final path
  std::string position;      // "A1"; empty for a hidden track
  std::string title;         // as listed (may be empty); "Untitled" for a hidden track
  std::size_t source = 0;    // index of the recording in the analysis's file reports
  std::uint64_t frames = 0;  // end - start, 0 when the end is not after the start
  std::uint32_t disc = 0;
  std::uint32_t number = 0;  // track number on the disc, as tagged and named
  std::uint16_t bits = 0;    // 16, 24 or 32
  bool float_ = false;       // 32-bit float samples (WAV from a float source only)
  bool dithered = false;     // requantised with TPDF dither
  bool flagged = false;      // the track report's needs-review mark; false when hidden
  bool hidden = false;       // the audio found after a side's listed tracks

  bool operator==(const WrittenTrack&) const = default;
};

// What a successful export wrote.
struct ExportReport {
  std::optional<double> gain_db;     // to the hundredth; absent without gain
  std::vector<WrittenTrack> written;  // plan order
  std::vector<std::string> covers;    // one per distinct output folder, in plan order
  bool true_peak = false;             // the gain was measured on the true peak
  // Why the tracks carry no picture although the cover files were written; absent when the
  // cover art is embedded or there is none.
  std::optional<std::string> cover_not_embedded;
  // What the recovery of an interrupted export kept aside, one line each (Run::notes).
  std::vector<std::string> notes;

  // One line per distinct output format of the written tracks, in order of first occurrence:
  // "FLAC 24-bit / 96 kHz stereo (from 16-bit)". `analysis` is the one the export ran with.
  std::vector<std::string> format_lines(const analyze::AlbumAnalysis& analysis,
                                        config::OutputFormat format) const;
  // The distinct bit depths of the dithered tracks, ascending.
  std::vector<std::uint16_t> dithered_depths() const;

  bool operator==(const ExportReport&) const = default;
};

// Why an export failed. Every variant but Exists and Cancelled names one file.
struct ExportError {
  struct Exists {
    std::vector<std::string> paths;
  };
  struct Collision {
    std::string path;
    bool cover = false;  // a track lands on the cover file
  };
  struct Audio {
    audio::AudioError error;
  };
  struct Write {
    std::string path;
    base::OsError error;
  };
  struct Encode {
    std::string path;
    std::string text;
  };
  struct Tag {
    std::string path;
    std::string text;
  };
  struct Verify {
    std::string path;
    std::string text;
  };
  struct Cancelled {};
  // A worker ended by an exception instead of an answer; `text` says what it was.
  struct Stopped {
    std::string text;
  };
  // A track or cover file would be written over one of the analysis's recordings.
  struct Recording {
    std::string path;
    std::string recording;
    bool cover = false;  // the cover art file lands on it
  };
  // A recording no longer is what the analysis read.
  struct Changed {
    std::string path;
  };
  // Another export holds the output folder.
  struct Busy {
    std::string folder;
  };
  // The commit record of an interrupted export that recovery will not act on: one it can't read
  // (damaged, or of a later version), or one this program did not write there. Kept untouched.
  struct Record {
    std::string path;
    bool unreadable = false;
    // Not this program's, where backups of its entries lie: a copy of an album taken after a
    // crash, whose hidden backups hold the earlier tracks.
    bool backups = false;
    // Two of its folders that would now both be `lands_on`: the record can't tell their files apart.
    std::string folder_a = {};
    std::string folder_b = {};
    std::string lands_on = {};
    // A folder of a commit that had passed its point of no return elsewhere, not found, that may
    // not know it: finishing here and rolling back there would mix the album.
    std::string missing = {};
  };

  std::variant<Exists, Collision, Audio, Write, Encode, Tag, Verify, Cancelled, Stopped, Recording, Changed, Busy,
               Record>
      kind;
  // What the recovery of an interrupted export kept aside before the failure, one line each.
  std::vector<std::string> notes;

  ExportError(Exists v) : kind(std::move(v)) {}        // NOLINT: variants convert implicitly
  ExportError(Collision v) : kind(std::move(v)) {}     // NOLINT
  ExportError(Audio v) : kind(std::move(v)) {}         // NOLINT
  ExportError(audio::AudioError e) : kind(Audio{std::move(e)}) {}  // NOLINT
  ExportError(Write v) : kind(std::move(v)) {}         // NOLINT
  ExportError(Encode v) : kind(std::move(v)) {}        // NOLINT
  ExportError(Tag v) : kind(std::move(v)) {}           // NOLINT
  ExportError(Verify v) : kind(std::move(v)) {}        // NOLINT
  ExportError(Cancelled v) : kind(v) {}                // NOLINT
  ExportError(Stopped v) : kind(std::move(v)) {}       // NOLINT
  ExportError(Recording v) : kind(std::move(v)) {}     // NOLINT
  ExportError(Changed v) : kind(std::move(v)) {}       // NOLINT
  ExportError(Busy v) : kind(std::move(v)) {}          // NOLINT
  ExportError(Record v) : kind(std::move(v)) {}        // NOLINT

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }

  // "these files already exist (use --overwrite to replace them):\n  a\n  b",
  // "two tracks would be written to {}; add {track} or {title} to the output template",
  // the audio error's own text, "could not write {}: {}", "could not encode {}: {}",
  // "could not tag {}: {}", "verification failed for {}: {}", "cancelled; nothing written",
  // "the export stopped unexpectedly: {}",
  // "a track would overwrite the cover art file {}; change the output template",
  // "the track {} would overwrite the recording {}; choose another output folder or template"
  // ("the cover art file {} would ..." for a cover),
  // "the recording {} has changed since it was analysed; analyse it again",
  // "another export is writing to {}; wait until it has finished",
  // "{} was not written by this program's last export; remove it or move it away" (with
  // backups: "...; the hidden .*.old.part files there hold the earlier tracks"),
  // "{} is the record of an interrupted export into {} and {}, which would now both be {}; move
  // one of them back, or move the record away once their files are as they should be",
  // "{} is the record of an interrupted export that this version can't read (damaged, or written
  // by a later version); move it away only once that export's files are as they should be",
  // "{} is the record of an interrupted export that was being finished, but it also wrote to {},
  // which was not found; put that folder back so that both are finished alike";
  // then each of `notes` on a line of its own.
  std::string message() const;
};

// ---- The plan -------------------------------------------------------------------------------

// The output sample format handed to the writers and to verification.
struct OutputSpec {
  std::uint16_t bits = 16;
  bool float_ = false;
  bool operator==(const OutputSpec&) const = default;
};

// One planned track write.
struct Job {
  std::string source;            // the recording's path
  std::string part;              // ".{name}.part.{ext}" beside the final file
  tags::TagList tags;
  WrittenTrack track;            // what the report will carry
  GainMode gain;
  audio::AudioInfo info;         // the source's format
  std::optional<analyze::FileStamp> stamp;  // the source's size and time when it was analysed
  std::uint64_t start = 0;       // first frame in the source
  std::uint64_t end = 0;         // frame after the last
  std::uint64_t seed = 0;        // the job's number in the plan, from 1
  OutputSpec spec;               // equal to track.bits / track.float_
};

struct Plan {
  std::vector<Job> jobs;            // side after side, each side's tracks, its hidden track last
  std::vector<std::string> covers;  // one cover file per distinct output folder; empty without art
};

// The album gain: the unrounded dB and the factor 10^(dB/20) computed from it.
struct AlbumGain {
  double db = 0.0;
  double factor = 1.0;
  // The dB to the nearest hundredth, halves away from zero: the report's figure.
  double report_db() const;
};

// Turns the reviewed analysis into track jobs, names and formats, then the cover paths, then
// (unless `overwrite`) the check for existing files. A rendered name never starts with a dot.
// Touches nothing on disk but stat. Fails with Collision (two tracks, or a track and a cover
// file, on one path regardless of case), Recording (a track or cover path that is one of the
// recordings, also through a link, whatever `overwrite` says), Exists, or Encode naming the
// output folder when the analysis does not belong to the release.
Result<Plan, ExportError> plan(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                               const ExportSettings& settings, const std::optional<AlbumGain>& gain);

// The final paths of the plan's tracks, then its cover paths, at which something exists.
std::vector<std::string> existing_outputs(const Plan& plan);

namespace detail {
// `plan` without the check for existing files, which the driver makes once it holds the folders.
Result<Plan, ExportError> plan_unchecked(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                                         const ExportSettings& settings, const std::optional<AlbumGain>& gain);
}  // namespace detail

// The format, bits and gain mode of a track from its source's format.
struct Format {
  OutputSpec spec;
  GainMode gain;
};
Format output_format(const audio::AudioInfo& source, config::OutputFormat format,
                     const std::optional<AlbumGain>& gain, bool to_24_bit);

// "." + the final file name + ".part." + ext, in the final file's folder.
std::string part_path(const std::string& final_path, std::string_view ext);

// Whether something is at `path`, a dangling symbolic link included.
bool path_exists(const std::string& path);

// The folder a final path is written to: its parent, or `out_dir` when it has none.
std::string folder_of(const std::string& final_path, const std::string& out_dir);

// ---- Album gain and the driver ----------------------------------------------------------------

// The sides are measured in parts of this many frames (about 22 to 48 seconds), side by side.
inline constexpr std::uint64_t kMeasurePart = std::uint64_t{1} << 21;

// Reports `measuring`, measures every side (to its hidden track's end when it has one) in
// parallel parts and answers the gain that brings the loudest to -1 dB; absent for silence, a
// gain within +-0.005 dB, or a figure that is not finite. Fails with the lowest failing side's
// Audio error, or Cancelled.
Result<std::optional<AlbumGain>, ExportError> album_gain_db(const analyze::AlbumAnalysis& analysis,
                                                            const ExportSettings& settings,
                                                            progress::Progress& progress);

// Writes every track under its temporary name, verifies it, then moves all into place; on any
// failure or cancellation undoes everything it did in the output folder. Holds a lock on each
// output folder while it runs (a second export there fails with Busy) and first finishes what an
// export that died there left behind (see commit.h). A recording that no longer is what the
// analysis read fails with Changed; a cover the tracks can't carry is only saved as a file.
Result<ExportReport, ExportError> export_with(const analyze::AlbumAnalysis& analysis,
                                              const release::Release& release,
                                              const ExportSettings& settings,
                                              progress::Progress& progress);

}  // namespace core::export_
