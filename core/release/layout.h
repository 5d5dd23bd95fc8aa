// A release's tracks as the physical record holds them: discs, each with one or two sides, each
// side with its tracks, derived from nothing but the track positions ("A1", "B-2", "7").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/release.h"

namespace core::layout {

// A position taken apart: "C3a" gives C, 3 and a.
struct Position {
  std::optional<std::string> side;     // leading ASCII letters in upper case
  std::optional<std::uint32_t> number;
  std::optional<std::string> suffix;

  bool operator==(const Position&) const = default;
};

// Never fails.
Position parse_position(std::string_view position);

struct LaidTrack {
  std::size_t track = 0;     // index into the release's tracks
  std::uint32_t disc = 0;    // the disc that holds the side
  std::uint32_t number = 0;  // from 1, running on across the disc's sides

  bool operator==(const LaidTrack&) const = default;
};

struct Side {
  std::string name;  // "A", "B", "AA"...; empty when the release has no lettered positions
  std::vector<LaidTrack> tracks;  // never empty
  // Sum of the tracks' durations in whole seconds; absent when one has none or the sum overflows.
  std::optional<std::uint64_t> duration;

  bool operator==(const Side&) const = default;
};

struct Disc {
  std::uint32_t number = 0;  // from 1
  std::vector<Side> sides;   // one or two

  bool operator==(const Disc&) const = default;
};

struct AlbumLayout {
  std::vector<Disc> discs;
  // At least one position names a side; otherwise everything sits on one side with an empty name.
  bool lettered = false;

  // Never fails; a release without tracks gives no discs.
  static AlbumLayout from_release(const release::Release& release);
  // Every side, disc after disc, side after side.
  std::vector<const Side*> sides() const;

  bool operator==(const AlbumLayout&) const = default;
};

}  // namespace core::layout
