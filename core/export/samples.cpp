// Built with floating-point contraction off: the dither, the gain and the interpolator must give
// the same bits on every compiler and every machine, so that an export of the same album gives
// the same bytes and the same album gain wherever it runs.
#include "core/export/samples.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/base/clones.h"

namespace core::export_ {
namespace samples {

namespace {

#define PH_HOT PLATTERHAND_CLONES("avx512f", "avx2", "default")

// Raises `m` to `v` unless `v` is not finite (NaN and infinities never count as a level).
inline double raise(double m, double v) { return (std::isfinite(v) && v > m) ? v : m; }

}  // namespace

// ---- Dither -----------------------------------------------------------------------------------

Dither::Dither(std::uint64_t seed) : state_(seed ^ kDitherBase) {
  if (state_ == 0) state_ = 1;
}

double Dither::next() {
  std::uint64_t s = state_;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  state_ = s;
  const std::uint64_t o = s * 0x2545F4914F6CDD1DULL;
  return static_cast<double>(o >> 11) * 0x1p-53 - 0.5;
}

// ---- TrackSamples -----------------------------------------------------------------------------

Result<TrackSamples, audio::AudioError> TrackSamples::open(const std::string& path, std::uint64_t start,
                                                           std::uint64_t end, GainMode gain,
                                                           std::uint64_t seed) {
  auto reader = audio::open(path);
  if (!reader) return fail(std::move(reader.error()));
  if (auto s = (*reader)->seek(start); !s) return fail(std::move(s.error()));
  TrackSamples t;
  t.path_ = path;
  t.gain_ = gain;
  t.reader_ = std::move(*reader);
  t.remaining_ = end > start ? end - start : 0;
  t.dither_ = Dither(seed);
  return t;
}

Result<audio::SampleBlock, audio::AudioError> TrackSamples::next(std::uint64_t max_frames) {
  audio::SampleBlock block;
  if (auto r = next_into(max_frames, block); !r) return fail(std::move(r.error()));
  return block;
}

Result<void, audio::AudioError> TrackSamples::next_into(std::uint64_t max_frames,
                                                        audio::SampleBlock& block) {
  const std::uint64_t n = std::min(remaining_, max_frames);
  if (n == 0) {
    block.kind = audio::SampleBlock::Kind::End;
    block.ints.clear();
    block.floats.clear();
    return {};
  }
  if (auto r = reader_->read_into(n, block); !r) return fail(std::move(r.error()));
  if (block.is_end()) {
    return fail(audio::AudioError::corrupt(path_, "the file ends before the track does"));
  }
  const std::uint64_t channels = std::max<std::uint64_t>(reader_->info().channels, 1);
  remaining_ -= std::min<std::uint64_t>(remaining_, block.size() / channels);
  apply(block);
  return {};
}

// ---- Requantisation ---------------------------------------------------------------------------

void requantize_plain(Dither& dither, double scale, std::uint16_t bits, const std::int32_t* in_i,
                      const float* in_f, std::size_t n, std::int32_t* out) {
  const double hi = std::ldexp(1.0, bits - 1) - 1.0;
  const double lo = -std::ldexp(1.0, bits - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double u1 = dither.next();
    const double u2 = dither.next();
    const double x = in_i ? static_cast<double>(in_i[i]) : static_cast<double>(in_f[i]);
    double v = (u1 + u2) + scale * x;
    v = std::round(v);  // halves away from zero
    if (v < lo) {
      v = lo;
    } else if (v > hi) {
      v = hi;
    }
    out[i] = std::isnan(v) ? 0 : static_cast<std::int32_t>(v);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)

namespace {

// The fast path works through the samples in chunks: the chunk's dither sums come from four
// stretches of the one generator sequence run side by side in vector lanes (each stretch's start
// state reached by a precomputed jump), then the scaling, rounding and clamping run four samples
// at a time. The draws and the arithmetic are exactly those of the plain loop; only the schedule
// differs. The compiler vectorises neither the serial generator nor the rounding's branches, so
// both are written out for AVX2.
constexpr std::size_t kLanes = 8;  // two vectors of four, so that two chains hide each other's latency
constexpr std::size_t kLaneSamples = 256;
constexpr std::size_t kChunkSamples = kLanes * kLaneSamples;
constexpr std::size_t kLaneSteps = 2 * kLaneSamples;  // two draws per sample

inline std::uint64_t step(std::uint64_t s) {
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  return s;
}

// A generator step is linear over GF(2), so jumping kLaneSteps ahead is a 64x64 bit matrix, kept
// as the images of the 64 unit states.
struct Jump {
  std::array<std::uint64_t, 64> image{};
  Jump() {
    for (int b = 0; b < 64; ++b) {
      std::uint64_t s = std::uint64_t{1} << b;
      for (std::size_t k = 0; k < kLaneSteps; ++k) s = step(s);
      image[static_cast<std::size_t>(b)] = s;
    }
  }
  std::uint64_t operator()(std::uint64_t s) const {
    std::uint64_t r = 0;
    for (std::size_t b = 0; b < 64; ++b) r ^= image[b] & (std::uint64_t{0} - ((s >> b) & 1));
    return r;
  }
};

const Jump& lane_jump() {
  static const Jump jump;
  return jump;
}

// One generator step in each lane, then (o >> 11) * 2^-53 - 0.5 of its output o. The 53-bit
// integer is built from its top 32 and low 21 bits through the exponent of 2^52; both parts and
// their sum are exact, so the value is the one the scalar conversion gives.
__attribute__((target("avx2"), always_inline)) inline __m256d draw(__m256i& s) {
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 12));
  s = _mm256_xor_si256(s, _mm256_slli_epi64(s, 25));
  s = _mm256_xor_si256(s, _mm256_srli_epi64(s, 27));
  // The low 64 bits of s x 0x2545F4914F6CDD1D from 32-bit halves.
  const __m256i m_lo = _mm256_set1_epi64x(0x4F6CDD1DLL);
  const __m256i m_hi = _mm256_set1_epi64x(0x2545F491LL);
  const __m256i lo_lo = _mm256_mul_epu32(s, m_lo);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(s, 32), m_lo), _mm256_mul_epu32(s, m_hi));
  const __m256i o = _mm256_add_epi64(lo_lo, _mm256_slli_epi64(cross, 32));
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d two52 = _mm256_set1_pd(0x1p52);
  const __m256d hi = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(o, 32), magic)), two52);
  const __m256i low21 = _mm256_and_si256(_mm256_srli_epi64(o, 11), _mm256_set1_epi64x(0x1FFFFF));
  const __m256d lo = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(low21, magic)), two52);
  const __m256d u = _mm256_add_pd(_mm256_mul_pd(hi, _mm256_set1_pd(0x1p-32)), _mm256_mul_pd(lo, _mm256_set1_pd(0x1p-53)));
  return _mm256_sub_pd(u, _mm256_set1_pd(0.5));
}

