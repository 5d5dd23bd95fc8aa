// Every sample the export writes, measures or verifies comes through `TrackSamples`: one track's
// frames of a recording, unchanged, requantised with TPDF dither, or scaled as floats. The sample
// peak and the 8x oversampled true peak of a stretch are measured through it too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/audio/audio.h"
#include "core/base/result.h"
#include "core/base/unset.h"

namespace core::export_ {

// How a track's samples become output samples; chosen per track by the plan.
struct GainMode {
  // Blocks pass unchanged (integers stay right-justified, floats stay floats).
  struct Copy {
    bool operator==(const Copy&) const = default;
  };
  // sample x scale, TPDF dither, rounded half away from zero, clamped to a signed `bits` integer.
  // `scale` converts source units to output integer units and holds the album gain.
  struct Requantize {
    std::uint16_t bits = 24;
    double scale = 1.0;
    bool operator==(const Requantize&) const = default;
  };
  // float sample x factor, kept a float, never clamped. Float sources only.
  struct FloatGain {
    double factor = 1.0;
    bool operator==(const FloatGain&) const = default;
  };

  std::variant<Copy, Requantize, FloatGain> kind;

  GainMode() = default;
  GainMode(Copy v) : kind(v) {}        // NOLINT: a mode converts implicitly
  GainMode(Requantize v) : kind(v) {}  // NOLINT
  GainMode(FloatGain v) : kind(v) {}   // NOLINT

  bool is_requantize() const { return std::holds_alternative<Requantize>(kind); }
  bool operator==(const GainMode&) const = default;
};

namespace samples {

// Frames asked for per read by every caller.
inline constexpr std::uint64_t kBlockFrames = 65536;

// XORed into every seed. Writing and verification must agree on it, so it never changes.
inline constexpr std::uint64_t kDitherBase = 0x9E3779B97F4A7C15ULL;

// The xorshift64* generator behind the dither; the state is never 0.
class Dither {
 public:
  // seed XOR kDitherBase, or 1 when that is 0.
  explicit Dither(std::uint64_t seed);
  // One step's output turned into a value uniform in [-0.5, 0.5).
  double next();
  std::uint64_t state() const { return state_; }

 private:
  friend void requantize(Dither&, double, std::uint16_t, const std::int32_t*, const float*, std::size_t,
                         std::int32_t*);
  std::uint64_t state_;
};

// n samples (integers when `in_i` is set, else floats) x scale plus two dither draws each, rounded
// half away from zero, clamped to a signed `bits` integer, not-a-number to 0. `out` may be `in_i`.
void requantize(Dither& dither, double scale, std::uint16_t bits, const std::int32_t* in_i, const float* in_f,
                std::size_t n, std::int32_t* out);
// The same one sample at a time: the reference the fast path is held to.
void requantize_plain(Dither& dither, double scale, std::uint16_t bits, const std::int32_t* in_i,
                      const float* in_f, std::size_t n, std::int32_t* out);
// The fast path's rounding and clamping alone, on values given: ties cannot be placed through the
// dither, so tests reach them here.
void round_clamp(const double* v, std::size_t n, std::uint16_t bits, std::int32_t* out);

// One track's frames [start, end) of a recording, transformed by its gain mode. Two readers opened
// with the same arguments deliver bit-identical blocks. One thread at a time.
class TrackSamples {
 public:
  // Fails with the reader's open or seek error.
  static Result<TrackSamples, audio::AudioError> open(const std::string& path, std::uint64_t start,
                                                      std::uint64_t end, GainMode gain,
                                                      std::uint64_t seed);

  TrackSamples(TrackSamples&&) noexcept = default;
  TrackSamples& operator=(TrackSamples&&) noexcept = default;

  // The next block of at most `max_frames` frames; End once the track is delivered (the reader is
  // not touched then). Fails with the reader's error, or "the file ends before the track does"
  // (damaged audio) when the recording stops first.
  Result<audio::SampleBlock, audio::AudioError> next(std::uint64_t max_frames);
  // The same into `block`, reusing its storage.
  Result<void, audio::AudioError> next_into(std::uint64_t max_frames, audio::SampleBlock& block);

  // The gain-mode transformation of one block, in place; used by `next`.
  void apply(audio::SampleBlock& block);

  const audio::AudioInfo& info() const { return reader_->info(); }
  std::uint64_t remaining() const { return remaining_; }
  const GainMode& gain() const { return gain_; }

 private:
  TrackSamples() = default;

  std::string path_;
  GainMode gain_;
  std::unique_ptr<audio::AudioReader> reader_;
  std::uint64_t remaining_ = 0;
  Dither dither_{0};
};

// Asked once before each block a measurement reads; answering true ends the measurement there,
// and what it answers then means nothing.
using Stop = std::function<bool()>;

// Linear sample peak of frames [start, end) (1.0 = full scale). Samples that are not finite are
// skipped. Fails with the reader's errors.
Result<double, audio::AudioError> peak(const std::string& path, std::uint64_t start, std::uint64_t end,
                                       const Stop& stop = {});

// Linear true peak of frames [start, end), 8x oversampled with a 32-tap Kaiser-windowed sinc.
// Samples that are not finite are skipped. Fails with the reader's errors.
Result<double, audio::AudioError> true_peak(const std::string& path, std::uint64_t start,
                                            std::uint64_t end, const Stop& stop = {});

// The part [from, to) of that measure of [start, end): the points between frame from - 1 and
// frame to - 1 (and after the last frame, for the part that ends the stretch), each worked out
// from the same neighbours as in the whole measure, across the part's edges. Parts that tile a
// stretch thus measure the same points as the whole, and can be measured side by side.
Result<double, audio::AudioError> true_peak_part(const std::string& path, std::uint64_t start, std::uint64_t end,
                                                 std::uint64_t from, std::uint64_t to, const Stop& stop = {});

using Taps = std::array<double, 32>;

// The 32 taps of phase p (1 to 7): the signal at window position 15 + p/8.
Taps interpolator(int phase);

// The state of one true-peak measurement. Feed it de-interleaved channel samples, `scan` after
// each block, `finish` at the end.
class TruePeak {
 public:
  // Each channel's history starts with `lead` zeros (16 at the start of a stretch; fewer where
  // the samples before a part stand in for them).
  explicit TruePeak(std::size_t channels, std::size_t lead = 16);

  // Growing a history leaves the new slots unset, for the caller to fill.
  using History = base::UnsetVector<double>;

  // Appends the next samples of one channel (already scaled to full scale 1.0).
  History& history(std::size_t channel) { return histories_[channel]; }
  // Every complete window of every channel; raises the peak and keeps each history's last 31.
  void scan();
  // `zeros` zeros after each channel (16 at the end of a stretch), a last scan; answers the peak.
  double finish(std::size_t zeros = 16);
  double peak() const { return peak_; }

  // The plain window loop instead of the vector one, and no chunk skip: for tests that show the
  // shortcuts change nothing.
  void set_plain(bool plain) { plain_ = plain; }
  void set_skip(bool skip) { skip_ = skip; }

 private:
  void scan_history(History& x);

  std::array<Taps, 7> taps_;
  std::vector<History> histories_;
  double bound_ = 1.0;
  double peak_ = 0.0;
  bool plain_ = false;
  bool skip_ = true;
};

}  // namespace samples
}  // namespace core::export_
