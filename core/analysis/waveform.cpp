/*
 * Turns audio into display columns for a waveform. column_range splits a frame range into n
 * columns. envelope_loudness and shape give each column a height scaled to the loudest level:
 * envelope_loudness is symmetric, and shape uses peaks when they are given. column_flags and
 * live_flags mark columns that fall in a gap, lie outside the music or are not yet recorded.
 * BucketPeaks::read folds a file into min/max peaks of small frame buckets, and columns folds
 * those peaks into columns.
 */
#include "core/analysis/waveform.h"

#include <algorithm>
#include <cmath>
#include <climits>
#include <limits>

#include "core/audio/audio.h"
#include "core/base/number.h"

namespace core::waveform {

namespace {

using audio::peaks::FrameRange;
using u128 = unsigned __int128;

std::uint64_t add_sat(std::uint64_t a, u128 b) {
  u128 sum = static_cast<u128>(a) + b;
  // The 128-bit sum cannot overflow, and anything past the uint64 range saturates.
  return sum > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(sum);
}

float unit_clamp(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// The column's middle in seconds; the frame sum is exact before the division.
double middle_secs(const FrameRange& r, std::uint32_t sample_rate) {
  u128 sum = static_cast<u128>(r.start) + r.end;
  return static_cast<double>(sum) / 2.0 / static_cast<double>(sample_rate);
}

bool in_some_gap(const std::vector<audio::gaps::Gap>& gaps, double t) {
  return std::any_of(gaps.begin(), gaps.end(),
                     [t](const audio::gaps::Gap& g) { return g.start <= t && t < g.end; });
}

}  // namespace

FrameRange column_range(std::uint64_t from, std::uint64_t to, std::size_t i, std::size_t n) {
  // span * i fits in 128 bits, and floor division makes the columns tile the range; from 0 to 10
  // with n 3 gives [0,3), [3,6), [6,10). The caller must pass n > 0.
  const u128 span = to > from ? to - from : 0;
  return FrameRange{add_sat(from, span * i / n), add_sat(from, span * (i + 1) / n)};
}

std::vector<Column> envelope_loudness(const audio::Envelope& envelope, std::uint32_t sample_rate,
                                      std::uint64_t from, std::uint64_t to, std::size_t n) {
  std::vector<Column> out;
  if (n == 0) return out;
  out.reserve(n);
  const std::vector<float>& db = envelope.db;
  const std::uint64_t windows = db.size();
  // f is the number of frames per envelope window, such as 44100 × 0.1 = 4410, and is at least 1.
  const double f = std::fmax(static_cast<double>(sample_rate) * envelope.window_secs, 1.0);
  // Starting at -59 keeps the divisor top + 60 at 1 or more.
  float top = -59.0f;
  for (float l : db) top = std::fmax(top, l);

  for (std::size_t i = 0; i < n; ++i) {
    FrameRange r = column_range(from, to, i, n);
    // The window indices [s, e) are clamped to the envelope, with e ≥ s; a column with no window
    // gets a default Column.
    std::uint64_t s = std::min(base::sat_u64(std::floor(static_cast<double>(r.start) / f)), windows);
    std::uint64_t e = std::min(
        std::max(base::sat_u64(std::ceil(static_cast<double>(r.end) / f)), s), windows);
    if (s == e) {
      out.push_back(Column{});
      continue;
    }
    float loudest = -60.0f;
    for (std::uint64_t w = s; w < e; ++w) loudest = std::fmax(loudest, db[w]);
    // -60 dB maps to 0 and top maps to 1; with top at -10, a level of -35 gives 25/50 = 0.5.
    float v = unit_clamp((loudest + 60.0f) / (top + 60.0f));
    out.push_back(Column{-v, v});
  }
  return out;
}

std::vector<Column> shape(const audio::Envelope& envelope, std::uint32_t sample_rate,
                          std::uint64_t from, std::uint64_t to, std::size_t n,
                          const std::vector<audio::peaks::Peak>* peaks) {
  if (peaks == nullptr) return envelope_loudness(envelope, sample_rate, from, to, n);

  std::vector<Column> out(peaks->size());
  // 2^-150 is below the smallest single-precision value: anything above it has a finite level.
  const float top = envelope.peak > 0x1p-150
                        ? 20.0f * std::log10(static_cast<float>(envelope.peak))
                        : -60.0f;
  // When no peak rises above -60 dB, every column keeps its default.
  if (!(top > -60.0f)) return out;
  // With top at 0 dB, a sample of 0.01 is -40 dB and gives 20/60 ≈ 0.33.
  auto height = [top](float x) { return unit_clamp((20.0f * std::log10(x) + 60.0f) / (top + 60.0f)); };
  for (std::size_t i = 0; i < peaks->size(); ++i) {
    const audio::peaks::Peak& p = (*peaks)[i];
    // Only a negative minimum sets low and only a positive maximum sets high.
    if (p.min < 0.0f) out[i].low = -height(-p.min);
    if (p.max > 0.0f) out[i].high = height(p.max);
  }
  return out;
}

std::vector<std::uint8_t> column_flags(const std::vector<audio::gaps::Gap>& gaps,
                                       std::uint32_t sample_rate, std::uint64_t music_start,
                                       std::uint64_t music_end, std::uint64_t from,
                                       std::uint64_t to, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    FrameRange r = column_range(from, to, i, n);
    if (in_some_gap(gaps, middle_secs(r, sample_rate))) out[i] |= kInGap;
    // A column is outside the music only when it lies wholly before the start or at or after the
    // end.
    if (r.end <= music_start || r.start >= music_end) out[i] |= kOutsideMusic;
  }
  return out;
}

std::vector<std::uint8_t> live_flags(const std::vector<audio::gaps::Gap>& gaps,
                                     std::uint32_t sample_rate, std::uint64_t limit,
                                     std::optional<std::uint64_t> music_start,
                                     std::optional<std::uint64_t> music_end, std::uint64_t from,
                                     std::uint64_t to, std::size_t n) {
  std::vector<std::uint8_t> out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    FrameRange r = column_range(from, to, i, n);
    if (in_some_gap(gaps, middle_secs(r, sample_rate))) out[i] |= kInGap;
    // Music counts only once it has a start; an absent end means the music is still open.
    bool in_music = music_start && *music_start < r.end && (!music_end || *music_end > r.start);
    if (!in_music) out[i] |= kOutsideMusic;
    // A column starting at or after limit has not been recorded yet.
    if (r.start >= limit) out[i] |= kNotRecorded;
  }
  return out;
}