// The dither sums of kChunkSamples consecutive samples; `state` moves past all their draws.
__attribute__((target("avx2"))) void dither_chunk(std::uint64_t& state, double* out) {
  const Jump& jump = lane_jump();
  long long start[kLanes];
  std::uint64_t s = state;
  for (std::size_t k = 0; k < kLanes; ++k) {
    start[k] = static_cast<long long>(s);
    s = jump(s);
  }
  __m256i a = _mm256_setr_epi64x(start[0], start[1], start[2], start[3]);
  __m256i b = _mm256_setr_epi64x(start[4], start[5], start[6], start[7]);
  alignas(32) double d[kLanes];
  for (std::size_t i = 0; i < kLaneSamples; ++i) {
    const __m256d a1 = draw(a);
    const __m256d b1 = draw(b);
    const __m256d a2 = draw(a);
    const __m256d b2 = draw(b);
    _mm256_store_pd(d, _mm256_add_pd(a1, a2));
    _mm256_store_pd(d + 4, _mm256_add_pd(b1, b2));
    for (std::size_t k = 0; k < kLanes; ++k) out[k * kLaneSamples + i] = d[k];
  }
  state = static_cast<std::uint64_t>(_mm256_extract_epi64(b, 3));
}

// Four samples: dither + scale x, rounded half away from zero (v - trunc(v) is exact, and so is
// the step of one), clamped to [lo, hi], not-a-number to 0.
__attribute__((target("avx2"), always_inline)) inline __m128i scale_round4(__m256d d, __m256d x, __m256d scale,
                                                                         __m256d lo, __m256d hi) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d v = _mm256_add_pd(d, _mm256_mul_pd(scale, x));
  const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d f = _mm256_andnot_pd(sign, _mm256_sub_pd(v, t));
  const __m256d up = _mm256_cmp_pd(f, _mm256_set1_pd(0.5), _CMP_GE_OQ);
  const __m256d one = _mm256_or_pd(_mm256_and_pd(v, sign), _mm256_set1_pd(1.0));
  __m256d r = _mm256_add_pd(t, _mm256_and_pd(up, one));
  r = _mm256_max_pd(r, lo);  // r > lo ? r : lo
  r = _mm256_min_pd(r, hi);  // r < hi ? r : hi
  r = _mm256_andnot_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q), r);
  return _mm256_cvttpd_epi32(r);
}

