// Sample peaks read from a recording: sample-accurate waveform columns for a review zoomed in
// further than the 10 ms loudness windows can show, and a cache that answers views inside its
// region without touching the file again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/audio.h"
#include "core/base/result.h"

namespace core::audio::peaks {

// The smallest and largest sample value (full scale 1.0) over all channels of some frames.
struct Peak {
  float min = 0;
  float max = 0;

  friend bool operator==(const Peak&, const Peak&) = default;
};

// Frames of sample-peak column i of n over [from, to): [a, c) with a = from + ⌊span·i/n⌋ and
// c = from + max(⌊span·i/n⌋ + 1, ⌈span·(i+1)/n⌉), so every column covers at least one frame.
// A reversed range counts as empty (span 0).
struct FrameRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
FrameRange peak_column(std::uint64_t from, std::uint64_t to, std::size_t i, std::size_t n);

// Column i of n over [from, to) (see peak_column) from peaks of buckets of `bucket` frames, the
// first of which starts at frame `origin`: the fold of the buckets the column touches, among the
// first `valid`, NaN passed over; (0, 0) for a column that touches none.
std::vector<Peak> bucket_columns(std::span<const Peak> buckets, std::uint64_t origin, std::uint64_t bucket,
                                 std::uint64_t valid, std::uint64_t from, std::uint64_t to, std::size_t n);

// One peak per column over frames [from, to). Frames past the end of the file, and a reversed
// range, give (0, 0); NaN samples are passed over. The file is read once, block by block, so a
// wide view never holds the whole stretch in memory. Fails with the AudioError of opening,
// seeking or reading the file ("the file ends early" for a truncated recording).
Result<std::vector<Peak>, AudioError> peaks(const std::string& path, std::uint64_t from,
                                            std::uint64_t to, std::size_t n);

// Where a PeakCache gets its peaks: `peaks` of its file unless told otherwise (tests count reads
// through it).
using PeakSource = std::function<Result<std::vector<Peak>, AudioError>(
    std::uint64_t from, std::uint64_t to, std::size_t n)>;

// The peaks of one file around the most recent request, one per bucket of
// max(rate / 2000, 1) frames. Not locked: its owner serialises `get`.
class PeakCache {
 public:
  // Opens the file only to learn its format. Fails with the AudioError of opening it.
  static Result<PeakCache, AudioError> with_region(const std::string& path, std::uint64_t region);

  // A cache over a recording of format `info` whose peaks come from `source`.
  PeakCache(const AudioInfo& info, std::uint64_t region, PeakSource source);

  // Peak columns of [from, to). A view wider than the region is read directly and leaves the
  // cache alone; a view that leaves the cached region re-centres it (one read); a view inside it
  // reads nothing. A cached column is at least one bucket wide and may reach up to one bucket
  // beyond its exact frames, never past the end of the file. On a failed read the error is
  // answered and the previous cache stays usable.
  Result<std::vector<Peak>, AudioError> get(std::uint64_t from, std::uint64_t to, std::size_t n);

  std::uint64_t bucket() const { return bucket_; }
  std::uint64_t region() const { return region_; }
  std::uint64_t region_start() const { return region_start_; }
  // Cached peaks from region_start on; empty until the first request that fits the region.
  const std::vector<Peak>& cached() const { return cached_; }

 private:
  std::uint64_t frames_ = 0;
  std::uint64_t bucket_ = 1;
  std::uint64_t region_ = 0;
  std::uint64_t region_start_ = 0;
  bool has_cache_ = false;
  std::vector<Peak> cached_;
  PeakSource source_;
};

}  // namespace core::audio::peaks
