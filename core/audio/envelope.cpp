#include "core/audio/envelope.h"
#include "core/base/clones.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PH_EXPLICIT_AVX512 1
#endif

#include "core/base/number.h"

namespace core::audio::envelope {

namespace {

// Built once for AVX-512, once for AVX2 and once for the baseline, picked at load time.
#define PH_HOT PLATTERHAND_CLONES("avx512f", "avx2", "default")

typedef double v8d __attribute__((vector_size(64)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

struct SquaresAndPeak {
  double sum;         // of the squared samples, unscaled
  std::int64_t peak;  // largest magnitude
};

typedef float v8f __attribute__((vector_size(32)));

// What the pass over a piece of samples does for the hum's meter: it writes them as floats times
// `scale` to `out` (nothing without `out`). Given `then` (the piece is a whole window, `then` the
// samples a lag before it), a kernel may also sum the comb (see `comb_sum`) into `comb`, to the
// same bits, while the samples are in registers.
struct HumPiece {
  float scale = 0.0f;
  float* out = nullptr;
  const float* then = nullptr;
  std::optional<double> comb;
};

// Sum of squares and largest magnitude of integer samples. The squares go into several
// partial sums added at the end: the total lands in a 32-bit dB level, where the order of the
// additions does not show, and independent sums let the loop run at full vector width. The
// magnitude comes from the running largest and smallest values, which costs less per sample
// than taking each one's absolute value. With `kFloats`, the same pass writes each sample as a
// float times `scale` to `out` for the hum's measure, while it is at hand.
template <bool kFloats>
[[gnu::always_inline]] inline SquaresAndPeak squares_i32_pass(const std::int32_t* s, std::size_t n, float scale,
                                                              float* out) {
  v8d a0 = {}, a1 = {};
  v8i hi = {}, lo = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8i x0, x1;
    std::memcpy(&x0, s + i, 32);
    std::memcpy(&x1, s + i + 8, 32);
    v8d d0 = __builtin_convertvector(x0, v8d);
    v8d d1 = __builtin_convertvector(x1, v8d);
    a0 += d0 * d0;
    a1 += d1 * d1;
    hi = hi > x0 ? hi : x0;
    lo = lo < x0 ? lo : x0;
    hi = hi > x1 ? hi : x1;
    lo = lo < x1 ? lo : x1;
    if constexpr (kFloats) {
      const v8f f0 = __builtin_convertvector(x0, v8f) * scale;
      const v8f f1 = __builtin_convertvector(x1, v8f) * scale;
      std::memcpy(out + i, &f0, 32);
      std::memcpy(out + i + 8, &f1, 32);
    }
  }
  v8d a = a0 + a1;
  double sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  std::int32_t top = 0, bottom = 0;
  for (int k = 0; k < 8; ++k) {
    top = std::max(top, hi[k]);
    bottom = std::min(bottom, lo[k]);
  }
  for (; i < n; ++i) {
    auto x = static_cast<double>(s[i]);
    sum += x * x;
    top = std::max(top, s[i]);
    bottom = std::min(bottom, s[i]);
    if constexpr (kFloats) out[i] = static_cast<float>(s[i]) * scale;
  }
  return {sum, std::max<std::int64_t>(top, -static_cast<std::int64_t>(bottom))};
}

PH_HOT SquaresAndPeak squares_i32(const std::int32_t* s, std::size_t n) {
  return squares_i32_pass<false>(s, n, 0.0f, nullptr);
}

PH_HOT SquaresAndPeak squares_floats_i32(const std::int32_t* s, std::size_t n, float scale, float* out) {
  return squares_i32_pass<true>(s, n, scale, out);
}

// The portable integer passes leave the comb to `comb_sum`.
SquaresAndPeak squares_i32(const std::int32_t* s, std::size_t n, HumPiece& hum) {
  return hum.out ? squares_floats_i32(s, n, hum.scale, hum.out) : squares_i32(s, n);
}

// Set by `set_portable`.
std::atomic<bool> portable_only{false};

#if defined(PH_EXPLICIT_AVX512) && !defined(PLATTERHAND_NO_CLONES)
// The same sums as `squares_i32` built for AVX-512, written out: sixteen samples a step, the
// first eight into one partial sum and the next eight into the other with fused multiply-adds,
// the same reduction and the same tail, so the result is the same bit for bit, whichever of the
// two runs. The compiler's own build splits each conversion to double in four pieces; here it is
// one instruction. `Load` gives the sixteen samples from index i as 32-bit integers.
#define PH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,fma")))

// GCC 12 builds each unmasked AVX-512 intrinsic as its masked form with an uninitialised vector
// passed through an all-ones mask, which -Wmaybe-uninitialized then reports from inside its
// headers. The masked forms below pass zeros through instead: the same instructions.
constexpr __mmask8 kAll8 = 0xFF;
constexpr __mmask16 kAll16 = 0xFFFF;

// The low or the high half of sixteen lanes.
template <int kHalf>
PH_AVX512 inline __m256i half(__m512i x) {
  return _mm512_mask_extracti64x4_epi64(_mm256_setzero_si256(), kAll8, x, kHalf);
}
template <int kHalf>
PH_AVX512 inline __m256 half(__m512 x) {
  return _mm256_castpd_ps(_mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), kAll8, _mm512_castps_pd(x), kHalf));
}
// The low or the high eight samples of sixteen, as doubles.
template <int kHalf>
PH_AVX512 inline __m512d doubles(__m512i x) {
  return _mm512_mask_cvtepi32_pd(_mm512_setzero_pd(), kAll8, half<kHalf>(x));
}
PH_AVX512 inline __m512 floats(__m512i x) { return _mm512_mask_cvtepi32_ps(_mm512_setzero_ps(), kAll16, x); }
// A product rounded on its own (never fused with an addition).
PH_AVX512 inline __m512 times(__m512 a, __m512 b) {
  return _mm512_mask_mul_round_ps(_mm512_setzero_ps(), kAll16, a, b, _MM_FROUND_CUR_DIRECTION);
}
PH_AVX512 inline __m512i larger(__m512i a, __m512i b) { return _mm512_mask_max_epi32(a, kAll16, a, b); }
PH_AVX512 inline __m512i smaller(__m512i a, __m512i b) { return _mm512_mask_min_epi32(a, kAll16, a, b); }
// The largest and the smallest of sixteen.
PH_AVX512 inline std::int32_t largest(__m512i x) {
  const __m256i a = _mm256_max_epi32(half<0>(x), half<1>(x));
  __m128i b = _mm_max_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  b = _mm_max_epi32(b, _mm_shuffle_epi32(b, 0x4E));
  return _mm_cvtsi128_si32(_mm_max_epi32(b, _mm_shuffle_epi32(b, 0xB1)));
}
PH_AVX512 inline std::int32_t smallest(__m512i x) {
  const __m256i a = _mm256_min_epi32(half<0>(x), half<1>(x));
  __m128i b = _mm_min_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  b = _mm_min_epi32(b, _mm_shuffle_epi32(b, 0x4E));
  return _mm_cvtsi128_si32(_mm_min_epi32(b, _mm_shuffle_epi32(b, 0xB1)));
}

template <bool kFloats, bool kComb, class Load>
PH_AVX512 inline SquaresAndPeak squares_avx512(std::size_t n, const Load& load, HumPiece& hum) {
  __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd();
  __m512i hi = _mm512_setzero_si512(), lo = _mm512_setzero_si512();
  // The comb's sixteen float sums, as `comb_sum`'s two sums of eight side by side.
  __m512 c = _mm512_setzero_ps();
  const __m512 scale = _mm512_set1_ps(hum.scale);
  float* const out = hum.out;
  const float* const then = hum.then;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i x = load.sixteen(i);
    const __m512d d0 = doubles<0>(x);
    const __m512d d1 = doubles<1>(x);
    a0 = _mm512_fmadd_pd(d0, d0, a0);
    a1 = _mm512_fmadd_pd(d1, d1, a1);
    hi = larger(hi, x);
    lo = smaller(lo, x);
    if constexpr (kFloats) {
      // Each product rounded on its own, as `comb_sum` does: no fused multiply-adds here.
      const __m512 f = times(floats(x), scale);
      _mm512_storeu_ps(out + i, f);
      if constexpr (kComb) {
        const __m512 d = _mm512_sub_ps(f, _mm512_loadu_ps(then + i));
        c = _mm512_add_ps(c, times(d, d));
      }
    }
  }
  alignas(64) double a[8];
  _mm512_store_pd(a, _mm512_add_pd(a0, a1));
  double sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
  std::int32_t top = largest(hi);
  std::int32_t bottom = smallest(lo);
  double comb = 0;
  if constexpr (kComb) {
    alignas(32) float e[8];
    _mm256_store_ps(e, _mm256_add_ps(half<0>(c), half<1>(c)));
    for (int k = 0; k < 8; ++k) comb += e[k];
  }
  for (; i < n; ++i) {
    const std::int32_t v = load.one(i);
    const auto x = static_cast<double>(v);
    sum = std::fma(x, x, sum);
    top = std::max(top, v);
    bottom = std::min(bottom, v);
    if constexpr (kFloats) {
      out[i] = static_cast<float>(v) * hum.scale;
      if constexpr (kComb) {
        const double d = static_cast<double>(out[i]) - static_cast<double>(then[i]);
        comb = std::fma(d, d, comb);
      }
    }
  }
  if constexpr (kComb) hum.comb = comb;
  return {sum, std::max<std::int64_t>(top, -static_cast<std::int64_t>(bottom))};
}

