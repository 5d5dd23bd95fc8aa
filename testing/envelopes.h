// Envelopes written as dB sequences, so level, gap and splitting cases need no audio files:
//   EnvelopeBuilder().of(12, -120).until(300, -15).build()
// is 12 s of digital silence, then -15 dB up to 300 s, in 10 ms windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/audio/envelope.h"

namespace testing_support {

class EnvelopeBuilder {
 public:
  // Windows of `window_secs` seconds (10 ms unless told).
  explicit EnvelopeBuilder(double window_secs = 0.01);

  // `secs` seconds of `db` (round(secs / window_secs) windows, halves away from zero).
  EnvelopeBuilder& of(double secs, float db);
  // `db` from the current end up to `end_secs` (nothing when already there or beyond).
  EnvelopeBuilder& until(double end_secs, float db);
  // `count` windows of `db`.
  EnvelopeBuilder& windows(std::size_t count, float db);
  // `secs` seconds going in equal steps from `from_db` to `to_db` (both ends included).
  EnvelopeBuilder& ramp(double secs, float from_db, float to_db);
  // `secs` seconds of `db` ± `spread` dB, from a fixed pseudo-random sequence of `seed`: music
  // that is not a flat line, the same on every run.
  EnvelopeBuilder& jitter(double secs, float db, float spread, std::uint64_t seed = 1);
  // The given levels as they are.
  EnvelopeBuilder& levels(const std::vector<float>& db);

  // Overrides of what `build` works out: peak = 10^(loudest level / 20), capped at 1;
  // duration = windows × window_secs.
  EnvelopeBuilder& peak(double peak);
  EnvelopeBuilder& duration(double secs);

  std::size_t size() const { return db_.size(); }
  // Seconds built so far (windows × window_secs).
  double secs() const;

  core::audio::Envelope build() const;

 private:
  double window_secs_;
  std::vector<float> db_;
  std::optional<double> peak_;
  std::optional<double> duration_;
};

}  // namespace testing_support