__attribute__((target("avx2"))) void requantize_avx2(Dither& dither, std::uint64_t& state, double scale,
                                                     std::uint16_t bits, const std::int32_t* in_i,
                                                     const float* in_f, std::size_t n, std::int32_t* out) {
  const __m256d vhi = _mm256_set1_pd(std::ldexp(1.0, bits - 1) - 1.0);
  const __m256d vlo = _mm256_set1_pd(-std::ldexp(1.0, bits - 1));
  const __m256d vscale = _mm256_set1_pd(scale);
  alignas(32) double sums[kChunkSamples];
  std::size_t i = 0;
  for (; i + kChunkSamples <= n; i += kChunkSamples) {
    dither_chunk(state, sums);
    for (std::size_t j = 0; j < kChunkSamples; j += 4) {
      const __m256d x = in_i ? _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in_i + i + j)))
                             : _mm256_cvtps_pd(_mm_loadu_ps(in_f + i + j));
      const __m128i r = scale_round4(_mm256_load_pd(sums + j), x, vscale, vlo, vhi);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + j), r);
    }
  }
  if (i < n) requantize_plain(dither, scale, bits, in_i ? in_i + i : nullptr, in_f ? in_f + i : nullptr, n - i, out + i);
}

__attribute__((target("avx2"))) void round_clamp_avx2(const double* v, std::size_t n, std::uint16_t bits,
                                                      std::int32_t* out) {
  const __m256d hi = _mm256_set1_pd(std::ldexp(1.0, bits - 1) - 1.0);
  const __m256d lo = _mm256_set1_pd(-std::ldexp(1.0, bits - 1));
  const __m256d zero = _mm256_setzero_pd();
  for (std::size_t i = 0; i + 4 <= n; i += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), scale_round4(_mm256_loadu_pd(v + i), zero, zero, lo, hi));
}

}  // namespace

void round_clamp(const double* v, std::size_t n, std::uint16_t bits, std::int32_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  std::size_t i = 0;
  if (avx2) {
    round_clamp_avx2(v, n, bits, out);
    i = n - n % 4;
  }
  const double hi = std::ldexp(1.0, bits - 1) - 1.0;
  const double lo = -std::ldexp(1.0, bits - 1);
  for (; i < n; ++i) {
    const double r = std::round(v[i]);
    out[i] = std::isnan(r) ? 0 : static_cast<std::int32_t>(r < lo ? lo : r > hi ? hi : r);
  }
}

void requantize(Dither& dither, double scale, std::uint16_t bits, const std::int32_t* in_i, const float* in_f,
                std::size_t n, std::int32_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    requantize_avx2(dither, dither.state_, scale, bits, in_i, in_f, n, out);
  } else {
    requantize_plain(dither, scale, bits, in_i, in_f, n, out);
  }
}

#else