// The AVX-512 pass for what `hum` asks.
template <class Load>
PH_AVX512 inline SquaresAndPeak squares_avx512(std::size_t n, const Load& load, HumPiece& hum) {
  if (!hum.out) return squares_avx512<false, false>(n, load, hum);
  if (!hum.then) return squares_avx512<true, false>(n, load, hum);
  return squares_avx512<true, true>(n, load, hum);
}

struct LoadI32 {
  const std::int32_t* s;
  PH_AVX512 __m512i sixteen(std::size_t i) const { return _mm512_loadu_si512(s + i); }
  std::int32_t one(std::size_t i) const { return s[i]; }
};

// Straight from 24-bit little-endian bytes: each step loads the 48 bytes of sixteen samples (no
// further: the load is masked), puts each sample's three bytes at the top of its 32-bit lane
// and shifts them down with their sign.
struct LoadS24le {
  const std::uint8_t* p;
  __m512i place;
  PH_AVX512 __m512i sixteen(std::size_t i) const {
    const __m512i raw = _mm512_maskz_loadu_epi8((__mmask64{1} << 48) - 1, p + 3 * i);
    const __m512i placed = _mm512_mask_permutexvar_epi8(_mm512_setzero_si512(), ~__mmask64{0}, place, raw);
    return _mm512_mask_srai_epi32(_mm512_setzero_si512(), kAll16, placed, 8);
  }
  std::int32_t one(std::size_t i) const {
    const std::uint32_t u = (static_cast<std::uint32_t>(p[3 * i]) << 8) |
                            (static_cast<std::uint32_t>(p[3 * i + 1]) << 16) |
                            (static_cast<std::uint32_t>(p[3 * i + 2]) << 24);
    return static_cast<std::int32_t>(u) >> 8;
  }
};

