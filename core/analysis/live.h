// Following a whole-album take while it is recorded: which side plays, where each side began and
// ended, where its tracks begin, and when the last side is over. Rebuilt from the start of the
// take on every call; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "core/release/release.h"
#include "core/split/cuts.h"

namespace core::live {

struct LiveTrack {
  std::optional<double> listed;  // the listed duration, seconds
  std::optional<double> start;   // seconds from the start of the take; absent until placed
  std::string position;
  std::string title;
  std::size_t index = 0;  // into the release's track list
  bool found = false;     // the start rests on evidence, not on listed durations alone

  friend bool operator==(const LiveTrack&, const LiveTrack&) = default;
};

struct LiveSide {
  std::optional<double> start;   // where the side's music starts; absent until heard
  std::optional<double> end;     // where it ends; absent until the side has ended
  std::optional<double> listed;  // the side's listed length, seconds
  std::string name;
  std::vector<LiveTrack> tracks;

  friend bool operator==(const LiveSide&, const LiveSide&) = default;
};

struct LiveView {
  std::vector<LiveSide> sides;  // one per side in play
  std::vector<audio::gaps::Gap> gaps;
  std::size_t current = 0;  // the side being recorded or awaited
  double recorded = 0.0;    // seconds recorded so far
  bool waiting = true;      // the current side has not started yet
  bool finished = false;    // the last side has ended

  friend bool operator==(const LiveView&, const LiveView&) = default;
};

// The view of the take recorded so far. Never fails.
LiveView follow(const audio::Envelope& envelope, const release::Release& release,
                const split::cuts::CutOptions& options);

// Places the tracks of one side at `now` seconds into the take: a side still playing snaps the
// tracks to gaps that have already ended; a side that has ended is planned like a recorded side.
void place_cuts(double now, LiveSide& side, const std::vector<audio::gaps::Gap>& gaps,
                const split::cuts::CutOptions& options);

// The median level of the windows from `a` to `b` seconds; the lowest finite float when the
// stretch holds no window, so that it fails every level test.
float median_db(const audio::Envelope& envelope, double a, double b);

}  // namespace core::live
