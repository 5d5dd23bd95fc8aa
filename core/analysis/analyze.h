// Loading the chosen recordings once, fitting them to a release and planning every side: the
// album analysis that the review, identification and the export are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/analysis/progress.h"
#include "core/audio/audio.h"
#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "core/audio/trim.h"
#include "core/base/result.h"
#include "core/release/layout.h"
#include "core/release/release.h"
#include "core/split/cuts.h"

namespace core::analyze {

// ---- Errors ---------------------------------------------------------------------------------

// The failures of loading and of the album analysis.
struct AnalyzeError {
  struct Audio {
    audio::AudioError error;
  };
  // "got {files} files for a release with {sides} sides: give one file per side, or one file
  // for the whole album"
  struct FileCount {
    std::size_t files = 0;
    std::size_t sides = 0;
  };
  struct NoFiles {};   // "no files given"
  struct NoTracks {};  // "the release has no tracks to split"
  // A reading thread ended by an exception instead of a result: "analysis thread panicked".
  struct Panicked {};
  // The system refused a reading thread: "could not start a reading thread: {reason}".
  struct NoThread {
    std::string reason;
  };

  std::variant<Audio, FileCount, NoFiles, NoTracks, Panicked, NoThread> kind;

  AnalyzeError(audio::AudioError error);  // NOLINT: an audio error converts implicitly
  AnalyzeError(FileCount v) : kind(v) {}
  AnalyzeError(NoFiles v) : kind(v) {}
  AnalyzeError(NoTracks v) : kind(v) {}
  AnalyzeError(Panicked v) : kind(v) {}
  AnalyzeError(NoThread v) : kind(std::move(v)) {}

  std::string message() const;
};

// ---- One recording --------------------------------------------------------------------------

// A file's size, modification time, inode and time of last change as the file system reports
// them: what later steps compare to see that a recording is still the one that was analysed. The
// modification time can be put back by whoever wrote the file, the change time can't; a file
// put in its place by a rename has another inode.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of the file at `path` (links followed); absent when it can't be examined.
std::optional<FileStamp> stamp_of(const std::string& path);

// One analysed recording; built once by `load` and never changed afterwards.
struct Analyzed {
  audio::Envelope envelope;
  std::vector<bool> quiet;       // one flag per envelope window, true where it is quiet
  std::vector<audio::gaps::Gap> gaps;
  audio::AudioInfo info;
  audio::gaps::Levels levels;
  std::optional<FileStamp> stamp;  // taken when the file was opened

  // Takes the fraction done (0 to 1); answers false to stop.
  using OnFraction = std::function<bool(double)>;

  // Reads and analyses one file. Fails with the file's `AudioError`, "cancelled" when
  // `on_fraction` answers false.
  static Result<Analyzed, audio::AudioError> load(const std::string& path, OnFraction on_fraction);

  // Frame count / sample rate (0 for a rate of 0).
  double duration() const;

  // Divides a recording of a whole album into its sides: one span per side found, the first
  // starting at 0 and the last ending at the duration. `side_lengths` and `track_counts` hold one
  // entry per side in play.
  std::vector<audio::trim::Span> album_sides(const std::vector<std::optional<double>>& side_lengths,
                                             const std::vector<std::size_t>& track_counts) const;

  friend bool operator==(const Analyzed&, const Analyzed&) = default;
};

// ---- The loaded set and its fit to a release ------------------------------------------------

// How the loaded recordings fit a release.
struct SideFit {
  // Seconds off per side in play, in side order.
  struct Offsets {
    std::vector<double> values;

    friend bool operator==(const Offsets&, const Offsets&) = default;
  };
  // A side in play has no listed length.
  struct NoDurations {
    friend bool operator==(const NoDurations&, const NoDurations&) = default;
  };
  // The recordings cannot be laid onto the sides.
  struct SideCount {
    std::size_t sides = 0;
    std::size_t files = 0;

    friend bool operator==(const SideCount&, const SideCount&) = default;
  };
  std::variant<Offsets, NoDurations, SideCount> kind;

  friend bool operator==(const SideFit&, const SideFit&) = default;
};

// Starts `body` on a new thread, or answers the reason why no thread could be started.
using StartThread = std::function<Result<std::thread, std::string>(std::function<void()> body)>;
// The system's way: std::thread, with its failure turned into a reason.
Result<std::thread, std::string> start_system_thread(std::function<void()> body);

// The chosen files and their analyses, in the order given: a recording's index is its position.
struct Recordings {
  std::vector<std::string> paths;
  std::vector<Analyzed> analyses;

  // Reads every file on its own thread, reporting `reading` steps and stopping all threads within
  // a block once `progress.cancelled()`. Fails with "no files given" for an empty list (nothing
  // is reported), with the error of the earliest failing file in the list, with
  // "analysis thread panicked" for a file whose thread ended by an exception, or with the
  // thread-start failure when a thread could not be started (after joining those started). No
  // thread outlives the call.
  static Result<Recordings, AnalyzeError> load_with(const std::vector<std::string>& paths,
                                                    progress::Progress& progress,
                                                    const StartThread& start = start_system_thread);