PH_AVX512 SquaresAndPeak squares_i32_avx512(const std::int32_t* s, std::size_t n, HumPiece& hum) {
  return squares_avx512(n, LoadI32{s}, hum);
}

// Byte k of sample j's lane is byte 3j + k - 1 of the input (byte 0 is shifted out anyway).
alignas(64) constexpr std::uint8_t kS24Place[64] = {
    0,  0,  1,  2,  3,  3,  4,  5,  6,  6,  7,  8,  9,  9,  10, 11, 12, 12, 13, 14, 15, 15,
    16, 17, 18, 18, 19, 20, 21, 21, 22, 23, 24, 24, 25, 26, 27, 27, 28, 29, 30, 30, 31, 32,
    33, 33, 34, 35, 36, 36, 37, 38, 39, 39, 40, 41, 42, 42, 43, 44, 45, 45, 46, 47};

PH_AVX512 SquaresAndPeak squares_s24le_avx512(const std::uint8_t* p, std::size_t n, HumPiece& hum) {
  return squares_avx512(n, LoadS24le{p, _mm512_load_si512(kS24Place)}, hum);
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                          __builtin_cpu_supports("fma");
  return yes && !portable_only.load(std::memory_order_relaxed);
}
#else
bool has_avx512() { return false; }
SquaresAndPeak squares_i32_avx512(const std::int32_t*, std::size_t, HumPiece&) { return {}; }
SquaresAndPeak squares_s24le_avx512(const std::uint8_t*, std::size_t, HumPiece&) { return {}; }
#endif

