// Record sides as a turntable plays them, for splitting tests and benchmarks: groove noise (hiss,
// rumble, crackle, a needle drop, a run-out groove clicking once a turn, the arm lifting off,
// hands on the arm or the record, stretches where the noise is another's: the motor and preamp
// before the stylus lands, near silence before the recording starts, another pressing; a warped
// record's slow swell and ebb, mains hum under the whole recording, a tick once a revolution, a
// shellac pressing's loud hiss and narrow band, an eccentric run-out's swish) under tracks of
// band-limited noise whose loudness follows a known shape (a body steady or moving by phrases and
// notes as played music does, an intro steady, moving like played music or plucked note by note,
// a rise from far below the noise, a fade into it, a chord dying away, a quiet passage, applause
// after it). Because every track's own level is known at every
// instant, a test knows where each track becomes audible. The same seed gives the same side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace testing_support {

// One track's place and loudness shape; levels are RMS dBFS.
struct GrooveTrack {
  double start = 0;          // seconds: its first sample
  double end = 0;            // seconds: after its last sample
  double level_db = -18;     // the body
  double intro_secs = 0;     // an intro this long ...
  double intro_db = -40;     // ... at this level, steady unless told otherwise:
  double intro_swing_db = 0;   // its level swells and ebbs this far either side of intro_db ...
  double intro_swing_secs = 3;  // ... over phrases this long, as played music moves,
  double intro_rise_db = 0;     // and it climbs this far over its length
  double rise_db_per_sec = 0;  // above 0: opens rising at this rate from `rise_from_db`
  double rise_from_db = -90;
  double fade_db_per_sec = 0;  // above 0: ends fading at this rate down to `fade_to_db`
  double fade_to_db = -90;
  double decay_db_per_sec = 0;  // above 0: from its start the level falls at this rate, as a
                                // held chord dies away
  double pluck_every = 0;           // above 0: the intro is notes plucked this often, each ...
  double pluck_decay_db_per_sec = 20;  // ... starting at intro_db and dying away at this rate
  double dip_at = 0;                // a quiet passage of its own this far into the track ...
  double dip_secs = 0;              // ... this long ...
  double dip_db = -40;              // ... at this level
  double applause_secs = 0;         // applause after the track's end, this long ...
  double applause_db = -35;         // ... at about this level
  // Played music moves: its body swells and ebbs this many dB either side of level_db, phrase
  // by phrase, each phrase `phrase_secs` long at a level of its own that `phrase_seed` picks,
  // gliding into the next ...
  double phrase_db = 0;
  double phrase_secs = 4;
  std::uint64_t phrase_seed = 1;
  // ... and is struck note by note, one this often (each a little off the beat), each opening
  // up to `note_db` over the phrase's level and falling as far under it before the next.
  double note_every = 0;
  double note_db = 6;
};

// A stretch where the groove noise (hiss, rumble and crackle together) stands at `level_db`
// instead of its own level; at -200 dB or below it is digital silence.
struct NoiseStretch {
  double start = 0;  // seconds
  double end = 0;
  double level_db = -90;
};

// Hands on the arm or the record (cueing, lifting it off the platter, wiping it): a thump and a
// rustle, after which the noise goes on as before.
struct Handling {
  double at = 0;     // seconds
  double secs = 1.2;  // the rustle's length ...
  double db = -40;   // ... and level
};

struct GrooveNoise {
  double hiss_db = -53;          // RMS of the surface hiss
  double rumble_db = -62;        // RMS of the rumble below 25 Hz
  double crackles_per_sec = 3.5;
  double crackle_peak_db = -20;  // the loudest crackle's peak; the others lie up to 20 dB under
  std::optional<double> needle_drop;   // seconds: the stylus lands here (under half a second)
  double needle_drop_db = 0;           // the drop this much louder (under 0: softer) than usual
  std::optional<double> run_out_from;  // seconds: a click every 1.8 s from here on
  std::optional<double> arm_lift;      // seconds: the arm lifts off here, with a thump and a ...
  double arm_lift_secs = 1.3;          // ... rustle this long at about ...
  double arm_lift_db = -36;            // ... this level; after it only the preamp's hiss at ...
  double off_record_db = -90;          // ... this level sounds
  std::vector<NoiseStretch> stretches;  // in any order, not overlapping
  std::vector<Handling> handling;
  // A warped record: the level of everything played from it (music, groove noise, clicks, the
  // needle drop and the lift) swells and ebbs this many dB either side, this often.
  double warp_db = 0;
  double warp_hz = 0.5;
  // Mains hum under everything the recording hears but digital silence: `hum_hz` and its next
  // four harmonics, this loud together (RMS); none when absent.
  std::optional<double> hum_db;
  double hum_hz = 50;
  // One revolution of the record: 1.8 s at 33 1/3 rpm, 0.77 s at 78.
  double turn_secs = 1.8;
  // A tick once a revolution all through the side (a picture disc's seam, a scratch across the
  // grooves), its peak this loud; none when absent.
  std::optional<double> tick_db;
  // The run-out groove's click once a revolution, its peak this loud (else -26 dB), and a swish of
  // the stylus in an eccentric run-out once a revolution, a fifth of a turn of hiss this loud
  // (RMS at its height); none when absent.
  std::optional<double> run_out_click_db;
  std::optional<double> run_out_swish_db;
  // A pressing that passes nothing above this frequency (shellac, a worn acetate): its hiss
  // low-passed (the music's noise lies far under it already); none when absent.
  std::optional<double> band_hz;
};