void round_clamp(const double* v, std::size_t n, std::uint16_t bits, std::int32_t* out) {
  const double hi = std::ldexp(1.0, bits - 1) - 1.0;
  const double lo = -std::ldexp(1.0, bits - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const double r = std::round(v[i]);
    out[i] = std::isnan(r) ? 0 : static_cast<std::int32_t>(r < lo ? lo : r > hi ? hi : r);
  }
}

void requantize(Dither& dither, double scale, std::uint16_t bits, const std::int32_t* in_i, const float* in_f,
                std::size_t n, std::int32_t* out) {
  requantize_plain(dither, scale, bits, in_i, in_f, n, out);
}

#endif

void TrackSamples::apply(audio::SampleBlock& block) {
  using Kind = audio::SampleBlock::Kind;
  if (const auto* r = std::get_if<GainMode::Requantize>(&gain_.kind)) {
    if (block.kind == Kind::Int) {
      requantize(dither_, r->scale, r->bits, block.ints.data(), nullptr, block.ints.size(),
                 block.ints.data());
    } else if (block.kind == Kind::Float) {
      // Both sample types are 32 bits wide; the float buffer's storage is kept for the next read.
      block.ints.resize(block.floats.size());
      requantize(dither_, r->scale, r->bits, nullptr, block.floats.data(), block.floats.size(),
                 block.ints.data());
      block.floats.clear();
      block.kind = Kind::Int;
    }
  } else if (const auto* g = std::get_if<GainMode::FloatGain>(&gain_.kind)) {
    if (block.kind == Kind::Float) {
      for (float& x : block.floats) x = static_cast<float>(static_cast<double>(x) * g->factor);
    }
  }
}

// ---- Sample peak ------------------------------------------------------------------------------

namespace {

PH_HOT std::int64_t int_peak(const std::int32_t* p, std::size_t n) {
  std::int64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = p[i] < 0 ? -static_cast<std::int64_t>(p[i]) : p[i];
    m = a > m ? a : m;
  }
  return m;
}

// The largest finite magnitude among n values; 0 for none.
template <class T>
inline T largest_finite(const T* p, std::size_t n) {
  T m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const T a = std::fabs(p[i]);
    // Not-a-number and infinities fail the first test.
    m = (a <= std::numeric_limits<T>::max() && a > m) ? a : m;
  }
  return m;
}

PH_HOT float float_peak(const float* p, std::size_t n) { return largest_finite(p, n); }

double full_scale(const audio::AudioInfo& info) {
  return info.float_ ? 1.0 : std::ldexp(1.0, std::max(1, static_cast<int>(info.bits)) - 1);
}

}  // namespace

Result<double, audio::AudioError> peak(const std::string& path, std::uint64_t start, std::uint64_t end,
                                       const Stop& stop) {
  auto samples = TrackSamples::open(path, start, end, GainMode::Copy{}, 0);
  if (!samples) return fail(std::move(samples.error()));
  double peak = 0.0;
  audio::SampleBlock block;
  for (;;) {
    if (stop && stop()) return 0.0;
    if (auto r = samples->next_into(kBlockFrames, block); !r) return fail(std::move(r.error()));
    if (block.is_end()) break;
    const double m = block.kind == audio::SampleBlock::Kind::Int
                         ? static_cast<double>(int_peak(block.ints.data(), block.ints.size()))
                         : static_cast<double>(float_peak(block.floats.data(), block.floats.size()));
    peak = raise(peak, m);
  }
  return peak / full_scale(samples->info());
}

// ---- Interpolator -----------------------------------------------------------------------------

namespace {

double bessel_i0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int j = 1; j <= 49; ++j) {
    const double f = x / (2.0 * j);
    term = term * (f * f);
    sum = sum + term;
  }
  return sum;
}

}  // namespace

Taps interpolator(int phase) {
  Taps h{};
  const double i0_beta = bessel_i0(8.0);
  for (int k = 0; k < 32; ++k) {
    const double d = (phase * 0.125 + 15.0) - k;
    const double r = d * 0.0625;
    const double w = 8.0 * std::sqrt(std::max(1.0 - r * r, 0.0));
    const double x = std::numbers::pi * d;
    h[k] = (std::sin(x) / x) * bessel_i0(w) / i0_beta;
  }
  return h;
}