// The sums of integer samples, by the fastest build this processor runs, with what `hum` asks.
SquaresAndPeak squares_ints(const std::int32_t* s, std::size_t n, HumPiece& hum) {
  return has_avx512() ? squares_i32_avx512(s, n, hum) : squares_i32(s, n, hum);
}

struct SquaresAndPeakF {
  double sum;
  double peak;  // NaN samples leave it alone
};

// The larger of `peak` (no NaN, at least 0) and the magnitude of `x`; `peak` when x is NaN. It is
// what std::fmax answers, but fmax is a library call here (GCC inlines it only for finite
// arithmetic), which costs more than the rest of the pass and spills every vector register.
[[gnu::always_inline]] inline double larger_magnitude(double peak, double x) {
  const double m = std::fabs(x);
  return m > peak ? m : peak;
}

// The comb (`comb_sum`) of samples `now` against `then`, sixteen at a time in two sums of eight,
// so that the loop runs at full vector width (the total lands in a 32-bit dB level). One helper
// for `comb_sum` and the float pass, so that the two give the same bits.
struct CombSums {
  v8f a0 = {}, a1 = {};

  [[gnu::always_inline]] inline void add(v8f x0, v8f x1, const float* then) {
    v8f y0, y1;
    std::memcpy(&y0, then, 32);
    std::memcpy(&y1, then + 8, 32);
    const v8f d0 = x0 - y0, d1 = x1 - y1;
    a0 += d0 * d0;
    a1 += d1 * d1;
  }
  // With the samples from `i` to `n` that did not make up sixteen.
  [[gnu::always_inline]] inline double total(const float* now, const float* then, std::size_t i,
                                             std::size_t n) const {
    const v8f a = a0 + a1;
    double sum = 0;
    for (int k = 0; k < 8; ++k) sum += a[k];
    for (; i < n; ++i) {
      const double d = static_cast<double>(now[i]) - static_cast<double>(then[i]);
      sum += d * d;
    }
    return sum;
  }
};

// With `kComb` the pass also sums the comb of the floats it writes against `then` into `comb`,
// sixteen at a time, while they are in registers.
template <bool kFloats, bool kComb = false>
[[gnu::always_inline]] inline SquaresAndPeakF squares_f32_pass(const float* s, std::size_t n, double scale, double peak,
                                                               float* out, const float* then = nullptr,
                                                               double* comb = nullptr) {
  double a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  // The largest magnitude of a set is the same whatever the order: four of them, as the sums.
  double p0 = peak, p1 = peak, p2 = peak, p3 = peak;
  auto four = [&](std::size_t i) {
    double x0 = s[i] * scale, x1 = s[i + 1] * scale, x2 = s[i + 2] * scale, x3 = s[i + 3] * scale;
    a0 += x0 * x0;
    a1 += x1 * x1;
    a2 += x2 * x2;
    a3 += x3 * x3;
    p0 = larger_magnitude(p0, x0);
    p1 = larger_magnitude(p1, x1);
    p2 = larger_magnitude(p2, x2);
    p3 = larger_magnitude(p3, x3);
  };
  const auto f = static_cast<float>(scale);
  std::size_t i = 0;
  CombSums c;
  if constexpr (kComb) {
    for (; i + 16 <= n; i += 16) {
      four(i);
      four(i + 4);
      four(i + 8);
      four(i + 12);
      v8f x0, x1;
      std::memcpy(&x0, s + i, 32);
      std::memcpy(&x1, s + i + 8, 32);
      x0 *= f;
      x1 *= f;
      std::memcpy(out + i, &x0, 32);
      std::memcpy(out + i + 8, &x1, 32);
      c.add(x0, x1, then + i);
    }
  }
  const std::size_t sixteens = i;
  for (; i + 4 <= n; i += 4) {
    four(i);
    if constexpr (kFloats) {
      out[i] = s[i] * f;
      out[i + 1] = s[i + 1] * f;
      out[i + 2] = s[i + 2] * f;
      out[i + 3] = s[i + 3] * f;
    }
  }
  double sum = (a0 + a1) + (a2 + a3);
  peak = larger_magnitude(larger_magnitude(p0, p1), larger_magnitude(p2, p3));
  for (; i < n; ++i) {
    double x = s[i] * scale;
    sum += x * x;
    peak = larger_magnitude(peak, x);
    if constexpr (kFloats) out[i] = s[i] * f;
  }
  if constexpr (kComb) *comb = c.total(out, then, sixteens, n);
  return {sum, peak};
}

