// The loudness envelope: one dB level per 10 ms window of a recording, the reduced form every
// analysis and waveform picture works on. Made from a whole file (`compute_with`) or block by
// block while recording (`envelope::Builder`).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "core/audio/audio.h"
#include "core/base/result.h"

namespace core::audio {

// The loudness of a recording. Window i covers frames [i*w, (i+1)*w) with
// w = window_frames(sample_rate); all channels of a window count together.
struct Envelope {
  std::vector<float> db;     // 10*log10(mean square), one per window, never below -120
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

// Called after every block with the frames read so far; answering false stops the computation.
using Progress = std::function<bool(std::uint64_t frames_read)>;

// Reads `reader` from its current position to its end, 65536 frames at a time. Fails with the
// reader's error, or Cancelled when `progress` answers false (noticed between blocks).
Result<Envelope, AudioError> compute_with(AudioReader& reader, const Progress& progress);

// The incremental maker fed with captured blocks while a recording runs. Not locked: its owner
// serialises `push` and `envelope`.
class Builder {
 public:
  // Channels 0 counts as 1.
  Builder(std::uint32_t sample_rate, std::uint16_t channels);

  // Interleaved samples at full scale 1.0, any count (need not be whole frames).
  void push(std::span<const float> samples);

  // The completed windows so far (the incomplete one is left out); duration_secs = completed
  // windows * window_secs; peak includes every sample pushed. The Builder goes on unchanged.
  Envelope envelope() const;

 private:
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