// ---- True peak --------------------------------------------------------------------------------

namespace {

constexpr std::size_t kTaps = 32;
constexpr std::size_t kChunk = 64;
constexpr std::size_t kKeep = kTaps - 1;
constexpr std::size_t kEdge = 16;
constexpr std::size_t kGroup = 8;  // windows whose other phases are worked out together
constexpr std::uint64_t kScanFrames = 8192;  // frames read and scanned at a time
static_assert(kBlockFrames % kScanFrames == 0);

// One phase at window start j, summed in tap order.
inline double convolve(const double* x, const Taps& h) {
  double y = 0.0;
  for (std::size_t k = 0; k < kTaps; ++k) y += x[k] * h[k];
  return y;
}

// The midpoint phase at n consecutive window starts, eight starts to a step in vector lanes.
// Each lane is summed in tap order exactly as `convolve` sums it (contraction is off), so the
// lanes give the same bits as the plain loop on every instruction set, the debug build included.
typedef double V4 __attribute__((vector_size(32), aligned(8), may_alias));

PH_HOT void midpoints(const double* x, std::size_t n, const double* h, double* out) {
  std::size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    V4 a = {0.0, 0.0, 0.0, 0.0};
    V4 b = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < kTaps; ++k) {
      const V4 hk = {h[k], h[k], h[k], h[k]};
      a += *reinterpret_cast<const V4*>(x + j + k) * hk;
      b += *reinterpret_cast<const V4*>(x + j + 4 + k) * hk;
    }
    *reinterpret_cast<V4*>(out + j) = a;
    *reinterpret_cast<V4*>(out + j + 4) = b;
  }
  for (; j < n; ++j) {
    double y = 0.0;
    for (std::size_t k = 0; k < kTaps; ++k) y += x[j + k] * h[k];
    out[j] = y;
  }
}

// Interleaved stereo integers into two channels of doubles, scaled by `inv`.
PH_HOT void spread_stereo(const std::int32_t* in, std::size_t frames, double inv, double* left, double* right) {
  for (std::size_t o = 0; o < frames; ++o) {
    left[o] = static_cast<double>(in[2 * o]) * inv;
    right[o] = static_cast<double>(in[2 * o + 1]) * inv;
  }
}

// The largest finite magnitude among n samples; 0 for none.
PH_HOT double abs_peak(const double* x, std::size_t n) { return largest_finite(x, n); }

}  // namespace

TruePeak::TruePeak(std::size_t channels, std::size_t lead) : histories_(std::max<std::size_t>(channels, 1)) {
  for (int p = 1; p <= 7; ++p) taps_[p - 1] = interpolator(p);
  for (const Taps& h : taps_) {
    double l1 = 0.0;
    for (double c : h) l1 += std::fabs(c);
    bound_ = raise(bound_, l1);
  }
  for (auto& x : histories_) x.assign(lead, 0.0);
}

void TruePeak::scan() {
  for (auto& x : histories_) scan_history(x);
}

void TruePeak::scan_history(History& hist) {
  const std::size_t h = hist.size();
  const std::size_t windows = h >= kKeep ? h - kKeep : 0;
  const double* x = hist.data();
  const Taps& mid = taps_[3];
  double y4[kChunk];
  double others[6 * kGroup];
  for (std::size_t i = 0; i < windows; i += kChunk) {
    const std::size_t e = std::min(i + kChunk, windows);
    const double a = abs_peak(x + i, e + kKeep - i);
    peak_ = raise(peak_, a);
    if (skip_ && peak_ >= a * bound_) continue;
    if (plain_) {
      for (std::size_t j = i; j < e; ++j) y4[j - i] = convolve(x + j, mid);
    } else {
      midpoints(x + i, e - i, mid.data(), y4);
    }
    // The other six phases of a group of windows, worked out together when any window of the
    // group has its midpoint or either sample near the peak so far.
    for (std::size_t g = i; g < e; g += kGroup) {
      const std::size_t n = std::min(kGroup, e - g);
      const double ym = largest_finite(y4 + (g - i), n);
      peak_ = raise(peak_, ym);
      // The group's samples on either side of its points, and its midpoints.
      if (0.6 * peak_ > std::max(largest_finite(x + g + 15, n + 1), ym)) continue;
      for (std::size_t p = 0, o = 0; p < taps_.size(); ++p) {
        if (p == 3) continue;
        if (plain_) {
          for (std::size_t j = 0; j < n; ++j) others[o * kGroup + j] = convolve(x + g + j, taps_[p]);
        } else {
          midpoints(x + g, n, taps_[p].data(), others + o * kGroup);
        }
        for (std::size_t j = 0; j < n; ++j) peak_ = raise(peak_, std::fabs(others[o * kGroup + j]));
        ++o;
      }
    }
  }
  if (h > kKeep) {
    std::memmove(hist.data(), hist.data() + (h - kKeep), kKeep * sizeof(double));
    hist.resize(kKeep);
  }
}

