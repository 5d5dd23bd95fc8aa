/*
 * Computes min/max peaks of an audio file for drawing, one per column of a frame range. `peaks`
 * opens the file, seeks to the range start, reads blocks of up to 65536 frames, and folds each
 * block's samples into the columns laid out by `peak_column`. `PeakCache` wraps a peak source: a
 * request no wider than its region is answered from fine buckets of sample_rate/2000 frames,
 * fetched once around the request's middle and combined by `bucket_columns`; wider or reversed
 * requests go straight to the source. A column that saw no number is drawn flat at 0.
 */
#include "core/audio/peaks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace core::audio::peaks {

namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kBlockFrames = 65536;
constexpr float kNone = std::numeric_limits<float>::quiet_NaN();

// Caps at UINT64_MAX instead of wrapping when an offset is added near the top of the range.
std::uint64_t add_sat(std::uint64_t a, u128 b) {
  u128 sum = static_cast<u128>(a) + b;
  return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

// Rounds up: ceil_div(7, 2) is 4. The divisor must be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Folds one more (min, max) into a peak, passing over values that are not numbers.
void widen(Peak& p, float lo, float hi) {
  // fmin and fmax return the other argument when one is NaN, so a peak starting at NaN takes the
  // first real value and NaN samples are passed over.
  p.min = std::fmin(p.min, lo);
  p.max = std::fmax(p.max, hi);
}

// A peak that saw no number at all is drawn flat.
void settle(Peak& p) {
  if (std::isnan(p.min)) p.min = 0;
  if (std::isnan(p.max)) p.max = 0;
}

// The (min, max) of samples [begin, end) of a block, in full scale 1.0 the way `read_f32` scales
// integers (the scaling is monotonic, so the extremes are scaled after the search).
std::pair<float, float> extremes(const SampleBlock& block, std::size_t begin, std::size_t end,
                                 float int_scale) {
  if (block.kind == SampleBlock::Kind::Int) {
    auto [lo, hi] = std::minmax_element(block.ints.begin() + static_cast<std::ptrdiff_t>(begin),
                                        block.ints.begin() + static_cast<std::ptrdiff_t>(end));
    return {static_cast<float>(*lo) * int_scale, static_cast<float>(*hi) * int_scale};
  }
  // Starts from NaN so a range holding only NaN stays NaN until `settle`.
  float lo = kNone;
  float hi = kNone;
  for (std::size_t i = begin; i < end; ++i) {
    lo = std::fmin(lo, block.floats[i]);
    hi = std::fmax(hi, block.floats[i]);
  }
  return {lo, hi};
}

}  // namespace

// Start rounds down and end rounds up, at least one frame wide, so neighbours may share a frame.
// Example: from 0 to 10 with n 4 gives [0,3), [2,5), [5,8), [7,10). An empty span gives [from,
// from+1) for every column. 128-bit products keep span * (i + 1) from overflowing.
FrameRange peak_column(std::uint64_t from, std::uint64_t to, std::size_t i, std::size_t n) {
  const u128 span = to > from ? to - from : 0;
  const u128 low = span * i / n;
  const u128 high = (span * (i + 1) + n - 1) / n;
  return FrameRange{add_sat(from, low), add_sat(from, std::max(low + 1, high))};
}

Result<std::vector<Peak>, AudioError> peaks(const std::string& path, std::uint64_t from,
                                            std::uint64_t to, std::size_t n) {
  std::vector<Peak> out;
  if (n == 0) return out;
  auto opened = open(path);
  if (!opened) return fail(opened.error());
  AudioReader& reader = **opened;
  const AudioInfo& info = reader.info();
  out.assign(n, Peak{kNone, kNone});

  // Columns are still laid out over [from, to), so those past the file's end see no samples and
  // settle to 0.
  const std::uint64_t end = std::min(to, info.frames);
  const std::uint64_t count = from < end ? end - from : 0;
  if (count > 0) {
    if (auto sought = reader.seek(from); !sought) return fail(sought.error());
    const std::size_t channels = std::max<std::size_t>(info.channels, 1);
    // 1 / 2^(bits - 1): 16 bits gives 1/32768; zero bits is treated as 1, giving a scale of 1.
    const float int_scale =
        1.0f / static_cast<float>(std::ldexp(1.0, std::max(info.bits, std::uint16_t{1}) - 1));

    // Columns are ordered in both ends, so one pass over the frames serves them all; `first` is
    // the first column not yet finished.
    std::vector<FrameRange> columns(n);
    for (std::size_t i = 0; i < n; ++i) columns[i] = peak_column(from, to, i, n);
    std::size_t first = 0;
    std::uint64_t at = from;  // frame at the start of the next block
    SampleBlock block;
    while (at - from < count) {
      const std::uint64_t want = std::min(count - (at - from), kBlockFrames);
      if (auto r = reader.read_into(want, block); !r) return fail(r.error());
      // A reader that ends early leaves the remaining columns NaN, and they settle flat.
      if (block.is_end()) break;
      const std::uint64_t frames = block.size() / channels;
      const std::uint64_t block_end = at + frames;
      // Column starts ascend, so the scan stops at the first column that starts after this block.
      for (std::size_t j = first; j < n && columns[j].start < block_end; ++j) {
        const std::uint64_t a = std::max(columns[j].start, at);
        const std::uint64_t c = std::min(columns[j].end, block_end);
        if (a >= c) continue;
        // Frame offsets times the channel count give sample offsets, so the extremes cover every
        // channel of those frames.
        auto [lo, hi] = extremes(block, (a - at) * channels, (c - at) * channels, int_scale);
        widen(out[j], lo, hi);
      }
      while (first < n && columns[first].end <= block_end) ++first;
      at = block_end;
      // Without this a block of zero frames would leave `at` unchanged and repeat forever.
      if (frames == 0) break;
    }
  }
  for (Peak& p : out) settle(p);
  return out;
}