PH_HOT SquaresAndPeakF squares_f32(const float* s, std::size_t n, double scale, double peak) {
  return squares_f32_pass<false>(s, n, scale, peak, nullptr);
}

PH_HOT SquaresAndPeakF squares_floats_f32(const float* s, std::size_t n, double scale, double peak, float* out) {
  return squares_f32_pass<true>(s, n, scale, peak, out);
}

PH_HOT SquaresAndPeakF squares_comb_f32(const float* s, std::size_t n, double scale, double peak, float* out,
                                        const float* then, double* comb) {
  return squares_f32_pass<true, true>(s, n, scale, peak, out, then, comb);
}

// Float samples, by every build, with what `hum` asks, the comb included.
SquaresAndPeakF squares_f32(const float* s, std::size_t n, double scale, double peak, HumPiece& hum) {
  if (!hum.out) return squares_f32(s, n, scale, peak);
  if (!hum.then) return squares_floats_f32(s, n, scale, peak, hum.out);
  double comb = 0;
  const SquaresAndPeakF r = squares_comb_f32(s, n, scale, peak, hum.out, hum.then, &comb);
  hum.comb = comb;
  return r;
}

// The sum of the squared differences between now[i] and then[i].
PH_HOT double comb_sum(const float* now, const float* then, std::size_t n) {
  CombSums c;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v8f x0, x1;
    std::memcpy(&x0, now + i, 32);
    std::memcpy(&x1, now + i + 8, 32);
    c.add(x0, x1, then + i);
  }
  return c.total(now, then, i, n);
}

// The running window shared by both makers: sums are kept in the samples' own units and scaled
// (by the square of a power of two, so exactly) when a window closes.
struct Windows {
  std::vector<float>& db;
  std::uint64_t per_window;
  double square_scale;
  double sum = 0;
  std::uint64_t count = 0;

  void close() {
    db.push_back(level_db(sum * square_scale / static_cast<double>(count)));
    sum = 0;
    count = 0;
  }

  // Splits samples [from, to) at window ends; `segment(i, k)` answers the sum of squares of k
  // samples from index i.
  template <class Segment>
  void feed(std::size_t from, std::size_t to, Segment&& segment) {
    std::size_t i = from;
    while (i < to) {
      auto k = static_cast<std::size_t>(std::min<std::uint64_t>(per_window - count, to - i));
      sum += segment(i, k);
      count += k;
      i += k;
      if (count == per_window) close();
    }
  }
};

// The one pass over `n` samples: `squares(i, k, hum)` answers the sum of squares of k samples
// from index i and does for the hum's meter what `hum` asks (`HumPiece`); the meter measures each
// window as soon as it is whole (no meter: nothing asked). The meter's room ends at window ends,
// so the windows are split where they would be without it.
template <class Squares>
void first_pass(Windows& windows, HumMeter* hum, float scale, std::size_t n, Squares&& squares) {
  if (!hum) {
    windows.feed(0, n, [&](std::size_t i, std::size_t k) {
      HumPiece none;
      return squares(i, k, none);
    });
    return;
  }
  for (std::size_t i = 0; i < n;) {
    const std::span<float> room = hum->room(n - i);
    windows.feed(i, i + room.size(), [&, from = i](std::size_t at, std::size_t k) {
      HumPiece piece;
      piece.scale = scale;
      piece.out = room.data() + (at - from);
      if (k == windows.per_window) piece.then = hum->lag_before(piece.out);
      const double sum = squares(at, k, piece);
      hum->took(k, piece.comb);
      return sum;
    });
    i += room.size();
  }
}

// ---- Mains hum ----
//
// Hum from the mains (50 or 60 Hz and their harmonics) repeats itself exactly every tenth of a
// second, and goes on under the whole recording at one level; the noise and music of a record do
// not repeat so. Half the mean square of the difference between each sample and the one a tenth
// of a second before it is the power of everything but the hum (a comb that passes no mains
// harmonic); where the recording is quiet, that is the level the window keeps once a steady hum
// is found under the recording's quietest seconds. Louder windows, where a held note could repeat
// as the hum does, lose the hum's mean power instead.

