/*
 * Synthesises a turntable side sample by sample: `render` walks frames forward from `at_`, moves
 * `track_` past finished tracks, refreshes the music, warp and noise gains every 16 frames, and
 * sums crackle, run-out clicks and swish, ticks, thumps, hum, rumble, band-limited hiss and
 * low-passed music noise into each channel. Randomness comes from two sources: the splitmix64
 * stream in `state_`, which makes output depend on the seed and the exact order of draws, and the
 * stateless `hashed_unit`, so a track's loudness at any instant is fixed whoever asks. `level_at`,
 * `audible_start` and `audible_end` compare that loudness with `noise_db`, which gives tests the
 * expected audible edges without rendering.
 */
#include "testing/groove.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace testing_support {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kMusicPole = 0.9;       // one-pole low-pass of the music's noise
constexpr double kRumbleHz = 25.0;
constexpr double kCrackleTau = 0.0002;   // seconds a crackle rings
constexpr double kNeedleDropSecs = 0.45;
constexpr double kLiftThumpSecs = 0.25;
constexpr double kSilentDb = -200;
// The gains are held for 16 frames between updates; at 48 kHz that is a third of a millisecond,
// well under any level shape's time scale.
constexpr std::uint64_t kGainEvery = 16;  // frames between loudness updates

// RMS dB to a linear amplitude ratio, and to a power ratio: -20 dB gives 0.1 and 0.01.
double amplitude(double db) { return std::pow(10.0, db / 20.0); }
double power(double db) { return std::pow(10.0, db / 10.0); }

// A number in [-1, 1] that `seed` and `k` alone set.
double hashed_unit(std::uint64_t seed, std::int64_t k) {
  // Mixes `seed` and `k` with two odd multipliers, then runs the splitmix64 finaliser, so
  // neighbouring `k` give unrelated values without any stored state.
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + static_cast<std::uint64_t>(k) * 0xD1B54A32D192ED03ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits scaled by 2^-52 lie in [0, 2), and subtracting 1 moves them into [-1, 1).
  return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

// The body's movement `into` seconds into a track: its phrases and its notes.
double body_moves(const GrooveTrack& t, double into) {
  double db = 0;
  if (t.phrase_db > 0 && t.phrase_secs > 0) {
    // Example: with `phrase_secs` 4 and `into` 6, `at` is 1.5, so `k` is 1 and `f` is 0.5; the
    // cosine weight (1 - cos(pi/2)) / 2 = 0.5 puts the level halfway between phrase 1's and phrase
    // 2's. The weight has zero slope at each boundary, so phrases glide into one another.
    const double at = into / t.phrase_secs;
    const auto k = static_cast<std::int64_t>(std::floor(at));
    const double f = at - static_cast<double>(k);
    const double a = hashed_unit(t.phrase_seed, k), b = hashed_unit(t.phrase_seed, k + 1);
    db += t.phrase_db * (a + (b - a) * (1.0 - std::cos(kPi * f)) / 2.0);
  }
  if (t.note_every > 0) {
    // Each note starts up to a fifth of the beat late; the one sounding is the last started.
    auto onset = [&](std::int64_t k) {
      // A note starts 0 to 0.2 beats into its slot, because 0.1 * (1 + h) spans [0, 0.2] for h in
      // [-1, 1].
      return (static_cast<double>(k) + 0.1 * (1.0 + hashed_unit(t.phrase_seed + 7, k))) * t.note_every;
    };
    auto k = static_cast<std::int64_t>(std::floor(into / t.note_every));
    // The floor picks the beat slot, but note `k` may start late within it; before its onset the
    // previous note is still the one sounding.
    if (into < onset(k)) --k;
    if (k >= 0) {
      const double len = onset(k + 1) - onset(k), x = (into - onset(k)) / len;
      const double strength = 0.75 + 0.25 * hashed_unit(t.phrase_seed + 13, k);
      // `x` runs from 0 to 1 over the note, so the level falls in a straight line from +note_db *
      // strength to -note_db * strength; `strength` lies in [0.5, 1].
      db += t.note_db * strength * (1.0 - 2.0 * std::clamp(x, 0.0, 1.0));
    } else {
      // `k` drops below 0 only while `into` lies before the first note's onset.
      db -= t.note_db;  // before the first note, the last one's tail
    }
  }
  return db;
}

// RMS of a one-pole low-pass y = a y + (1 - a) x of uniform noise in [-1, 1).
double low_pass_rms(double a) { return std::sqrt((1.0 - a) / (1.0 + a) / 3.0); }

}  // namespace

