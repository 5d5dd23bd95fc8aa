// The loudness envelope: one dB level per 10 ms window of a recording, the reduced form every
// analysis and waveform picture works on. Made from a whole file (`compute_with`) or block by
// block while recording (`envelope::Builder`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/audio/audio.h"
#include "core/base/result.h"

namespace core::audio {

// The loudness of a recording. Window i covers frames [i*w, (i+1)*w) with
// w = window_frames(sample_rate); all channels of a window count together.
struct Envelope {
  // 10*log10(mean square), one per window, never below -120; a steady mains hum under the whole
  // recording is taken out (`HumMeter`).
  std::vector<float> db;
  double window_secs = 0;    // w / sample rate
  double peak = 0;           // largest sample magnitude, full scale 1.0
  double duration_secs = 0;  // length in seconds

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

namespace envelope {

using core::audio::Envelope;

// The level given to digital silence and the floor of every level.
inline constexpr float kSilenceDb = -120.0f;

// Frames per 10 ms window: max(1, round(0.01 * rate)), halves away from zero (441 at 44.1 kHz,
// 480 at 48 kHz, 960 at 96 kHz).
std::uint32_t window_frames(std::uint32_t sample_rate);

// 10*log10(mean square) as a float, raised to -120; a mean square not above 0 (or NaN) is -120.
float level_db(double mean_square);

// Measures the mains hum under a recording as its samples arrive, and takes it out of the
// recording's window levels: see `compute_with`. Samples come frame by frame, channel by channel,
// at full scale 1.0, written by the pass that sums the window squares as it reads them.
class HumMeter {
 public:
  HumMeter(std::uint32_t sample_rate, std::uint16_t channels);

  // False without a sample rate: then there is nothing to feed or take out.
  bool measures() const { return lag_ > 0; }

  // Room for the next interleaved samples, after those handed over before: up to `count` of them
  // (at least one), ending at a window's end unless all `count` fit. Written in turn and handed
  // over with `took`, a piece at a time.
  std::span<float> room(std::size_t count);
  // The samples a lag before a whole window that starts at `window` in the room, in one piece.
  const float* lag_before(const float* window) const;
  // Hands over the next `count` samples of the room; each window they complete is measured at
  // once, while its samples are in cache. `comb`: for a whole window, its comb (the sum of the
  // squared differences between its samples and those `lag_before` it) as the pass summed it.
  void took(std::size_t count, std::optional<double> comb = std::nullopt);

  // Lowers each level (`db[i]` of window i, as the envelope gives it) by the power of a steady
  // hum found under the measured part of the recording; no change when there is none.
  void take_out(std::vector<float>& db) const;

 private:
  std::uint64_t lag_ = 0;     // samples (not frames) a tenth of a second apart; 0 when none
  std::uint64_t window_ = 1;  // samples in a window
  std::uint64_t done_ = 0;    // samples handed over so far
  // The samples lately handed over, in a ring of `ring_` (see the constructor); the next goes
  // to at_.
  std::vector<float> history_;
  std::uint64_t ring_ = 0;
  std::uint64_t at_ = 0;
  // Per whole window: the sum of the squared differences between each sample and the one a lag
  // before it (0 for windows that start less than a lag into the recording).
  std::vector<float> differences_;
};

// Called after every block with the frames read so far; answering false stops the computation.
using Progress = std::function<bool(std::uint64_t frames_read)>;

// Whether the envelope's levels lose a steady mains hum (`HumMeter`), or are those of the samples
// as they are (what the hum's measure costs is seen against it).
enum class Hum { TakeOut, Keep };

// Reads `reader` from its current position to its end, 65536 frames at a time. A steady mains
// hum under the whole recording is taken out of its levels unless `hum` keeps it. Fails with the
// reader's error, or Cancelled when `progress` answers false (noticed between blocks).
Result<Envelope, AudioError> compute_with(AudioReader& reader, const Progress& progress,
                                          Hum hum = Hum::TakeOut);

// The portable kernels instead of the AVX-512 ones where the processor has them, as on one
// without them: for tests that show the two give the same levels. The program never sets it.
void set_portable(bool portable);

// The incremental maker fed with captured blocks while a recording runs. Not locked: its owner
// serialises `push` and `envelope`.
class Builder {
 public:
  // Channels 0 counts as 1.
  Builder(std::uint32_t sample_rate, std::uint16_t channels);

  // Interleaved samples at full scale 1.0, any count (need not be whole frames).
  void push(std::span<const float> samples);

  // The completed windows so far (the incomplete one is left out), a steady mains hum taken out
  // as `compute_with` does; duration_secs = completed windows * window_secs; peak includes every
  // sample pushed. The Builder goes on unchanged.
  Envelope envelope() const;

 private:
  HumMeter hum_;
  std::vector<float> db_;
  std::uint64_t samples_per_window_ = 1;
  double sum_ = 0;
  std::uint64_t count_ = 0;
  double peak_ = 0;
  std::uint32_t window_frames_ = 1;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 1;
};

}  // namespace envelope
}  // namespace core::audio
