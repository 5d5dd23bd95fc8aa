/*
 * Runs one interactive review session on top of the review model. apply() routes each action by
 * mode: act_normal() turns keys into review edits, zoom, scrolling, playback, accept or quit, and
 * act_mapping() drives the side-swap popup. Afterwards apply() compares the sides against a
 * snapshot to decide whether a save is due. window() and view() turn the current side, zoom and
 * scroll into the visible frame range, which true_peaks() uses as its cache key. save(), reached
 * through save_if_idle() or flush(), shares the changed, save_failure_ and quit_refused_ state
 * with apply(), so quits and messages follow the save result.
 */
#include "core/review/session.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/audio/peaks.h"
#include "core/base/number.h"
#include "core/base/overload.h"
#include "core/release/release.h"

namespace core::review::session {

namespace {

using namespace std::chrono_literals;

// One pause serves two purposes: it is the quiet time after the last change and the least gap
// before retrying a failed save.
constexpr auto save_pause = 500ms;

// Saturating arithmetic keeps the frame math in range: sat_sub(3, 5) is 0, and sat_add clamps a
// wrapped sum to UINT64_MAX.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
// A shift by 64 bits or more would be undefined; every bit is gone by then.
std::uint64_t shr(std::uint64_t v, std::uint64_t bits) { return bits >= 64 ? 0 : v >> bits; }

// Gives null when there is no current side or its file_index lies past the analysed files; callers
// then use a rate of 0 and 0 frames.
const analyze::FileReport* file_of(const Review& review) {
  if (review.current >= review.sides.size()) return nullptr;
  std::size_t i = review.sides[review.current].file_index;
  return i < review.analysis.files.size() ? &review.analysis.files[i] : nullptr;
}

}  // namespace

// Mapping and Marked both fall through to "mapping".
std::string_view Mode::name() const {
  if (std::holds_alternative<Normal>(kind)) return "normal";
  if (std::holds_alternative<ConfirmQuit>(kind)) return "confirm_quit";
  return "mapping";
}

// The names must follow the order of the Kind alternatives; the static_assert below checks only
// that the counts match.
std::string_view Action::name() const {
  static constexpr std::string_view names[] = {
      "next_side", "prev_side", "prev", "next",   "nudge", "snap_prev_gap", "snap_next_gap",
      "add",       "delete",    "undo", "zoom_in", "zoom_out", "scroll",    "play",
      "stop",      "map",       "accept", "quit", "yes",   "dismiss"};
  static_assert(std::size(names) == std::variant_size_v<Kind>);
  return names[kind.index()];
}

Session::Session(Review review_in, std::uint64_t release_id, std::unique_ptr<Player> player,
                 Saver saver, PeakReader peaks, base::Clock& clock)
    : review(std::move(review_in)),
      attribution(release::attribution(release_id)),
      player_(std::move(player)),
      saver_(std::move(saver)),
      peaks_(std::move(peaks)),
      clock_(&clock),
      peak_cache_(std::make_unique<PeakCacheSlot>()) {
  changed_at = clock_->now();
}

// Pads the side by 2% of its length at each end, clipped at frame 0 and at the recording's length.
// For a side from 100000 to 200000 the pad is 2000, giving 98000 up to min(202000, frames). If the
// recording is shorter than lo, hi equals lo and the window is empty.
Session::Window Session::window() const {
  if (review.current >= review.sides.size()) return {};
  const SideState& side = review.sides[review.current];
  const analyze::FileReport* file = file_of(review);
  std::uint64_t frames = file ? file->info.frames : 0;
  double length = static_cast<double>(side.end) - static_cast<double>(side.start);
  std::uint64_t pad = base::sat_u64(length * 0.02);
  std::uint64_t lo = sat_sub(side.start, pad);
  std::uint64_t hi = std::max(lo, std::min(sat_add(side.end, pad), frames));
  return {lo, hi};
}

// The width halves with each zoom level, and the view centres on the selected frame unless a
// scroll position is set. The clamp keeps it inside the window: for a window of 0..8000 at zoom 2
// the width is 2000, so a marker at 7900 gives a first frame of 6900, clamped to a view of
// 6000..8000.
View Session::view() const {
  Window w = window();
  std::uint64_t width = shr(w.hi - w.lo, zoom);
  std::uint64_t first = scroll ? *scroll : sat_sub(review.selected_frame(), width / 2);
  std::uint64_t from = std::clamp(first, w.lo, w.hi - width);
  return {from, from + width};
}

// With a rate of 44100, half a second is 22050 frames. For a 100000-frame window at zoom 2 the
// next width would be 12500, so zooming stops. The cap at 63 keeps the shift below 64.
bool Session::can_zoom_in() const {
  const analyze::FileReport* file = file_of(review);
  double rate = file ? static_cast<double>(file->info.sample_rate) : 0.0;
  Window w = window();
  std::uint64_t half_second = base::sat_u64(rate * 0.5);
  // Even a recording without a rate stops zooming once nothing is left to show.
  return zoom < 63 && shr(w.hi - w.lo, std::uint64_t{zoom} + 1) >= std::max<std::uint64_t>(half_second, 1);
}

// With a rate of 0 (no file), only an empty view qualifies.
bool Session::uses_true_peaks() const {
  const analyze::FileReport* file = file_of(review);
  double rate = file ? static_cast<double>(file->info.sample_rate) : 0.0;
  Window w = window();
  return static_cast<double>(shr(w.hi - w.lo, zoom)) <= rate * 10.0;
}

// Empty answers are cached as well, so an unreadable view is not read again until the view or
// column count changes. The lock is held across the reader call, so concurrent callers wait for
// each other.
std::optional<Peaks> Session::true_peaks(std::size_t columns) {
  if (!uses_true_peaks() || review.current >= review.sides.size() || !peaks_) return std::nullopt;
  View v = view();
  std::size_t recording = review.sides[review.current].file_index;
  std::lock_guard lock(peak_cache_->lock);
  auto& entry = peak_cache_->entry;
  if (entry && entry->recording == recording && entry->from == v.from && entry->to == v.to &&
      entry->columns == columns) {
    return entry->answer;
  }
  std::optional<Peaks> answer = peaks_(recording, v.from, v.to, columns);
  entry = PeakEntry{recording, v.from, v.to, columns, answer};
  return answer;
}

// Any action other than scroll, play or stop drops the manual scroll position, so the view follows
// the marker again.
Outcome Session::apply(const Action& action) {
  message.reset();
  bool keeps_scroll = std::holds_alternative<Action::Scroll>(action.kind) ||
                      std::holds_alternative<Action::Play>(action.kind) ||
                      std::holds_alternative<Action::Stop>(action.kind);
  if (!keeps_scroll) scroll.reset();
  // Only changes to the sides count as changes; mode, zoom and scroll changes never trigger a
  // save.
  const std::vector<SideState> before = review.sides;

  std::optional<Outcome> outcome;
  // While confirming a quit, any action returns to Normal and is otherwise dropped; only Yes
  // quits.
  if (std::holds_alternative<Mode::ConfirmQuit>(mode.kind)) {
    mode = Mode::Normal{};
    if (std::holds_alternative<Action::Yes>(action.kind)) outcome = Outcome::Quit{};
  } else if (std::holds_alternative<Mode::Normal>(mode.kind)) {
    act_normal(action, outcome);
  } else {
    act_mapping(action);
  }

  if (review.sides != before) {
    changed = true;
    changed_at = clock_->now();
  }
  // Write and Quit flush first, so the saved cuts are up to date before the caller writes or
  // leaves. changed is still true afterwards only if that save failed.
  if (outcome && !std::holds_alternative<Outcome::Continue>(outcome->kind)) {
    flush();
    // Leaving at once would drop cuts that could not be saved while the user believes them
    // kept, so the first such quit stays open with the failure on show. Asking again leaves
    // anyway: saving may never work (read-only media), and the user has been told.
    if (changed && std::holds_alternative<Outcome::Quit>(outcome->kind)) {
      // quit_refused_ is cleared only by a successful save, so after one refusal the next quit
      // goes through.
      if (!quit_refused_) {
        quit_refused_ = true;
        outcome.reset();
      }
    }
  }
  // While saving keeps failing the user has to know, whatever else happened since.
  if (!message && save_failure_) show_save_failure();
  if (!outcome) return Outcome::Continue{};
  return std::move(*outcome);
}

// Accept works in two steps: on the first press the cursor side is marked, and on the second the
// marked side is swapped with the cursor side. For example, Accept at 2 gives Marked{2,2}, Next
// moves the cursor to 3, and Accept swaps sides 2 and 3 and reopens Mapping at 3. Stop, Map and
// Quit close the popup; other actions are ignored.
void Session::act_mapping(const Action& action) {
  // With no sides, last is 0 and the cursor stays at 0.
  std::size_t last = review.sides.empty() ? 0 : review.sides.size() - 1;
  std::size_t* cursor = nullptr;
  if (auto* m = std::get_if<Mode::Mapping>(&mode.kind)) cursor = &m->cursor;
  if (auto* m = std::get_if<Mode::Marked>(&mode.kind)) cursor = &m->cursor;
  if (cursor == nullptr) return;

  const auto& a = action.kind;
  if (std::holds_alternative<Action::Prev>(a)) {
    if (*cursor > 0) --*cursor;
  } else if (std::holds_alternative<Action::Next>(a)) {
    if (*cursor < last) ++*cursor;
  } else if (std::holds_alternative<Action::Stop>(a) || std::holds_alternative<Action::Map>(a) ||
             std::holds_alternative<Action::Quit>(a)) {
    (void)review.apply(Edit::ClearMappingFlags{});
    mode = Mode::Normal{};
  } else if (std::holds_alternative<Action::Accept>(a)) {
    if (auto* m = std::get_if<Mode::Mapping>(&mode.kind)) {
      mode = Mode::Marked{m->cursor, m->cursor};
    } else if (auto* k = std::get_if<Mode::Marked>(&mode.kind)) {
      std::size_t c = k->cursor;
      if (k->marked != c) {
        if (auto r = review.apply(Edit::Swap{k->marked, c}); !r) message = r.error().message();
      }
      mode = Mode::Mapping{c};
    }
  }
}

void Session::act_normal(const Action& action, std::optional<Outcome>& outcome) {
  // Errors from the review become the message line instead of ending the action.
  auto edit = [&](Edit e) {
    if (auto r = review.apply(e); !r) message = r.error().message();
  };
  std::visit(
      base::Overload{
          [&](const Action::NextSide&) { edit(Edit::NextSide{}); },
          [&](const Action::PrevSide&) { edit(Edit::PrevSide{}); },
          [&](const Action::Prev&) { edit(Edit::Prev{}); },
          [&](const Action::Next&) { edit(Edit::Next{}); },
          [&](const Action::Nudge& n) { edit(Edit::Nudge{n.ms}); },
          [&](const Action::SnapPrevGap&) { edit(Edit::SnapPrevGap{}); },
          [&](const Action::SnapNextGap&) { edit(Edit::SnapNextGap{}); },
          [&](const Action::Add&) { edit(Edit::AddInTrack{}); },
          [&](const Action::Delete&) { edit(Edit::Delete{}); },
          [&](const Action::Undo&) { edit(Edit::Undo{}); },
          [&](const Action::ZoomIn&) {
            if (can_zoom_in()) ++zoom;
          },
          [&](const Action::ZoomOut&) {
            if (zoom > 0) --zoom;
          },
          [&](const Action::Scroll& s) {
            // The step is a rounded fraction of the visible width: by 0.25 on a 2000-frame view
            // moves 500 frames. The 128-bit sum cannot wrap, and view() later clamps the stored
            // position into the window.
            View v = view();
            double width = static_cast<double>(v.to - v.from);
            std::int64_t step = base::sat_i64(base::round_half_away(s.by * width));
            __int128 first = static_cast<__int128>(v.from) + step;
            scroll = static_cast<std::uint64_t>(std::clamp<__int128>(first, 0, UINT64_MAX));
          },
          [&](const Action::Play& p) {
            if (review.current >= review.sides.size()) return;
            const analyze::FileReport* file = file_of(review);
            double rate = file ? static_cast<double>(file->info.sample_rate) : 0.0;
            std::uint64_t frames = file ? file->info.frames : 0;
            double at = static_cast<double>(review.selected_frame());
            // before and after are seconds converted to frames: a marker at 441000 with before -3
            // at 44100 Hz starts at 308700. The negation test also catches NaN.
            double from = at + p.before * rate;
            double to = at + p.after * rate;
            if (!(from >= 0.0)) from = 0.0;
            std::uint64_t first = base::sat_u64(from);
            std::uint64_t last = std::min(base::sat_u64(to), frames);
            auto r = player_->play(review.sides[review.current].file_index, first, last);
            if (!r) message = fmt::format("no sound: {}", r.error());
          },
          [&](const Action::Stop&) { player_->stop(); },
          [&](const Action::Map&) { mode = Mode::Mapping{review.current}; },
          [&](const Action::Accept&) {
            // Accepting works on a copy, so a failed build leaves the review unaccepted and the
            // session unchanged.
            Review accepted = review;
            accepted.accept();
            auto built = accepted.build(true);
            if (!built) {
              message = built.error().message();
              return;
            }
            review = std::move(accepted);
            player_->stop();
            outcome = Outcome::Write{std::move(*built)};
          },
          [&](const Action::Quit&) {
            // Only a dirty review asks for confirmation; otherwise Quit leaves at once.
            if (review.is_dirty()) {
              mode = Mode::ConfirmQuit{};
            } else {
              outcome = Outcome::Quit{};
            }
          },
          [&](const Action::Yes&) {},
          [&](const Action::Dismiss&) {},
      },
      action.kind);
}

void Session::show_save_failure() {
  // save() removes the message by comparing it with this exact text, so the two must stay in step.
  message = fmt::format("couldn't save the cuts: {}", *save_failure_);
}

// A session without a saver counts every save as a success. After a success, only the failure text
// is removed; any other message stays.
void Session::save(std::chrono::steady_clock::time_point now) {
  if (!changed) return;
  auto r = saver_ ? saver_(review) : Result<void, std::string>{};
  if (r) {
    changed = false;
    if (save_failure_ && message == fmt::format("couldn't save the cuts: {}", *save_failure_)) {
      message.reset();
    }
    save_failure_.reset();
    quit_refused_ = false;
    return;
  }
  // The cuts stay unsaved, so the next autosave pass or flush tries again.
  save_failure_ = r.error();
  failed_at_ = now;
  show_save_failure();
}

void Session::save_if_idle(std::chrono::steady_clock::time_point now) {
  // Example: after a change at t, nothing is saved at t+300ms but a save runs at t+600ms. If that
  // save fails, the next try comes no sooner than t+1100ms, and a new change moves changed_at
  // forward again.
  if (!changed || now < changed_at + save_pause) return;
  if (save_failure_ && now < failed_at_ + save_pause) return;
  save(now);
}

// flush ignores both pauses.
void Session::flush() { save(clock_->now()); }

std::optional<player::Position> Session::playhead() {
  return player_ ? player_->position() : std::nullopt;
}

Result<Saver, saved::IoError> saver(std::uint64_t release_id, std::vector<std::string> recordings,
                                    const Review& review) {
  // Without a first recording there is no target path, so this fails with EINVAL.
  if (recordings.empty()) return fail(saved::IoError{EINVAL, {}});
  auto record = saved::SavedCuts::create(release_id, recordings, review.sides);
  if (!record) return fail(record.error());
  auto shared = std::make_shared<saved::SavedCuts>(std::move(*record));
  std::string target = saved::path_for(recordings.front());
  // Every copy of the Saver shares one SavedCuts, created from the initial sides. Each call
  // overwrites those sides with the review's current sides before writing.
  return Saver([shared, target](const Review& r) -> Result<void, std::string> {
    shared->sides = r.sides;
    if (auto ok = shared->save(target); !ok) return fail(ok.error().message());
    return {};
  });
}

PeakReader peak_reader(std::vector<std::string> recordings, const analyze::AlbumAnalysis& analysis) {
  struct Slot {
    std::string path;
    std::uint64_t region = 0;
    bool failed = false;
    std::optional<audio::peaks::PeakCache> cache;
  };
  struct State {
    std::mutex lock;  // the "peak caches lock"
    std::vector<Slot> slots;
  };
  auto state = std::make_shared<State>();
  // Only recordings that have an analysed file get a slot; a region of 30 seconds at 44100 Hz is
  // 1323000 frames.
  std::size_t n = std::min(recordings.size(), analysis.files.size());
  for (std::size_t i = 0; i < n; ++i) {
    state->slots.push_back(
        Slot{std::move(recordings[i]), kPeakRegionSecs * analysis.files[i].info.sample_rate, false, {}});
  }
  return [state](std::size_t recording, std::uint64_t from, std::uint64_t to,
                 std::size_t columns) -> std::optional<Peaks> {
    // A single lock guards every slot, so reads of different recordings also wait for each other.
    std::lock_guard lock(state->lock);
    if (recording >= state->slots.size()) return std::nullopt;
    Slot& slot = state->slots[recording];
    if (slot.failed) return std::nullopt;
    try {
      if (!slot.cache) {
        auto opened = audio::peaks::PeakCache::with_region(slot.path, slot.region);
        if (!opened) {
          // A recording that cannot be opened is not tried again while the review lasts.
          slot.failed = true;
          return std::nullopt;
        }
        slot.cache.emplace(std::move(*opened));
      }
      auto got = slot.cache->get(from, to, columns);
      // An empty result from the cache does not mark the recording as failed; the next request
      // asks again.
      if (!got) return std::nullopt;
      Peaks out;
      out.reserve(got->size());
      for (const auto& p : *got) out.emplace_back(p.min, p.max);
      return out;
    } catch (...) {
      // Start over with this recording's cache rather than let a failure escape the reader.
      slot.cache.reset();
      return std::nullopt;
    }
  };
}

}  // namespace core::review::session