// The quietest share of the recording's seconds the hum is looked for in, and the least of them.
constexpr double kHumSeconds = 0.2;
constexpr std::size_t kLeastHumSeconds = 5;
// Of that share, only the seconds within this factor (6 dB) of the quietest: on a long side the
// groove between the tracks is a few hundredths of the recording, and the rest of the share is
// quiet music, whose power does not repeat as the hum does.
constexpr double kNearQuietest = 4.0;
// There is hum when it carries at least this share of those seconds' power: a hum much quieter
// than the noise beside it changes nothing worth taking out.
constexpr double kRepeats = 0.3;
// A steady hum: the middle half of those seconds' hum power lies within this factor (3 dB).
constexpr double kSteady = 2.0;
// A hum lies this far (1000 times, 30 dB) under the recording's typical level; anything louder
// that repeats so (a held note) is music ...
constexpr double kUnderMusic = 1000.0;
// ... unless it repeats in quiet seconds that lie apart, some more than kApartSeconds after the
// one before (lead-in, gaps and run-out, where a held note sounds in one passage), at one level
// to within kVerySteady (half a decibel, where music held in two passages moves by decibels): then
// it is the mains' hum up to kUnderMusicApart (100 times, 20 dB) under the typical level.
constexpr std::size_t kApartSeconds = 10;
constexpr double kVerySteady = 1.122;
constexpr double kUnderMusicApart = 100.0;
// Windows up to this far (30 times, 15 dB) over the hum keep the comb's power.
constexpr double kNearHum = 30.0;
// Taking the hum out never lowers a window by more than this factor (30 dB).
constexpr double kMostTakenOut = 1000.0;

}  // namespace

HumMeter::HumMeter(std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
  window_ = std::uint64_t{window_frames(sample_rate)} * ch;
  // A tenth of a second, or the least whole number of tenths that is a whole number of frames.
  for (std::uint64_t k = 1; k <= 10 && sample_rate > 0; ++k) {
    if (sample_rate * k % 10 == 0) {
      lag_ = sample_rate * k / 10 * ch;
      break;
    }
  }
  if (lag_ == 0) return;
  // A ring of whole windows holding at least the lag before the current window, and after it a
  // copy of its first window, so that a window's samples a lag before lie in one piece wherever
  // the ring turns between them. Zeros stand for the lag before the recording (the windows
  // there are not measured).
  ring_ = (lag_ + window_ + window_ - 1) / window_ * window_;
  history_.resize(static_cast<std::size_t>(ring_ + window_));
}

std::span<float> HumMeter::room(std::size_t count) {
  if (lag_ == 0) return {};
  if (at_ == ring_) at_ = 0;
  // The ring ends at a window's end.
  return {history_.data() + at_, std::min<std::size_t>(count, static_cast<std::size_t>(ring_ - at_))};
}

const float* HumMeter::lag_before(const float* window) const {
  const auto at = static_cast<std::uint64_t>(window - history_.data());
  return history_.data() + (at + ring_ - lag_) % ring_;
}

void HumMeter::took(std::size_t count, std::optional<double> comb) {
  while (count > 0) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(count, window_ - done_ % window_));
    at_ += k;
    done_ += k;
    count -= k;
    if (done_ % window_ != 0) continue;
    // A whole window, still in cache: the first lag of the recording has nothing to compare with.
    const float* now = history_.data() + at_ - window_;
    if (now == history_.data()) std::copy(now, now + window_, history_.begin() + static_cast<std::ptrdiff_t>(ring_));
    double sum = 0;
    if (done_ - window_ >= lag_) sum = comb ? *comb : comb_sum(now, lag_before(now), static_cast<std::size_t>(window_));
    differences_.push_back(static_cast<float>(sum));
  }
}