GrooveNoise pressing_noise(double hiss_db) {
  GrooveNoise noise;
  noise.hiss_db = hiss_db;
  // Every other field keeps its `GrooveNoise` default.
  noise.rumble_db = hiss_db - 9;
  noise.crackle_peak_db = hiss_db + 33;
  return noise;
}

GrooveNoise shellac_noise() {
  GrooveNoise noise = pressing_noise(-35);
  noise.crackles_per_sec = 25;
  noise.crackle_peak_db = -6;
  // Seconds per revolution at 78 rpm.
  noise.turn_secs = 60.0 / 78.0;
  noise.band_hz = 5000;
  return noise;
}

GrooveNoise picture_disc_noise() {
  GrooveNoise noise = pressing_noise(-38);
  noise.tick_db = -12;
  return noise;
}

// Channels are clamped to 1 or 2 because `music_lp_` and `band_lp_` hold two filter states each.
GrooveSide::GrooveSide(std::uint32_t sample_rate, std::uint16_t channels, double secs,
                       GrooveNoise noise, std::vector<GrooveTrack> tracks, std::uint64_t seed)
    : rate_(sample_rate),
      channels_(std::clamp<std::uint16_t>(channels, 1, 2)),
      frames_(static_cast<std::uint64_t>(std::llround(secs * sample_rate))),
      noise_(noise),
      tracks_(std::move(tracks)),
      state_(seed) {
  // Sorted by start because `render` only ever moves `track_` forward and `listed_secs` reads the
  // next element's start.
  std::sort(tracks_.begin(), tracks_.end(),
            [](const GrooveTrack& a, const GrooveTrack& b) { return a.start < b.start; });
  // The first crackle is scheduled at frame 0; `render` draws its gap there but adds no spike.
  next_crackle_ = 0;
}