Result<PeakCache, AudioError> PeakCache::with_region(const std::string& path,
                                                     std::uint64_t region) {
  // The file is opened only for its info and closed when the scope ends; each later fetch reopens
  // it by the captured path.
  AudioInfo info;
  {
    auto opened = open(path);
    if (!opened) return fail(opened.error());
    info = (*opened)->info();
  }
  return PeakCache(info, region, [path](std::uint64_t from, std::uint64_t to, std::size_t n) {
    return peaks(path, from, to, n);
  });
}

PeakCache::PeakCache(const AudioInfo& info, std::uint64_t region, PeakSource source)
    : frames_(info.frames),
      bucket_(std::max<std::uint64_t>(info.sample_rate / 2000, 1)),
      region_(region),
      source_(std::move(source)) {}

Result<std::vector<Peak>, AudioError> PeakCache::get(std::uint64_t from, std::uint64_t to,
                                                     std::size_t n) {
  if (n == 0) return std::vector<Peak>{};
  // Reversed ranges and ranges wider than the region skip the cache.
  if (from > to || to - from > region_) return source_(from, to, n);

  // Refetches when nothing is cached or the request leaves the cached span [region_start_,
  // region_start_ + bucket_ * buckets).
  if (!has_cache_ || from < region_start_ ||
      to > add_sat(region_start_, static_cast<u128>(bucket_) * cached_.size())) {
    // Midpoint without overflow: 3 and 5 give 1 + 2 + (1 + 1) / 2 = 4.
    const std::uint64_t middle = from / 2 + to / 2 + (from % 2 + to % 2) / 2;
    std::uint64_t start = middle > region_ / 2 ? middle - region_ / 2 : 0;
    start -= start % bucket_;
    // The extra bucket absorbs the downward alignment of `start`. Asking the source for `count`
    // columns over bucket_ * count frames makes `peak_column` give each column exactly one bucket.
    const std::uint64_t count = ceil_div(region_, bucket_) + 1;
    auto fresh = source_(start, add_sat(start, static_cast<u128>(bucket_) * count),
                         static_cast<std::size_t>(count));
    if (!fresh) return fail(fresh.error());
    cached_ = std::move(*fresh);
    region_start_ = start;
    has_cache_ = true;
  }

  // Buckets at or after the file's end hold settled zeros and are excluded: 100 frames from start
  // 0 with 22-frame buckets leave ceil(100/22) = 5 valid.
  const std::uint64_t valid = frames_ > region_start_ ? ceil_div(frames_ - region_start_, bucket_) : 0;
  return bucket_columns(cached_, region_start_, bucket_, valid, from, to, n);
}

// Each column combines the buckets from its start's bucket (rounded down) to its end's (rounded
// up), at least one, capped at `valid`. Columns before `origin` or wholly past `valid` are left as
// a default-constructed Peak.
std::vector<Peak> bucket_columns(std::span<const Peak> buckets, std::uint64_t origin, std::uint64_t bucket,
                                 std::uint64_t valid, std::uint64_t from, std::uint64_t to, std::size_t n) {
  valid = std::min<std::uint64_t>(valid, buckets.size());
  std::vector<Peak> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FrameRange r = peak_column(from, to, i, n);
    if (r.start < origin) continue;
    std::uint64_t p = (r.start - origin) / bucket;
    // Example: bucket 22, origin 0, column [30, 50): p is 1, reach 50, q is ceil(50/22) = 3, so
    // buckets 1 and 2 (frames 22 to 66) are combined.
    const std::uint64_t reach = std::max(add_sat(r.start, 1), r.end) - origin;
    const std::uint64_t q = std::min(std::max(ceil_div(reach, bucket), add_sat(p, 1)), valid);
    p = std::min(p, valid);
    if (p >= q) continue;
    Peak peak{kNone, kNone};
    for (std::uint64_t b = p; b < q; ++b) widen(peak, buckets[b].min, buckets[b].max);
    settle(peak);
    out[i] = peak;
  }
  return out;
}

}  // namespace core::audio::peaks
