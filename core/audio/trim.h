// The music span of a recorded side: where its music starts and ends once lead-in groove, run-out
// groove and stray bursts of surface noise are left out. Pure computations over the envelope, the
// levels and the quiet flags of a recording; nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"

namespace core::audio::trim {

using core::audio::Envelope;
using core::audio::gaps::Levels;

// A stretch of a recording, in seconds from its start.
struct Span {
  double start = 0;
  double end = 0;

  friend bool operator==(const Span&, const Span&) = default;
};

// One sustained sound run, as live following shows it.
struct SoundRun {
  double start = 0;    // seconds
  double end = 0;      // seconds
  bool music = false;  // music rather than groove noise

  friend bool operator==(const SoundRun&, const SoundRun&) = default;
};

// Envelope windows [start, end).
struct Windows {
  std::size_t start = 0;
  std::size_t end = 0;

  std::size_t size() const { return end > start ? end - start : 0; }
  friend bool operator==(const Windows&, const Windows&) = default;
};

// Seconds of sound past the music's last that a side may keep over a run-out close under the
// music before its end is in doubt (a last note's decay into it).
inline constexpr double kUnshownSecs = 1.4;

// What `music_in` found: the span, whether its start was moved past lead-in groove noise, and
// whether sound at either edge may or may not be music (kept in the span, for the user to judge).
struct Music {
  Span span;
  bool lead_in = false;
  bool start_doubtful = false;
  bool end_doubtful = false;
  // The level (dB) a whole second's median reaches where sound shows itself music over the
  // run-out: what an end keeps more than kUnshownSecs past the last such second is not shown to
  // be music. Unset where no run-out was measured.
  std::optional<float> shown_over;

  friend bool operator==(const Music&, const Music&) = default;
};

// The music inside the time window [start, end) seconds of a recording; nothing when no sustained
// music is found there (also when the window lies past the recording's end). `last_track` is the
// listed length in seconds of the last track whose music ends in the window, when known: a final
// sound that long is that track. Either edge keeps sound standing over the groove beside it,
// however faint, short of the turntable's own sounds; heard apart from the music it leaves that
// edge in doubt.
std::optional<Music> music_in(const Envelope& envelope, const Levels& levels,
                              const std::vector<bool>& quiet, double start, double end,
                              std::optional<double> last_track = std::nullopt);

// The sustained sound runs of windows [lo, hi): pauses shorter than 0.5 s inside the sound are
// bridged, and only runs of at least 1 s are kept; in increasing order. `window_secs` is the
// envelope's window length; flags missing past the end of `quiet` count as loud.
std::vector<Windows> sustained(double window_secs, const std::vector<bool>& quiet, std::size_t lo,
                               std::size_t hi);

// True when the run's median level lies below typical - 20 dB (an empty run is not noise).
bool groove_noise(const Envelope& envelope, const Levels& levels, Windows run);

// Which edges of the sound runs `drop_groove_noise_ends` left in doubt.
struct Doubts {
  bool start = false;
  bool end = false;
};

// Leaves out groove noise at either end of the sound runs of windows `range`, the turntable's own
// sounds (the arm lifting off, the needle dropping, hands on the arm) at either end, a run-out
// tail of quiet runs after the music and quiet runs before it. A final run that `last_track`
// seconds explain, that dies away into the groove noise, or that stands over the groove noise
// before it, is music unless the turntable made it, and stays; so does a first run standing over
// the groove before it. A run at either edge that may or may not be music stays and is reported
// in doubt. May leave `runs` empty.
Doubts drop_groove_noise_ends(const Envelope& envelope, const Levels& levels,
                              std::vector<Windows>& runs, Windows range,
                              std::optional<double> last_track = std::nullopt);

// The window where the music starts when [s, e) opens with lead-in groove noise; nothing when the
// start stays. Lead-in groove lies near the noise floor and is as steady as the side's noise,
// whose level moves `noise_movement` dB over quarter seconds and `noise_tenths` over tenths of a
// second (when known): sound that moves more is a faint intro and stays.
std::optional<std::size_t> skip_lead_in(const Envelope& envelope, const Levels& levels,
                                        std::size_t s, std::size_t e,
                                        std::optional<float> noise_movement = std::nullopt,
                                        std::optional<float> noise_tenths = std::nullopt);

// The sustained sound runs of the time window [start, end) seconds, each marked as music or
// groove noise.
std::vector<SoundRun> sound_runs(const Envelope& envelope, const Levels& levels,
                                 const std::vector<bool>& quiet, double start, double end);

}  // namespace core::audio::trim