// The groove noise of a pressing whose surface hiss lies at `hiss_db`: its rumble 9 dB under the
// hiss, its loudest crackle 33 dB over it.
GrooveNoise pressing_noise(double hiss_db);
// A 78 rpm shellac pressing: loud hiss (-35 dB), dense crackle, band-limited to 5 kHz.
GrooveNoise shellac_noise();
// A picture disc: surface noise at -38 dB and a tick once a revolution.
GrooveNoise picture_disc_noise();

class GrooveSide {
 public:
  GrooveSide(std::uint32_t sample_rate, std::uint16_t channels, double secs, GrooveNoise noise,
             std::vector<GrooveTrack> tracks, std::uint64_t seed);

  std::uint32_t sample_rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames() const { return frames_; }
  const std::vector<GrooveTrack>& tracks() const { return tracks_; }
  // Each track's length as a catalogue lists it: from its start to the next track's start (the
  // last track's to its own end), in whole seconds.
  std::vector<double> listed_secs() const;

  // Writes the next `frames` frames (interleaved, full scale 1.0), continuing where the last call
  // stopped; past the side's end it writes nothing and answers how many frames it wrote.
  std::size_t render(std::size_t frames, float* out);
  // The whole side, from a side not rendered yet (for short sides).
  std::vector<float> render_all();

  // The RMS level of the steady groove noise, hiss and rumble together.
  double noise_db() const;
  // A track's own level at `secs` (far below anything outside the track).
  double level_at(std::size_t track, double secs) const;
  // Where a track becomes audible: its own level first reaches that of the groove noise.
  double audible_start(std::size_t track) const;
  // Where a track's fade stops being audible: its level last stands at that of the noise.
  double audible_end(std::size_t track) const;
  // The end of the needle drop's thump, if the side has one.
  std::optional<double> needle_drop_end() const;
  // The end of the arm lift's rustle, if the side has one.
  std::optional<double> arm_lift_end() const;
  // The recording's length in seconds.
  double secs() const { return static_cast<double>(frames_) / rate_; }

 private:
  std::uint64_t next();
  double unit();  // [0, 1)
  double signed_unit() { return 2.0 * unit() - 1.0; }

  std::uint32_t rate_;
  std::uint16_t channels_;
  std::uint64_t frames_;
  GrooveNoise noise_;
  std::vector<GrooveTrack> tracks_;
  std::uint64_t state_;
  std::uint64_t at_ = 0;
  double music_lp_[2] = {0, 0};
  double band_lp_[2] = {0, 0};
  double rumble_lp_ = 0;
  double crackle_ = 0;  // the ringing crackle's current value
  std::uint64_t next_crackle_ = 0;
  double gain_ = 0;
  double warp_gain_ = 1;
  double noise_gain_ = 1;  // of the groove noise: 1 but in stretches and after the arm lift
  std::size_t track_ = 0;
};

// A side whose first track opens with a faint intro `above` dB over the groove noise, `secs`
// long and moving as played music does (phrases of about 3 s swelling and ebbing `swing` dB
// either side, climbing 3 dB), from 2.5 s on after a needle drop at 0.3 s; its body at -16 dB
// lasts 20 s, and a second track of 12 s follows a 2 s gap.
GrooveSide faint_intro_side(double above, double secs, double swing, std::uint32_t sample_rate,
                            std::uint16_t channels, std::uint64_t seed);
// The same over the groove noise `noise` (its needle drop and run-out set here).
GrooveSide faint_intro_side(GrooveNoise noise, double above, double secs, double swing,
                            std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t seed);

}  // namespace testing_support