void HumMeter::take_out(std::vector<float>& db) const {
  if (lag_ == 0) return;
  auto power = [&](std::size_t w) { return std::pow(10.0, static_cast<double>(db[w]) / 10.0); };
  // Without the hum, by the comb; nothing for a window it did not cover whole.
  auto comb = [&](std::size_t w) -> std::optional<double> {
    if (w >= differences_.size() || static_cast<std::uint64_t>(w) * window_ < lag_) return std::nullopt;
    return static_cast<double>(differences_[w]) / (2.0 * static_cast<double>(window_));
  };
  const auto lag_windows = static_cast<std::size_t>((lag_ + window_ / 2) / window_);
  // Each whole second: its power, and the share of it that repeats as the hum does. A second
  // whose comb reaches back into a far louder sound (the first tenth of a second after music
  // stops dead) measures that sound, not the hum, and is left out.
  constexpr std::size_t kSecond = 100;
  struct Second {
    double power = 0, hum = 0;
    std::size_t at = 0;
  };
  std::vector<Second> seconds;
  for (std::size_t a = 0; a + kSecond <= db.size(); a += kSecond) {
    Second s;
    s.at = a / kSecond;
    double before = 0;  // the power a lag earlier, which the second's comb reads
    bool whole = true;
    for (std::size_t w = a; w < a + kSecond && whole; ++w) {
      const auto c = comb(w);
      whole = c.has_value();
      if (c) {
        s.power += power(w) / kSecond;
        s.hum += (power(w) - *c) / kSecond;
        before += power(w - lag_windows) / kSecond;
      }
    }
    if (whole && s.power > 0 && before <= s.power * kNearHum) seconds.push_back(s);
  }
  if (seconds.size() < kLeastHumSeconds) return;
  std::sort(seconds.begin(), seconds.end(), [](const Second& a, const Second& b) { return a.power < b.power; });
  const double typical = seconds[seconds.size() / 2].power;
  std::size_t quiet = std::max(
      kLeastHumSeconds, static_cast<std::size_t>(static_cast<double>(seconds.size()) * kHumSeconds));
  while (quiet > kLeastHumSeconds && seconds[quiet - 1].power > seconds[0].power * kNearQuietest) --quiet;
  std::vector<double> share, hum;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < quiet; ++i) {
    share.push_back(seconds[i].hum / seconds[i].power);
    hum.push_back(seconds[i].hum);
    at.push_back(seconds[i].at);
  }
  std::sort(share.begin(), share.end());
  std::sort(hum.begin(), hum.end());
  std::sort(at.begin(), at.end());
  const double steady = hum[hum.size() / 2];
  const double low = hum[hum.size() / 4], high = hum[hum.size() * 3 / 4];
  bool apart = false;
  for (std::size_t i = 1; i < at.size(); ++i) apart = apart || at[i] - at[i - 1] > kApartSeconds;
  const bool under_music = steady * kUnderMusic <= typical ||
                           (apart && high <= low * kVerySteady && steady * kUnderMusicApart <= typical);
  if (!(share[share.size() / 2] >= kRepeats) || !(low > 0) || !(high <= low * kSteady) || !under_music) return;

  // The comb of a window compares it with the one a lag before; the comb of the window a lag
  // later compares it with the one a lag after. Of the two, the one that does not reach into a
  // loud sound on the other side (the end of a track before a silence, the start of one after)
  // is the smaller.
  for (std::size_t w = 0; w < db.size(); ++w) {
    if (db[w] <= kSilenceDb) continue;
    const double p = power(w);
    std::optional<double> c = comb(w);
    if (const auto later = comb(w + lag_windows)) c = c ? std::fmin(*c, *later) : *later;
    const double without = c && p <= steady * kNearHum ? *c : p - steady;
    db[w] = level_db(std::fmax(without, p / kMostTakenOut));
  }
}

namespace {

constexpr std::uint64_t kBlockFrames = 65536;
// The level list is reserved from the frames the file holds, and never beyond this many
// windows (11.6 hours at 10 ms).
constexpr std::uint64_t kMaxReserved = std::uint64_t{1} << 22;

}  // namespace

void set_portable(bool portable) { portable_only.store(portable, std::memory_order_relaxed); }

std::uint32_t window_frames(std::uint32_t sample_rate) {
  return std::max<std::uint32_t>(1, base::sat_u32(base::round_half_away(0.01 * sample_rate)));
}

float level_db(double mean_square) {
  if (!(mean_square > 0)) return kSilenceDb;
  auto db = static_cast<float>(10.0 * std::log10(mean_square));
  return db < kSilenceDb ? kSilenceDb : db;
}

