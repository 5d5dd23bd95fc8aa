// Which recording holds which record side, and where one side ends and the next begins inside a
// recording of a whole album. Pure functions of numbers already measured.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/audio/gaps.h"

namespace core::split::mapping {

using core::audio::gaps::Gap;

// Gaps close together joined into one possible side break, scored by their weighted length.
struct Candidate {
  Gap gap;
  double score = 0;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The break gaps between neighbouring sides of a recording whose music runs from `music_start` to
// `music_end`, in time order: at most one per pair of neighbouring sides. `side_lengths` and
// `track_counts` hold one entry per side; near the listed lengths when all are known, from the
// track counts otherwise.
std::vector<Gap> side_breaks(double music_start, double music_end, const std::vector<Gap>& gaps,
                             const std::vector<std::optional<double>>& side_lengths,
                             const std::vector<std::size_t>& track_counts);

// Breaks chosen so that the candidates between them match each side's expected gap count
// (tracks - 1); one fewer than the sides, or every candidate when there are not enough.
std::vector<Gap> by_count(const std::vector<Gap>& gaps, const std::vector<std::size_t>& track_counts);

// Break candidates in time order: gaps less than 2 s apart are one candidate.
std::vector<Candidate> merged(const std::vector<Gap>& gaps);

// Entry i is the side recording i holds: the given order unless pairing recordings and sides by
// length saves at least 5 s in total. Lists of different lengths keep the given order.
std::vector<std::size_t> assign_sides(const std::vector<double>& recorded,
                                      const std::vector<std::optional<double>>& side_lengths);

}  // namespace core::split::mapping
