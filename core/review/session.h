// One interactive review of an album: the review model with modes, a zoomable view of the
// current side, playback around the selected marker, a one-shot message line, sample-accurate
// peaks for close zoom and saving of the cuts once the user pauses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/review/player.h"
#include "core/review/review.h"
#include "core/review/saved.h"

namespace core::review::session {

// The peak caches read a recording in regions of this many seconds; anything that answers the
// same views must cut them the same way.
inline constexpr std::uint64_t kPeakRegionSecs = 30;

// Saves the cuts of a review; fails with a text.
using Saver = std::function<Result<void, std::string>(const Review&)>;

// (low, high) sample values, one pair per column.
using Peaks = std::vector<std::pair<float, float>>;
// (recording, from frame, to frame, columns) -> the peak columns, or nothing when unreadable.
using PeakReader =
    std::function<std::optional<Peaks>(std::size_t, std::uint64_t, std::uint64_t, std::size_t)>;

// The session's mode: `std::holds_alternative<Mode::Normal>(session.mode.kind)`.
struct Mode {
  struct Mapping {  // the side-to-recording popup is open
    std::size_t cursor = 0;
    bool operator==(const Mapping&) const = default;
  };
  struct Marked {  // the popup is open and one side is marked for a swap
    std::size_t marked = 0;
    std::size_t cursor = 0;
    bool operator==(const Marked&) const = default;
  };
  struct Normal {
    bool operator==(const Normal&) const = default;
  };
  struct ConfirmQuit {  // quitting a changed review waits for a yes
    bool operator==(const ConfirmQuit&) const = default;
  };
  using Kind = std::variant<Mapping, Marked, Normal, ConfirmQuit>;
  Kind kind = Normal{};

  template <class T>
    requires std::is_constructible_v<Kind, T>
  Mode(T m) : kind(std::move(m)) {}
  Mode() = default;
  bool operator==(const Mode&) const = default;

  // As the page shows it: "normal", "confirm_quit" or "mapping" (with or without a marked side).
  std::string_view name() const;
};

// The user's actions: `session.apply(Action::Play{-3, 3})`.
struct Action {
  struct NextSide {};
  struct PrevSide {};
  struct Prev {};
  struct Next {};
  struct Nudge {
    std::int64_t ms = 0;
  };
  struct SnapPrevGap {};
  struct SnapNextGap {};
  struct Add {};
  struct Delete {};
  struct Undo {};
  struct ZoomIn {};
  struct ZoomOut {};
  struct Scroll {
    double by = 0.0;  // a fraction of the visible width
  };
  struct Play {
    double before = 0.0;  // seconds relative to the selected marker
    double after = 0.0;
  };
  struct Stop {};
  struct Map {};
  struct Accept {};
  struct Quit {};
  struct Yes {};
  struct Dismiss {};

  using Kind = std::variant<NextSide, PrevSide, Prev, Next, Nudge, SnapPrevGap, SnapNextGap, Add,
                            Delete, Undo, ZoomIn, ZoomOut, Scroll, Play, Stop, Map, Accept, Quit,
                            Yes, Dismiss>;
  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T>
  Action(T a) : kind(std::move(a)) {}

  // The page's name of the action kind: "next_side", "nudge", "zoom_in", ...
  std::string_view name() const;
};

// What the caller does after an action.
struct Outcome {
  struct Continue {};
  struct Write {  // write the tracks of this rebuilt analysis
    analyze::AlbumAnalysis analysis;
  };
  struct Quit {};  // leave without writing
  using Kind = std::variant<Continue, Write, Quit>;
  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T>
  Outcome(T o) : kind(std::move(o)) {}
};

struct View {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const View&) const = default;
};

// Lives in the application state behind its lock; has no thread of its own.
class Session {
 public:
  // `clock` stamps changes; it must outlive the session.
  Session(Review review, std::uint64_t release_id, std::unique_ptr<Player> player, Saver saver,
          PeakReader peaks, base::Clock& clock = base::system_clock());

  // Carries out one action. A quit whose save fails gives Continue, with the failure as the
  // message, so cuts that could not be saved are never left behind unseen.
  Outcome apply(const Action& action);

  // The visible frames of the current side.
  View view() const;
  // One more zoom step still shows at least half a second.
  bool can_zoom_in() const;
  // The visible width is at most ten seconds, so sample peaks are worth reading.
  bool uses_true_peaks() const;
  // Sample peaks for the visible frames; the last answer is cached, so an unchanged view costs a
  // copy. Nothing when the view is too wide or the recording cannot be read.
  std::optional<Peaks> true_peaks(std::size_t columns);

  // Saves once the sides have stayed unchanged for 500 ms (a failed save is tried again no sooner
  // than 500 ms after it failed). The autosave thread calls it every 100 ms.
  void save_if_idle(std::chrono::steady_clock::time_point now);
  // Saves now if anything changed since the last successful save.
  void flush();
  std::optional<player::Position> playhead();

  Review review;
  Mode mode;
  std::string attribution;
  std::optional<std::string> message;
  std::optional<std::uint64_t> scroll;  // first visible frame; nothing follows the marker
  std::uint32_t zoom = 0;               // each level halves the visible width
  bool changed = false;                 // the sides changed since the last successful save
  std::chrono::steady_clock::time_point changed_at;

 private:
  struct PeakEntry {
    std::size_t recording = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::size_t columns = 0;
    std::optional<Peaks> answer;
  };
  struct PeakCacheSlot {
    std::mutex lock;  // the "peak cache lock"
    std::optional<PeakEntry> entry;
  };
  struct Window {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
  };

  Window window() const;
  void act_normal(const Action& action, std::optional<Outcome>& outcome);
  void act_mapping(const Action& action);
  void save(std::chrono::steady_clock::time_point now);
  void show_save_failure();

  std::unique_ptr<Player> player_;
  Saver saver_;
  PeakReader peaks_;
  base::Clock* clock_;
  std::unique_ptr<PeakCacheSlot> peak_cache_;
  // The text of the last failed save while the failure lasts, and when it happened.
  std::optional<std::string> save_failure_;
  bool quit_refused_ = false;  // a quit stayed open because its save failed
  std::chrono::steady_clock::time_point failed_at_;
};

// A saver for a review of these recordings (in file-list order), writing to the saved-cuts file
// of the first. Fingerprints every recording once, now; fails with the first recording's I/O
// error.
Result<Saver, saved::IoError> saver(std::uint64_t release_id, std::vector<std::string> recordings,
                                    const Review& review);

// A peak reader keeping one peak cache of 30 seconds per recording. A recording that cannot be
// opened answers nothing for the life of the reader.
PeakReader peak_reader(std::vector<std::string> recordings, const analyze::AlbumAnalysis& analysis);

}  // namespace core::review::session