Result<Envelope, AudioError> compute_with(AudioReader& reader, const Progress& progress, Hum keep) {
  const AudioInfo info = reader.info();
  const std::uint64_t w = window_frames(info.sample_rate);
  const std::uint64_t channels = std::max<std::uint16_t>(info.channels, 1);
  Envelope env;
  env.db.reserve(static_cast<std::size_t>(std::min(reader.frames_present() / w + 1, kMaxReserved)));
  const double scale = info.float_ ? 1.0 : std::ldexp(1.0, -(static_cast<int>(info.bits) - 1));

  // Integer sums are unscaled and scaled at the window's end; float samples are scaled as they
  // come (scale 1), so their window closes with 1.
  Windows ints{env.db, w * channels, scale * scale};
  Windows floats{env.db, w * channels, 1.0};
  std::int64_t int_peak = 0;
  double float_peak = 0;

  HumMeter meter(info.sample_rate, info.channels);
  HumMeter* hum = keep == Hum::TakeOut && meter.measures() ? &meter : nullptr;
  const auto float_scale = static_cast<float>(scale);
  SampleBlock block;
  std::uint64_t frames_read = 0;
  // With the wide instructions, 24-bit little-endian files are summed straight from their bytes,
  // in the same blocks and window pieces as decoded samples would be.
  bool raw = has_avx512();
  for (;;) {
    if (raw) {
      auto got = reader.read_s24le(kBlockFrames);
      if (!got) {
        raw = false;  // not such a file: nothing was read
        continue;
      }
      if (!*got) return fail(std::move(got->error()));
      const std::span<const std::uint8_t> bytes = **got;
      if (bytes.empty()) break;
      const std::uint8_t* p = bytes.data();
      first_pass(ints, hum, float_scale, bytes.size() / 3, [&](std::size_t i, std::size_t k, HumPiece& piece) {
        const SquaresAndPeak r = squares_s24le_avx512(p + 3 * i, k, piece);
        int_peak = std::max(int_peak, r.peak);
        return r.sum;
      });
      frames_read += bytes.size() / 3 / channels;
      if (!progress(frames_read)) return fail(AudioError::cancelled());
      continue;
    }
    if (auto r = reader.read_into(kBlockFrames, block); !r) return fail(std::move(r.error()));
    if (block.is_end()) break;
    if (block.kind == SampleBlock::Kind::Int) {
      const std::int32_t* s = block.ints.data();
      first_pass(ints, hum, float_scale, block.ints.size(), [&](std::size_t i, std::size_t k, HumPiece& piece) {
        const SquaresAndPeak r = squares_ints(s + i, k, piece);
        int_peak = std::max(int_peak, r.peak);
        return r.sum;
      });
    } else {
      const float* s = block.floats.data();
      first_pass(floats, hum, float_scale, block.floats.size(), [&](std::size_t i, std::size_t k, HumPiece& piece) {
        const SquaresAndPeakF r = squares_f32(s + i, k, scale, float_peak, piece);
        float_peak = r.peak;
        return r.sum;
      });
    }
    frames_read += block.size() / channels;
    if (!progress(frames_read)) return fail(AudioError::cancelled());
  }
  // One reader gives one kind of block, so at most one of the two holds a part window.
  if (ints.count > 0) ints.close();
  if (floats.count > 0) floats.close();
  if (hum) hum->take_out(env.db);

  const auto rate = static_cast<double>(info.sample_rate);
  env.window_secs = static_cast<double>(w) / rate;
  env.peak = std::fmax(float_peak, static_cast<double>(int_peak) * scale);
  env.duration_secs = static_cast<double>(info.frames) / rate;
  return env;
}

Builder::Builder(std::uint32_t sample_rate, std::uint16_t channels)
    : hum_(sample_rate, channels),
      window_frames_(window_frames(sample_rate)),
      sample_rate_(sample_rate),
      channels_(std::max<std::uint16_t>(channels, 1)) {
  samples_per_window_ = static_cast<std::uint64_t>(window_frames_) * channels_;
}

void Builder::push(std::span<const float> samples) {
  Windows windows{db_, samples_per_window_, 1.0, sum_, count_};
  const float* s = samples.data();
  HumMeter* hum = hum_.measures() ? &hum_ : nullptr;
  first_pass(windows, hum, 1.0f, samples.size(), [&](std::size_t i, std::size_t k, HumPiece& piece) {
    const SquaresAndPeakF r = squares_f32(s + i, k, 1.0, peak_, piece);
    peak_ = r.peak;
    return r.sum;
  });
  sum_ = windows.sum;
  count_ = windows.count;
}

Envelope Builder::envelope() const {
  Envelope env;
  env.db = db_;
  hum_.take_out(env.db);
  env.window_secs = static_cast<double>(window_frames_) / static_cast<double>(sample_rate_);
  env.peak = peak_;
  env.duration_secs = static_cast<double>(db_.size()) * env.window_secs;
  return env;
}

}  // namespace core::audio::envelope
