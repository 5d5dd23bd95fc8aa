// The editable model of a cut review: every side's stretch of its recording and its cuts as
// sample frames, a selected side and marker, and an undo history. Every change is one `Edit`,
// which either succeeds or is refused with a sentence and then changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/base/result.h"
#include "core/split/cuts.h"

namespace core::review {

// One cut of a side.
struct CutState {
  std::uint64_t frame = 0;  // in the side's recording
  double confidence = 0.0;  // 0 to 1; 1.0 for a cut the user added
  bool flagged = false;     // needs review
  bool edited = false;      // the user placed or moved it
  // The confidence compares as a number, so a NaN confidence equals nothing.
  bool operator==(const CutState&) const = default;
};

// One record side under review. Field order is also the order of its saved JSON form.
struct SideState {
  std::string name;  // such as "A"; empty when the release names no sides
  std::size_t file_index = 0;  // the side's recording in the recording list
  std::uint64_t start = 0;     // first frame of the side
  std::uint64_t end = 0;       // end frame, at most the recording's frame count
  std::vector<CutState> cuts;  // increasing; cut k ends track k + 1
  std::size_t track_count = 0;
  bool mapping_flagged = false;  // the recording-to-side assignment needs checking
  bool start_flagged = false;    // the start was moved past lead-in noise, or may not be music
  bool end_flagged = false;      // the quiet sound at the end may not be music
  bool operator==(const SideState&) const = default;
};

// The selected marker of the current side.
struct Marker {
  enum class Kind { Start, Cut, End };
  Kind kind = Kind::Start;
  std::size_t index = 0;  // the cut, for Kind::Cut; 0 otherwise

  static Marker start() { return {Kind::Start, 0}; }
  static Marker cut(std::size_t i) { return {Kind::Cut, i}; }
  static Marker end() { return {Kind::End, 0}; }
  bool operator==(const Marker&) const = default;
};

// One step of the undo history.
struct Snapshot {
  Marker marker;
  std::vector<SideState> sides;
  std::vector<std::optional<analyze::HiddenReport>> hidden;
  std::size_t current = 0;
};

// The edits `Review::apply` takes: `review.apply(Edit::Nudge{-10})`.
struct Edit {
  struct NextSide {};
  struct PrevSide {};
  struct Next {};
  struct Prev {};
  struct Nudge {
    std::int64_t ms = 0;  // negative moves earlier
  };
  struct SnapPrevGap {};
  struct SnapNextGap {};
  struct AddAt {
    std::uint64_t frame = 0;
  };
  struct AddInTrack {};
  struct Delete {};
  struct Swap {
    std::size_t a = 0;
    std::size_t b = 0;
  };
  struct ClearMappingFlags {};
  struct Undo {};

  using Kind = std::variant<NextSide, PrevSide, Next, Prev, Nudge, SnapPrevGap, SnapNextGap, AddAt,
                            AddInTrack, Delete, Swap, ClearMappingFlags, Undo>;
  Kind kind;

  template <class T>
    requires std::is_constructible_v<Kind, T>
  Edit(T e) : kind(std::move(e)) {}
};

// Why an edit or a rebuild was refused.
struct Refused {
  enum class Kind {
    TooMany,        // "{side} has {n} cut(s) too many"
    TooFew,         // "{side} needs {n} more cut(s)"
    NoGap,          // "no detected gap there"
    PastNeighbour,  // "that gap is past the neighbouring marker"
    SelectCut,      // "select a cut first"
    NoRoom,         // "no room for a cut there"
    OneRecording,   // "one recording holds every side, so there is nothing to swap"
    NothingToUndo,  // "nothing to undo"
  };
  Kind kind = Kind::NoGap;
  std::string side;   // the side label, for TooMany and TooFew
  std::size_t n = 0;  // the excess or shortfall, for TooMany and TooFew

  static Refused too_many(std::string side, std::size_t n) { return {Kind::TooMany, std::move(side), n}; }
  static Refused too_few(std::string side, std::size_t n) { return {Kind::TooFew, std::move(side), n}; }
  static Refused of(Kind k) { return {k, {}, 0}; }

  std::string message() const;
  bool operator==(const Refused&) const = default;
};

// The label of a side in sentences: "side A", or "the recording" for a side without a name.
std::string side_label(std::string_view name);

// The frames between which a marker may be moved; `lowest` exceeds `highest` when there is no room.
struct Limits {
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
  bool operator==(const Limits&) const = default;
};

// A plain value with no lock of its own; its owner serialises access. The desktop shell reads
// the fields directly to draw the review.
struct Review {
  Marker marker;
  std::vector<SideState> sides;  // one per side report of the analysis, in its order
  std::vector<std::optional<analyze::HiddenReport>> hidden;  // one per side, kept with it
  std::size_t current = 0;
  analyze::AlbumAnalysis analysis;
  std::vector<std::vector<std::optional<double>>> listed;  // per side, listed track seconds
  std::vector<SideState> saved;   // the sides as the review began; never changed
  std::vector<Snapshot> undo;     // newest last, never trimmed
  split::cuts::CutOptions options;

  // A review of a fresh analysis. The analysis must hold at least one side report, each with at
  // least one track, and valid file indices (the album analysis always gives such).
  Review(analyze::AlbumAnalysis analysis, split::cuts::CutOptions options);

  // A review of sides saved earlier, checked against a fresh analysis of the same recordings.
  // Fails with a sentence about the saved cuts ("they have 3 sides, the release 2",
  // "side A doesn't fit the recordings", "their sides overlap", ...).
  static Result<Review, std::string> restore(analyze::AlbumAnalysis analysis,
                                             split::cuts::CutOptions options,
                                             std::vector<SideState> saved_sides);

  // Applies one edit to the current side; a refused edit leaves the review untouched.
  Result<void, Refused> apply(const Edit& edit);
  // Where a marker of the current side may be moved.
  Limits limits(Marker m) const;
  // Moves the selected marker as one undo step (none when it is already there). The frame is not
  // checked against the limits: callers clamp.
  void move_selected(std::uint64_t frame);
  std::uint64_t selected_frame() const;
  // Clears every warning flag of every side and cut, as one undo step (none when none is set).
  void accept();
  // The sides differ from those the review began with.
  bool is_dirty() const;
  void save_undo();

  // The album analysis of the reviewed sides, for the export. Refuses with TooMany or TooFew
  // while a side's cuts do not match its listed tracks. With `accepted`, every warning flag comes
  // out cleared.
  Result<analyze::AlbumAnalysis, Refused> build(bool accepted) const;

 private:
  Result<void, Refused> snap(bool forward);
  Result<void, Refused> add_at(std::uint64_t frame);
  Result<void, Refused> add_in_track();
};

}  // namespace core::review
