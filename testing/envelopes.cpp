/*
 * Builds level envelopes by appending dB values, one per window, to a single vector. Durations in
 * seconds turn into window counts through one rounding helper, so 12 s at 0.01 s becomes 1200
 * windows. `build` copies the levels out and works out the peak and duration unless they were
 * overridden. Each appender returns the builder so calls can be chained in order.
 */
#include "testing/envelopes.h"

#include <algorithm>
#include <cmath>

#include "core/base/number.h"

namespace testing_support {

namespace {

std::size_t windows_for(double secs, double window_secs) {
  // The quotient is rounded before conversion so float error does not drop a window: 12 / 0.01 is
  // slightly under 1200 and still gives 1200.
  return core::base::sat_usize(core::base::round_half_away(secs / window_secs));
}

}  // namespace

EnvelopeBuilder::EnvelopeBuilder(double window_secs) : window_secs_(window_secs) {}

EnvelopeBuilder& EnvelopeBuilder::of(double secs, float db) {
  return windows(windows_for(secs, window_secs_), db);
}

// `end_secs` is an absolute time measured from the first window, not a length. Only growth fills
// with `db`; a shorter target never trims the vector.
EnvelopeBuilder& EnvelopeBuilder::until(double end_secs, float db) {
  std::size_t end = windows_for(end_secs, window_secs_);
  if (end > db_.size()) db_.resize(end, db);
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::windows(std::size_t count, float db) {
  db_.insert(db_.end(), count, db);
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::ramp(double secs, float from_db, float to_db) {
  std::size_t count = windows_for(secs, window_secs_);
  for (std::size_t i = 0; i < count; ++i) {
    // With one window the ramp is just `to_db`. With five windows from -60 to -20, t takes the
    // values 0, 0.25, 0.5, 0.75 and 1, giving -60, -50, -40, -30 and -20.
    double t = count == 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(count - 1);
    db_.push_back(static_cast<float>(from_db + (to_db - from_db) * t));
  }
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::jitter(double secs, float db, float spread, std::uint64_t seed) {
  std::size_t count = windows_for(secs, window_secs_);
  // The same seed always gives the same state and so the same levels; seed 0 still starts from a
  // state of 1.
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < count; ++i) {
    // splitmix64: a fixed sequence, the same on every platform.
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits divided by 2^53 give `unit` in [0, 1), so each level falls in [db - spread,
    // db + spread).
    double unit = static_cast<double>(z >> 11) / 9007199254740992.0;  // [0, 1)
    db_.push_back(static_cast<float>(db + spread * (2.0 * unit - 1.0)));
  }
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::levels(const std::vector<float>& db) {
  db_.insert(db_.end(), db.begin(), db.end());
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::peak(double peak) {
  peak_ = peak;
  return *this;
}

EnvelopeBuilder& EnvelopeBuilder::duration(double secs) {
  duration_ = secs;
  return *this;
}

double EnvelopeBuilder::secs() const { return static_cast<double>(db_.size()) * window_secs_; }

core::audio::Envelope EnvelopeBuilder::build() const {
  core::audio::Envelope e;
  e.db = db_;
  e.window_secs = window_secs_;
  if (peak_) {
    e.peak = *peak_;
  } else {
    // -120 dB is the floor. An empty envelope, or one with every level at or below -120, gets a
    // peak of 0.
    float loudest = -120.0f;
    for (float l : db_) loudest = std::fmax(loudest, l);
    // -15 dB gives about 0.178. Anything above 0 dB, such as +3 dB, would give more than 1 and is
    // capped at 1.
    e.peak = loudest <= -120.0f ? 0.0 : std::min(1.0, std::pow(10.0, loudest / 20.0));
  }
  // Without an override, the duration is the window count times the window length: 30000 × 0.01 =
  // 300 s.
  e.duration_secs = duration_ ? *duration_ : secs();
  return e;
}

}  // namespace testing_support