namespace {

// The smallest and largest of some integer samples, folded into `lo` and `hi` (a plain loop the
// compiler vectorises).
void fold_ints(const std::int32_t* s, std::size_t n, std::int32_t& lo, std::int32_t& hi) {
  std::int32_t a = lo, b = hi;
  for (std::size_t i = 0; i < n; ++i) {
    a = std::min(a, s[i]);
    b = std::max(b, s[i]);
  }
  lo = a;
  hi = b;
}

}  // namespace

Result<std::optional<BucketPeaks>, audio::AudioError> BucketPeaks::read(
    const std::string& path, const std::function<bool()>& keep_going) {
  auto opened = audio::open(path);
  if (!opened) return fail(opened.error());
  audio::AudioReader& reader = **opened;
  const audio::AudioInfo info = reader.info();
  BucketPeaks out;
  // A bucket holds sample_rate / 2000 frames, at least 1, so 44100 Hz gives 22.
  out.bucket_ = std::max<std::uint64_t>(info.sample_rate / 2000, 1);
  const std::uint64_t b = out.bucket_;
  const std::size_t channels = std::max<std::size_t>(info.channels, 1);
  // As the cache's reads scale integers (a power of two: the extremes scale exactly).
  const float int_scale =
      1.0f / static_cast<float>(std::ldexp(1.0, std::max(info.bits, std::uint16_t{1}) - 1));
  // Sized from the frames the file holds, not from what its header may promise.
  out.buckets_.reserve(static_cast<std::size_t>(reader.frames_present() / b + 1));

  // NaN starts let fmin and fmax take the first float sample, since each returns its other
  // argument when one is NaN.
  constexpr float kNone = std::numeric_limits<float>::quiet_NaN();
  std::int32_t ilo = INT32_MAX, ihi = INT32_MIN;  // the bucket being filled, integer samples
  float flo = kNone, fhi = kNone;                  // the same for float samples
  bool any_int = false;
  std::uint64_t filled = 0;  // frames of the current bucket seen
  auto close = [&] {
    audio::peaks::Peak p{flo, fhi};
    if (any_int) {
      p.min = std::fmin(p.min, static_cast<float>(ilo) * int_scale);
      p.max = std::fmax(p.max, static_cast<float>(ihi) * int_scale);
    }
    // A bucket with no samples of either kind gets 0 for that extreme.
    if (std::isnan(p.min)) p.min = 0;
    if (std::isnan(p.max)) p.max = 0;
    out.buckets_.push_back(p);
    ilo = INT32_MAX;
    ihi = INT32_MIN;
    flo = fhi = kNone;
    any_int = false;
    filled = 0;
  };

  audio::SampleBlock block;
  std::uint64_t at = 0;
  while (at < info.frames) {
    // Stopping early returns an empty optional rather than an error.
    if (!keep_going()) return std::optional<BucketPeaks>{};
    if (auto r = reader.read_into(std::min<std::uint64_t>(info.frames - at, 65536), block); !r) {
      return fail(r.error());
    }
    if (block.is_end()) break;
    const std::uint64_t frames = block.size() / channels;
    if (frames == 0) break;
    for (std::uint64_t f = 0; f < frames;) {
      // k is bounded by both the block and the bucket's remaining room, so a bucket may span
      // blocks because filled carries over between them.
      const std::uint64_t k = std::min(frames - f, b - filled);
      // Samples are interleaved, so frame offsets scale by the channel count.
      const std::size_t from = static_cast<std::size_t>(f * channels);
      const std::size_t n = static_cast<std::size_t>(k * channels);
      if (block.kind == audio::SampleBlock::Kind::Int) {
        fold_ints(block.ints.data() + from, n, ilo, ihi);
        any_int = true;
      } else {
        for (std::size_t i = from; i < from + n; ++i) {
          flo = std::fmin(flo, block.floats[i]);
          fhi = std::fmax(fhi, block.floats[i]);
        }
      }
      filled += k;
      f += k;
      if (filled == b) close();
    }
    at += frames;
  }
  // A partly filled final bucket is kept.
  if (filled > 0) close();
  return std::optional<BucketPeaks>(std::move(out));
}

std::vector<audio::peaks::Peak> BucketPeaks::columns(std::uint64_t from, std::uint64_t to,
                                                     std::size_t n) const {
  // The cache's own fold, so even the sign of a zero agrees with it.
  return audio::peaks::bucket_columns(buckets_, 0, bucket_, buckets_.size(), from, to, n);
}

}  // namespace core::waveform