std::uint64_t GrooveSide::next() {
  // splitmix64: small, fast and the same everywhere.
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// 53 random bits times 2^-53 lie in [0, 1).
double GrooveSide::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::vector<double> GrooveSide::listed_secs() const {
  std::vector<double> out;
  out.reserve(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    // Example: a track starting at 0 whose successor starts at 172.4 s is listed as 172 s,
    // whatever its own end.
    const double next = i + 1 < tracks_.size() ? tracks_[i + 1].start : tracks_[i].end;
    out.push_back(std::round(next - tracks_[i].start));
  }
  return out;
}

double GrooveSide::noise_db() const {
  // Hiss and rumble are uncorrelated, so their powers add: the defaults -53 and -62 dB give about
  // -52.5 dB.
  return 10.0 * std::log10(power(noise_.hiss_db) + power(noise_.rumble_db));
}

double GrooveSide::level_at(std::size_t track, double secs) const {
  if (track >= tracks_.size()) return kSilentDb;
  const GrooveTrack& t = tracks_[track];
  if (secs < t.start || secs >= t.end + t.applause_secs) return kSilentDb;
  // Applause: claps flutter about its level.
  if (secs >= t.end) return t.applause_db + 1.5 * std::sin(2.0 * kPi * 5.0 * (secs - t.end));
  const double into = secs - t.start;
  double db = t.level_db;
  if (t.intro_secs > 0 && into < t.intro_secs && t.pluck_every > 0) {
    // A sawtooth: every `pluck_every` seconds the level jumps back to `intro_db` and falls; with
    // 0.5 s and 20 dB/s, 0.25 s into a pluck it stands 5 dB under.
    db = t.intro_db - t.pluck_decay_db_per_sec * std::fmod(into, t.pluck_every);
  } else if (t.intro_secs > 0 && into < t.intro_secs) {
    // Phrases that swell and ebb, one a little longer than the next, over a slow climb.
    const double phrase = std::sin(2.0 * kPi * into / t.intro_swing_secs) +
                          0.5 * std::sin(2.0 * kPi * into / (0.43 * t.intro_swing_secs) + 1.0);
    // The two sines together peak at 1.5, so dividing by 1.5 keeps the swing within
    // ±`intro_swing_db`.
    db = t.intro_db + t.intro_swing_db * phrase / 1.5 + t.intro_rise_db * into / t.intro_secs;
  } else {
    db += body_moves(t, into);
  }
  // Order matters: decay, then the dip replaces the level outright, then rise and fade cap it with
  // `min`, so a rise or fade also caps a dip.
  if (t.decay_db_per_sec > 0) db -= t.decay_db_per_sec * into;
  if (t.dip_secs > 0 && into >= t.dip_at && into < t.dip_at + t.dip_secs) db = t.dip_db;
  if (t.rise_db_per_sec > 0) db = std::min(db, t.rise_from_db + t.rise_db_per_sec * into);
  if (t.fade_db_per_sec > 0) db = std::min(db, t.fade_to_db + t.fade_db_per_sec * (t.end - secs));
  return db;
}

double GrooveSide::audible_start(std::size_t track) const {
  if (track >= tracks_.size()) return 0;
  const GrooveTrack& t = tracks_[track];
  const double noise = noise_db();
  // Scans forward in 0.1 ms steps, so a track 300 s long costs up to 3 million `level_at` calls; a
  // track never reaching the noise answers its end.
  constexpr double kStep = 0.0001;
  for (double s = t.start; s < t.end; s += kStep)
    if (level_at(track, s) >= noise) return s;
  return t.end;
}

double GrooveSide::audible_end(std::size_t track) const {
  if (track >= tracks_.size()) return 0;
  const GrooveTrack& t = tracks_[track];
  const double noise = noise_db();
  constexpr double kStep = 0.0001;
  for (double s = t.end - kStep; s >= t.start; s -= kStep)
    if (level_at(track, s) >= noise) return s + kStep;
  return t.start;
}

std::optional<double> GrooveSide::needle_drop_end() const {
  if (!noise_.needle_drop) return std::nullopt;
  return *noise_.needle_drop + kNeedleDropSecs;
}

std::optional<double> GrooveSide::arm_lift_end() const {
  if (!noise_.arm_lift) return std::nullopt;
  return *noise_.arm_lift + noise_.arm_lift_secs;
}

std::size_t GrooveSide::render(std::size_t frames, float* out) {
  const double rate = static_cast<double>(rate_);
  // Uniform noise in [-1, 1) has RMS 1/sqrt(3), so multiplying by sqrt(3) makes the hiss's RMS
  // equal its amplitude.
  const double hiss = amplitude(noise_.hiss_db) * std::sqrt(3.0);
  const double rumble_pole = std::exp(-2.0 * kPi * kRumbleHz / rate);
  const double rumble = amplitude(noise_.rumble_db) / low_pass_rms(rumble_pole);
  const double music_unit = 1.0 / low_pass_rms(kMusicPole);
  // Per-frame decay of a crackle: it falls by a factor e every `kCrackleTau * rate` frames, 9.6 at
  // 48 kHz.
  const double ring = std::exp(-1.0 / (kCrackleTau * rate));
  // The mean gap in frames between crackles: 48000 / 3.5 is about 13714.
  const double crackle_gap = noise_.crackles_per_sec > 0 ? rate / noise_.crackles_per_sec : 0;
  const std::uint64_t turn = static_cast<std::uint64_t>(std::llround(noise_.turn_secs * rate));
  const double tick = noise_.tick_db ? amplitude(*noise_.tick_db) : 0;
  // A one-pole low-pass at the band limit, of the surface hiss.
  const double band = noise_.band_hz ? std::exp(-2.0 * kPi * std::min(*noise_.band_hz, rate / 2.0) / rate) : 0;
  const double band_rms = band ? low_pass_rms(band) : 0, sqrt3 = std::sqrt(3.0);
  const bool clicks = noise_.run_out_from.has_value();
  // Without a level the click peaks at 0.05, about -26 dB.
  const double click = noise_.run_out_click_db ? amplitude(*noise_.run_out_click_db) : 0.05;
  const double swish = noise_.run_out_swish_db ? amplitude(*noise_.run_out_swish_db) * std::sqrt(3.0) : 0;
  const std::uint64_t swish_len = turn / 5;
  const std::uint64_t run_out =
      clicks ? static_cast<std::uint64_t>(std::llround(*noise_.run_out_from * rate)) : 0;
  const std::optional<double> drop = noise_.needle_drop;
  const double drop_gain = noise_.needle_drop_db == 0 ? 1.0 : amplitude(noise_.needle_drop_db);
  const std::optional<double> lift = noise_.arm_lift;
  const double lifted = lift ? *lift + noise_.arm_lift_secs : 0;
  // Mains hum: the fundamental and four harmonics, each weaker than the one below.
  constexpr double kHarmonics[] = {1.0, 0.5, 0.3, 0.2, 0.1};
  double hum_scale = 0;
  if (noise_.hum_db) {
    double sum = 0;
    // Each sine of peak h has power h^2 / 2; the sum here is 0.695, and `hum_scale` makes the
    // harmonics' total RMS equal `hum_db`.
    for (double h : kHarmonics) sum += h * h / 2.0;
    hum_scale = amplitude(*noise_.hum_db) / std::sqrt(sum);
  }
  // A thump, and a rustle `len` seconds long at `db`, `x` seconds after they start.
  auto bump = [&](double x, double len, double db) {
    double v = 0;
    if (x < kLiftThumpSecs) v += 0.08 * std::exp(-x / 0.04) * std::sin(2.0 * kPi * 30.0 * x);
    if (x < len) v += amplitude(db) * std::sqrt(3.0) * signed_unit();
    return v;
  };
  // The groove noise's gain at `secs`: its own level but in a stretch or once the arm is up.
  // Asked every few frames, so its own level is worked out once, and at it the gain is 1.
  const double own = noise_db();
  // Stretches are checked after the arm lift, so a stretch overrides the off-record level, and of
  // overlapping stretches the last listed wins.
  auto noise_gain = [&](double secs) {
    double db = own;
    if (lift && secs >= lifted) db = noise_.off_record_db;
    for (const NoiseStretch& s : noise_.stretches)
      if (secs >= s.start && secs < s.end) db = s.level_db;
    if (db <= kSilentDb) return 0.0;
    return db == own ? 1.0 : amplitude(db - own);
  };

  std::size_t written = 0;
  for (; written < frames && at_ < frames_; ++written, ++at_) {
    const double secs = static_cast<double>(at_) / rate;
    // A track stays current until its applause ends; `track_` never moves back, so rendering only
    // goes forward.
    while (track_ < tracks_.size() && secs >= tracks_[track_].end + tracks_[track_].applause_secs)
      ++track_;
    const bool in_music = track_ < tracks_.size() && secs >= tracks_[track_].start;
    if (at_ % kGainEvery == 0) {
      const bool on_record = !(lift && secs >= lifted);
      warp_gain_ = noise_.warp_db != 0 && on_record
                       ? amplitude(noise_.warp_db * std::sin(2.0 * kPi * noise_.warp_hz * secs))
                       : 1.0;
      gain_ = in_music ? amplitude(level_at(track_, secs)) * music_unit * warp_gain_ : 0;
      noise_gain_ = noise_gain(secs);
    }
    // Checked every frame so the music stops as soon as a track and its applause end, not at the
    // next gain update.
    if (!in_music) gain_ = 0;

    // Crackle: Poisson arrivals, each a spike that rings for a fraction of a millisecond.
    crackle_ *= ring;
    if (crackle_gap > 0 && at_ >= next_crackle_) {
      if (at_ > 0) {
        const double db = noise_.crackle_peak_db - 20.0 * unit();
        crackle_ += (unit() < 0.5 ? -1.0 : 1.0) * amplitude(db);
      }
      // Exponential gaps by the inverse CDF: 1 - unit() lies in (0, 1], so the log stays finite,
      // and the + 1 keeps the next crackle at least a frame away.
      next_crackle_ = at_ + 1 + static_cast<std::uint64_t>(-std::log(1.0 - unit()) * crackle_gap);
    }
    // The click falls mid-turn: at 48 kHz with a 1.8 s turn, at `run_out` + 43200 + k * 86400.
    if (clicks && at_ >= run_out && (at_ - run_out) % turn == turn / 2) crackle_ += click;
    // The swish rises and falls over a fifth of a turn, before the click, while the stylus rides
    // the groove.
    double swished = 0;
    if (swish > 0 && clicks && at_ >= run_out && swish_len > 0 && !(lift && secs >= *lift)) {
      const std::uint64_t into = (at_ - run_out) % turn;
      // The swish window ends at half a turn, just where the click falls, and a half sine shapes
      // it.
      const std::uint64_t from = turn / 2 - std::min(turn / 2, swish_len);
      if (into >= from && into < from + swish_len)
        swished = swish * std::sin(kPi * static_cast<double>(into - from) / static_cast<double>(swish_len));
    }
    // A tick a third of the way through each turn, its sign alternating from one revolution to the
    // next.
    if (tick > 0 && turn > 0 && at_ % turn == turn / 3) crackle_ += (at_ / turn % 2 ? -1.0 : 1.0) * tick;

    double thump = 0;
    if (drop && secs >= *drop && secs < *drop + kNeedleDropSecs) {
      const double x = secs - *drop;
      thump = drop_gain * (0.3 * std::exp(-x / 0.06) * std::sin(2.0 * kPi * 35.0 * x) +
                           0.03 * std::exp(-x / 0.1) * signed_unit());
    }

    // The arm lifting off: a thump, and the stylus rustling over the run-out as it rises.
    if (lift && secs >= *lift && secs < lifted)
      thump += bump(secs - *lift, noise_.arm_lift_secs, noise_.arm_lift_db);
    for (std::size_t k = 0; k < noise_.handling.size(); ++k) {
      const Handling& h = noise_.handling[k];
      // A handling event lasts at least `kLiftThumpSecs`, so its thump finishes even when the
      // rustle is shorter.
      if (secs >= h.at && secs < h.at + std::max(h.secs, kLiftThumpSecs))
        thump += bump(secs - h.at, h.secs, h.db);
    }

    double hum = 0;
    // Hum is left out where the groove noise is muted, which keeps -200 dB stretches digitally
    // silent.
    if (hum_scale > 0 && noise_gain_ > 0) {
      for (std::size_t k = 0; k < std::size(kHarmonics); ++k)
        hum += kHarmonics[k] * std::sin(2.0 * kPi * noise_.hum_hz * static_cast<double>(k + 1) * secs);
      hum *= hum_scale;
    }

    // Every frame draws from the generator in a fixed order; changing the number or order of draws
    // changes every later sample for the same seed.
    rumble_lp_ = rumble_pole * rumble_lp_ + (1.0 - rumble_pole) * signed_unit();
    const double shared = signed_unit();
    const double own = signed_unit();
    const double g = noise_gain_ * warp_gain_;
    // Rumble and crackle follow both the noise gain and the warp, thumps only the warp, and hum
    // neither.
    const double common = g * (rumble * rumble_lp_ + crackle_) + warp_gain_ * thump + hum;
    // The band limit takes the hiss's highs (the music's noise lies far under it already); its
    // power stays what it was, as the level it is given is the level heard.
    auto limit = [&](std::size_t c, double x) {
      if (band == 0) return x;
      band_lp_[c] = band * band_lp_[c] + (1.0 - band) * x;
      return band_lp_[c] / band_rms / sqrt3;
    };
    if (channels_ == 1) {
      music_lp_[0] = kMusicPole * music_lp_[0] + (1.0 - kMusicPole) * shared;
      out[written] = static_cast<float>(common + (g * hiss + swished) * limit(0, signed_unit()) + gain_ * music_lp_[0]);
    } else {
      // Weights 0.8 and 0.6 keep each channel's variance (0.64 + 0.36 = 1) while the channels
      // correlate by 0.64 - 0.36 = 0.28.
      music_lp_[0] = kMusicPole * music_lp_[0] + (1.0 - kMusicPole) * (0.8 * shared + 0.6 * own);
      music_lp_[1] = kMusicPole * music_lp_[1] + (1.0 - kMusicPole) * (0.8 * shared - 0.6 * own);
      for (int c = 0; c < 2; ++c) {
        out[2 * written + static_cast<std::size_t>(c)] =
            static_cast<float>(common + (g * hiss + swished) * limit(static_cast<std::size_t>(c), signed_unit()) +
                               gain_ * music_lp_[c]);
      }
    }
  }
  return written;
}

std::vector<float> GrooveSide::render_all() {
  // Sized for the whole side; if frames were already rendered, `render` writes fewer and the tail
  // stays zero.
  std::vector<float> out(frames_ * channels_);
  render(frames_, out.data());
  return out;
}

GrooveSide faint_intro_side(double above, double secs, double swing, std::uint32_t sample_rate,
                            std::uint16_t channels, std::uint64_t seed) {
  return faint_intro_side(GrooveNoise{}, above, secs, swing, sample_rate, channels, seed);
}

GrooveSide faint_intro_side(GrooveNoise noise, double above, double secs, double swing,
                            std::uint32_t sample_rate, std::uint16_t channels, std::uint64_t seed) {
  noise.needle_drop = 0.3;
  // Example: with `secs` 10 the intro runs from 2.5 s, the body ends at 32.5 s, the run-out starts
  // at 48.5 s, the second track spans 34.5 to 46.5 s and the side lasts 50.5 s.
  const double start = 2.5, body_end = start + secs + 20;
  noise.run_out_from = body_end + 16;
  // `noise_db` depends only on the noise settings, so a 1 s side without tracks is enough to
  // measure the floor.
  const double floor = GrooveSide(sample_rate, channels, 1, noise, {}, 1).noise_db();
  GrooveTrack intro{.start = start, .end = body_end, .level_db = -16, .intro_secs = secs,
                    .intro_db = floor + above, .intro_swing_db = swing, .intro_swing_secs = 3,
                    .intro_rise_db = 3};
  GrooveTrack next{.start = body_end + 2, .end = body_end + 14, .level_db = -17};
  return GrooveSide(sample_rate, channels, body_end + 18, noise, {intro, next}, seed);
}

}  // namespace testing_support