double TruePeak::finish(std::size_t zeros) {
  for (auto& x : histories_) x.insert(x.end(), zeros, 0.0);
  scan();
  return peak_;
}

Result<double, audio::AudioError> true_peak(const std::string& path, std::uint64_t start,
                                            std::uint64_t end, const Stop& stop) {
  return true_peak_part(path, start, end, start, end, stop);
}

Result<double, audio::AudioError> true_peak_part(const std::string& path, std::uint64_t start, std::uint64_t end,
                                                 std::uint64_t from, std::uint64_t to, const Stop& stop) {
  end = std::max(start, end);
  from = std::clamp(from, start, end);
  to = std::clamp(to, from, end);
  // A window's points lie between its samples 15 and 16: the part's first window needs the 16
  // samples before `from` (zeros before the stretch), its last the 15 after `to - 1`, or the
  // stretch's 16 closing zeros when the part ends it.
  const std::uint64_t before = std::min<std::uint64_t>(kEdge, from - start);
  const bool last = to == end;
  const std::uint64_t read_end = last ? end : std::min<std::uint64_t>(end, to + (kEdge - 1));
  auto samples = TrackSamples::open(path, from - before, read_end, GainMode::Copy{}, 0);
  if (!samples) return fail(std::move(samples.error()));
  const std::size_t c = std::max<std::size_t>(samples->info().channels, 1);
  const double inv = 1.0 / full_scale(samples->info());
  TruePeak tp(c, kEdge - before);
  audio::SampleBlock block;
  for (std::uint64_t read = 0;; read += block.size() / c) {
    // Read in small blocks, whose samples are still in the processor's cache when scanned; asked
    // to stop once per kBlockFrames as every measure is.
    if (read % kBlockFrames == 0 && stop && stop()) return 0.0;
    if (auto r = samples->next_into(kScanFrames, block); !r) return fail(std::move(r.error()));
    if (block.is_end()) break;
    const std::size_t n = block.size();
    const std::size_t frames = n / c;
    if (c == 2 && n % 2 == 0 && block.kind == audio::SampleBlock::Kind::Int) {
      auto& left = tp.history(0);
      auto& right = tp.history(1);
      const std::size_t lb = left.size(), rb = right.size();
      left.resize(lb + frames);  // left unset: written next
      right.resize(rb + frames);
      spread_stereo(block.ints.data(), frames, inv, left.data() + lb, right.data() + rb);
      tp.scan();
      continue;
    }
    for (std::size_t ch = 0; ch < c; ++ch) {
      auto& hist = tp.history(ch);
      const std::size_t base = hist.size();
      hist.resize(base + frames + (ch < n % c ? 1 : 0));  // left unset: every slot is written below
      double* out = hist.data() + base;
      if (block.kind == audio::SampleBlock::Kind::Int) {
        for (std::size_t i = ch, o = 0; i < n; i += c, ++o) out[o] = static_cast<double>(block.ints[i]) * inv;
      } else {
        for (std::size_t i = ch, o = 0; i < n; i += c, ++o) out[o] = static_cast<double>(block.floats[i]);
      }
    }
    tp.scan();
  }
  return tp.finish(last ? kEdge : kEdge - 1 - (read_end - to));
}

}  // namespace samples
}  // namespace core::export_