  // How well the recordings fit `release`. Reads no file.
  SideFit side_fit(const release::Release& release) const;

  friend bool operator==(const Recordings&, const Recordings&) = default;
};

// ---- Album analysis -------------------------------------------------------------------------

struct AnalyzeOptions {
  split::cuts::CutOptions cuts;
  bool trim = true;  // look for the music inside each side's stretch before planning

  friend bool operator==(const AnalyzeOptions&, const AnalyzeOptions&) = default;
};

// One recording as the analysis saw it.
struct FileReport {
  std::string path;
  std::vector<audio::gaps::Gap> gaps;
  audio::Envelope envelope;
  audio::AudioInfo info;
  std::optional<FileStamp> stamp;  // the file when it was read; absent when not known

  friend bool operator==(const FileReport&, const FileReport&) = default;
};

// One listed track of a side. Seconds are rounded to the millisecond; frames are exact.
struct TrackReport {
  std::size_t index = 0;  // into the release's track list
  std::string position;
  std::string title;
  std::optional<double> listed;
  // A part of a medley or suite listed without a length of its own: `listed` is its share of the
  // whole's length, and this is the release index of the group's first track.
  std::optional<std::size_t> estimate_group;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  double start = 0.0;
  double end = 0.0;
  double confidence = 0.0;  // the weaker boundary's, rounded to three decimals
  bool flagged = false;

  friend bool operator==(const TrackReport&, const TrackReport&) = default;
};

// Audio after the listed music of a side.
struct HiddenReport {
  double start = 0.0;
  double end = 0.0;
  std::uint64_t from_frame = 0;  // the side's end frame: where the listed music ends
  std::uint64_t to_frame = 0;
  bool quiet = false;  // run-out groove, left out

  friend bool operator==(const HiddenReport&, const HiddenReport&) = default;
};

struct SideReport {
  std::string name;  // empty for a release without lettered positions
  std::uint32_t disc = 0;
  std::size_t file = 0;  // the recording that holds the side
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
  double start = 0.0;
  double end = 0.0;
  std::optional<double> listed;
  std::optional<double> difference;  // recorded music length - listed, present with `listed`
  bool length_flagged = false;
  bool start_moved = false;
  // Sound at the side's start or end that may or may not be music (the turntable's, or run-out
  // groove): kept in the side, for the user to judge.
  bool start_doubtful = false;
  bool end_doubtful = false;
  std::vector<TrackReport> tracks;
  std::vector<split::cuts::Cut> cuts;
  std::optional<HiddenReport> hidden;

  // The hidden report when there is one and it is not quiet.
  std::optional<HiddenReport> hidden_track() const;

  friend bool operator==(const SideReport&, const SideReport&) = default;
};

struct AlbumAnalysis {
  std::vector<FileReport> files;
  std::vector<SideReport> sides;  // report k is the k-th side in play
  std::vector<std::string> warnings;
  std::size_t missing_sides = 0;

  friend bool operator==(const AlbumAnalysis&, const AlbumAnalysis&) = default;
};

// Fits the loaded recordings to `release` and plans every side. Fails with `NoTracks` or
// `FileCount`. Reads no file.
Result<AlbumAnalysis, AnalyzeError> analyze_loaded(const Recordings& recordings,
                                                   const release::Release& release,
                                                   const AnalyzeOptions& options);

// The warnings the user sees before the review, in their fixed order.
std::vector<std::string> warnings(const std::vector<SideReport>& sides, std::size_t missing_sides);

// "0:05", "59:59", "1:02:05": whole seconds; negative and not-a-number count as 0, and values from
// 2^64 s up (infinity included) are shown as the largest 64-bit count of seconds.
std::string fmt_secs(double secs);

// ---- Helpers shared with live following -----------------------------------------------------

// The sides of the release's layout that hold at least one track, disc after disc.
std::vector<layout::Side> sides_in_play(const layout::AlbumLayout& layout);
// A side's listed length in seconds; absent when a track of it has no duration.
std::optional<double> listed_secs(const layout::Side& side);
// Track `index`'s listed duration in seconds; absent when it has none.
std::optional<double> track_secs(const release::Release& release, std::size_t index);
// Flags each cut between two tracks whose lengths are shares of one listed length (`groups`, the
// side's tracks' estimate groups, one more than the cuts): where their estimates put it says
// nothing of where the catalogue would, so it needs review however near a gap it snapped to.
void flag_estimated(std::vector<split::cuts::Cut>& cuts, const std::vector<std::optional<std::size_t>>& groups);
// The median level (upper middle, total order) of the windows from floor(a / w) to floor(b / w),
// both clamped to [0, window count]; nothing when that range holds no window.
std::optional<float> median_level(const audio::Envelope& envelope, double a, double b);
// Seconds -> frame: rounded half away from zero, clamped to [0, frames]; not-a-number gives 0.
std::uint64_t to_frame(double secs, std::uint32_t sample_rate, std::uint64_t frames);

}  // namespace core::analyze
