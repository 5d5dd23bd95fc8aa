#include "core/audio/envelope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "testing/audio_bytes.h"
#include "testing/groove.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::audio::envelope {
namespace {

using namespace testing_support;
using ::testing::Each;
using ::testing::FloatNear;

constexpr float kTol = 0.001f;  // dB

float db_of(double amplitude) { return static_cast<float>(20 * std::log10(amplitude)); }

// Opens `bytes` as a file and computes its envelope, recording every progress call.
struct Computed {
  Result<Envelope, AudioError> result = fail(AudioError::cancelled());
  std::vector<std::uint64_t> progress;
  std::string path;
};

Computed compute(const TempDir& dir, const std::string& bytes, bool go_on = true) {
  Computed c;
  c.path = dir.write("e.audio", bytes);
  auto reader = open(c.path);
  if (!reader) {
    ADD_FAILURE() << reader.error().message();
    return c;
  }
  c.result = compute_with(**reader, [&](std::uint64_t n) {
    c.progress.push_back(n);
    return go_on;
  });
  return c;
}

TEST(EnvelopeWindow, FramesPerWindow) {
  EXPECT_EQ(window_frames(44100), 441u);
  EXPECT_EQ(window_frames(48000), 480u);
  EXPECT_EQ(window_frames(96000), 960u);
  EXPECT_EQ(window_frames(192000), 1920u);
  EXPECT_EQ(window_frames(44150), 442u);  // 441.5 rounds away from zero
  EXPECT_EQ(window_frames(50), 1u);
  EXPECT_EQ(window_frames(0), 1u);
}

TEST(EnvelopeWindow, LevelOfAMeanSquare) {
  EXPECT_FLOAT_EQ(level_db(1.0), 0.0f);
  EXPECT_FLOAT_EQ(level_db(0.25), -6.0206f);
  EXPECT_EQ(level_db(0.0), -120.0f);
  EXPECT_EQ(level_db(-1.0), -120.0f);
  EXPECT_EQ(level_db(1e-20), -120.0f);
  EXPECT_EQ(level_db(std::numeric_limits<double>::quiet_NaN()), -120.0f);
}

TEST(EnvelopeCompute, ShortLastWindowHasItsOwnMean) {
  // 1000 frames at 44.1 kHz: windows of 441, 441 and 118 frames, each at its own constant.
  Signal sig(44100, 2);
  sig.constant_frames(441, 0.5).constant_frames(441, -0.25).constant_frames(118, 0.125);
  TempDir dir;
  auto c = compute(dir, wav_pcm(sig.ints(16), 2, 44100, 16));
  ASSERT_TRUE(c.result.has_value()) << c.result.error().message();
  const Envelope& e = *c.result;
  ASSERT_EQ(e.db.size(), 3u);
  EXPECT_NEAR(e.db[0], db_of(0.5), kTol);
  EXPECT_NEAR(e.db[1], db_of(0.25), kTol);
  EXPECT_NEAR(e.db[2], db_of(0.125), kTol);
  EXPECT_DOUBLE_EQ(e.peak, 0.5);
  EXPECT_DOUBLE_EQ(e.window_secs, 441.0 / 44100);
  EXPECT_DOUBLE_EQ(e.duration_secs, 1000.0 / 44100);
  EXPECT_EQ(c.progress, std::vector<std::uint64_t>{1000});
}

TEST(EnvelopeCompute, AnalyticLevelsOfEveryFormat) {
  // Constant 0.5: -6.02 dB; a full-scale 1 kHz sine (whole periods per window): -3.01 dB;
  // digital silence: -120 with peak 0.
  struct Case {
    const char* name;
    std::string bytes;
    float db;
    double peak;
    std::size_t windows;
  };
  Signal half(96000, 2);
  half.constant(0.2, 0.5);
  Signal sine(48000, 1);
  sine.tone(0.1, 1000, 1.0);
  Signal quiet(44100, 2);
  quiet.silence(0.1);
  const Case cases[] = {
      {"half-24-stereo", wav_pcm(half.ints(24), 2, 96000, 24), db_of(0.5), 0.5, 20},
      {"half-aiff16", aiff_pcm(half.ints(16), 2, 96000, 16), db_of(0.5), 0.5, 20},
      {"half-ext24in32", wav_extensible(half.ints(24), 2, 96000, 24, 32), db_of(0.5), 0.5, 20},
      {"half-float", wav_float(half.floats(), 2, 96000), db_of(0.5), 0.5, 20},
      {"sine-float", wav_float(sine.floats(), 1, 48000), -3.0103f, 1.0, 10},
      {"silence", wav_pcm(quiet.ints(16), 2, 44100, 16), -120.0f, 0.0, 10},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = compute(dir, c.bytes);
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message();
    EXPECT_EQ(r.result->db.size(), c.windows);
    EXPECT_THAT(r.result->db, Each(FloatNear(c.db, kTol)));
    EXPECT_NEAR(r.result->peak, c.peak, 1e-6);
  }
}

TEST(EnvelopeCompute, PeakCountsTheMostNegativeSample) {
  std::vector<std::int32_t> s = {0, 100, -8388608, 5};
  TempDir dir;
  auto c = compute(dir, wav_pcm(s, 1, 44100, 24));
  ASSERT_TRUE(c.result.has_value());
  EXPECT_DOUBLE_EQ(c.result->peak, 1.0);
}

TEST(EnvelopeCompute, NanSampleSilencesItsWindowAndLeavesThePeak) {
  Signal sig(44100, 1);
  sig.constant_frames(882, 0.25);
  auto f = sig.floats();
  f[10] = std::numeric_limits<float>::quiet_NaN();
  TempDir dir;
  auto c = compute(dir, wav_float(f, 1, 44100));
  ASSERT_TRUE(c.result.has_value());
  ASSERT_EQ(c.result->db.size(), 2u);
  EXPECT_EQ(c.result->db[0], -120.0f);
  EXPECT_NEAR(c.result->db[1], db_of(0.25), kTol);
  EXPECT_DOUBLE_EQ(c.result->peak, 0.25);
}

TEST(EnvelopeCompute, EmptyFileHasNoLevelsAndNoProgress) {
  TempDir dir;
  auto c = compute(dir, wav_pcm({}, 2, 44100, 16));
  ASSERT_TRUE(c.result.has_value());
  EXPECT_TRUE(c.result->db.empty());
  EXPECT_EQ(c.result->peak, 0.0);
  EXPECT_EQ(c.result->duration_secs, 0.0);
  EXPECT_TRUE(c.progress.empty());
}

TEST(EnvelopeCompute, ProgressCountsFramesPerBlockAndCanCancel) {
  Signal sig(44100, 2);
  sig.noise(3.5, 0.5, 11);  // 154350 frames: blocks of 65536, 65536 and 23278
  TempDir dir;
  auto bytes = wav_pcm(sig.ints(16), 2, 44100, 16);
  auto all = compute(dir, bytes);
  ASSERT_TRUE(all.result.has_value());
  EXPECT_EQ(all.progress, (std::vector<std::uint64_t>{65536, 131072, 154350}));
  EXPECT_EQ(all.result->db.size(), 350u);
  // Uniform noise of amplitude a has a mean square of a^2/3.
  EXPECT_THAT(all.result->db, Each(FloatNear(static_cast<float>(10 * std::log10(0.25 / 3)), 1.0f)));

  auto stopped = compute(dir, bytes, false);
  ASSERT_FALSE(stopped.result.has_value());
  EXPECT_EQ(stopped.result.error().kind(), AudioError::Kind::Cancelled);
  EXPECT_EQ(stopped.result.error().message(), "cancelled");
  EXPECT_EQ(stopped.progress, std::vector<std::uint64_t>{65536});
}

TEST(EnvelopeCompute, TruncatedFileEndsEarly) {
  Signal sig(44100, 2);
  sig.constant(0.1, 0.5);
  auto bytes = wav_pcm(sig.ints(16), 2, 44100, 16);
  bytes.resize(bytes.size() - 100);
  TempDir dir;
  auto c = compute(dir, bytes);
  ASSERT_FALSE(c.result.has_value());
  EXPECT_EQ(c.result.error().message(), c.path + ": damaged audio file: the file ends early");
}

TEST(EnvelopeCompute, ReadsFromTheReadersPosition) {
  Signal sig(44100, 1);
  sig.constant_frames(441, 0.5).constant_frames(441, 0.125);
  TempDir dir;
  auto reader = open(dir.write("p.wav", wav_pcm(sig.ints(16), 1, 44100, 16)));
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE((*reader)->seek(441).has_value());
  auto e = compute_with(**reader, [](std::uint64_t) { return true; });
  ASSERT_TRUE(e.has_value());
  ASSERT_EQ(e->db.size(), 1u);
  EXPECT_NEAR(e->db[0], db_of(0.125), kTol);
}

// 24-bit little-endian files are summed straight from their bytes, every other layout from
// decoded samples: the same samples in each give the same levels and peak, bit for bit, at
// lengths that end inside a window, inside a step of sixteen samples and across block ends.
TEST(EnvelopeCompute, TwentyFourBitFilesGiveTheSameLevelsInEveryLayout) {
  TempDir dir;
  for (std::uint16_t channels : {1, 2}) {
    for (std::size_t frames : {std::size_t{1}, std::size_t{7}, std::size_t{441 * 3 + 5}, std::size_t{65536 + 4411}}) {
      std::vector<std::int32_t> s(frames * channels);
      std::uint32_t x = 11 + static_cast<std::uint32_t>(frames);
      for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<std::int32_t>(x) >> 8;  // the whole 24-bit range, both extremes likely
      }
      s[frames * channels / 2] = -8388608;
      auto raw = compute(dir, wav_pcm(s, channels, 44100, 24));
      auto big_endian = compute(dir, aiff_pcm(s, channels, 44100, 24));
      auto wide_slots = compute(dir, wav_extensible(s, channels, 44100, 24, 32));
      ASSERT_TRUE(raw.result && big_endian.result && wide_slots.result);
      for (const auto* other : {&big_endian, &wide_slots}) {
        EXPECT_EQ(raw.result->db, other->result->db) << channels << " " << frames;
        EXPECT_EQ(raw.result->peak, other->result->peak) << channels << " " << frames;
        EXPECT_EQ(raw.progress, other->progress) << channels << " " << frames;
      }
      EXPECT_EQ(raw.result->peak, 1.0);
    }
  }
}

// ---- Mains hum ----------------------------------------------------------------------------------

// 20 s at `rate` Hz: white noise at `noise_db` RMS throughout, from 5 s to 15 s louder noise at
// -20 dB RMS (the music), and under it all a steady hum at -66 dB RMS: 50 or 60 Hz and four
// harmonics.
std::vector<float> noise_music_and_hum(double noise_db, std::optional<double> hum_hz,
                                       std::uint32_t rate = 8000) {
  const double harmonics[] = {1.0, 0.5, 0.3, 0.2, 0.1};
  double sum = 0;
  for (double h : harmonics) sum += h * h / 2;
  const double hum_scale = std::pow(10.0, -66.0 / 20) / std::sqrt(sum);
  std::uint32_t x = 7;
  auto uniform = [&] {  // [-1, 1), RMS 1/sqrt(3)
    x = x * 1664525u + 1013904223u;
    return static_cast<double>(x) / 2147483648.0 - 1.0;
  };
  std::vector<float> out(20 * rate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = t >= 5 && t < 15 ? -20.0 : noise_db;
    double v = std::sqrt(3.0) * std::pow(10.0, level / 20) * uniform();
    if (hum_hz) {
      for (std::size_t k = 0; k < std::size(harmonics); ++k)
        v += hum_scale * harmonics[k] * std::sin(2 * M_PI * *hum_hz * static_cast<double>(k + 1) * t);
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

Envelope built(const std::vector<float>& samples, std::uint32_t rate = 8000) {
  Builder b(rate, 1);
  b.push(samples);
  return b.envelope();
}

// Median of the levels of windows [a, b).
float median_db(const Envelope& e, std::size_t a, std::size_t b) {
  std::vector<float> v(e.db.begin() + static_cast<std::ptrdiff_t>(a), e.db.begin() + static_cast<std::ptrdiff_t>(b));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A hum 10 dB over the noise is taken out: the quiet seconds measure the noise alone, within a
// decibel, window by window as well as in the median, for either mains frequency; the music
// keeps its level.
TEST(EnvelopeHum, ASteadyHumIsTakenOutOfTheLevels) {
  for (double hz : {50.0, 60.0}) {
    const Envelope e = built(noise_music_and_hum(-76, hz));
    ASSERT_EQ(e.db.size(), 2000u);
    for (std::size_t a : {100u, 1600u}) {
      EXPECT_NEAR(median_db(e, a, a + 300), -76.0f, 0.5f) << hz << " Hz, from window " << a;
      std::size_t within = 0;
      for (std::size_t i = a; i < a + 300; ++i) within += std::fabs(e.db[i] + 76.0f) <= 3.0f ? 1 : 0;
      EXPECT_GE(within, 285u) << hz << " Hz: windows far from the noise's level";
    }
    EXPECT_NEAR(median_db(e, 600, 1400), -20.0f, 0.1f) << hz << " Hz";
  }
  // A file, read in blocks (24-bit samples straight from their bytes where the wide instructions
  // are), gives the levels pushed samples give.
  const std::vector<float> samples = noise_music_and_hum(-76, 60.0, 44100);
  std::vector<std::int32_t> ints;
  for (float v : samples) ints.push_back(static_cast<std::int32_t>(std::lround(v * 8388608.0)));
  TempDir dir;
  auto c = compute(dir, wav_pcm(ints, 1, 44100, 24));
  ASSERT_TRUE(c.result);
  const Envelope e = built(samples, 44100);
  EXPECT_NEAR(median_db(e, 100, 400), -76.0f, 0.5f);
  ASSERT_EQ(c.result->db.size(), e.db.size());
  for (std::size_t i = 0; i < e.db.size(); ++i) EXPECT_NEAR(c.result->db[i], e.db[i], 0.05f) << i;
}

// Under a stereo recording the hum repeats a tenth of a second of frames later, twice as many
// samples: it is taken out as under a mono one, for either mains frequency, pushed or read from a
// file.
TEST(EnvelopeHum, AHumUnderAStereoRecordingIsTakenOut) {
  for (double hz : {50.0, 60.0}) {
    const std::vector<float> mono = noise_music_and_hum(-76, hz);
    std::vector<float> stereo;
    for (float v : mono) stereo.insert(stereo.end(), {v, v});
    Builder b(8000, 2);
    b.push(stereo);
    const Envelope e = b.envelope();
    ASSERT_EQ(e.db.size(), 2000u);
    EXPECT_NEAR(median_db(e, 100, 400), -76.0f, 0.5f) << hz << " Hz";
    EXPECT_NEAR(median_db(e, 600, 1400), -20.0f, 0.1f) << hz << " Hz";
  }
  // Read from a file, where half a tenth of a second of frames would put 50 Hz out of phase.
  std::vector<std::int32_t> ints;
  for (float v : noise_music_and_hum(-76, 50.0, 44100)) {
    const auto x = static_cast<std::int32_t>(std::lround(v * 8388608.0));
    ints.insert(ints.end(), {x, x});
  }
  TempDir dir;
  auto c = compute(dir, wav_pcm(ints, 2, 44100, 24));
  ASSERT_TRUE(c.result);
  EXPECT_NEAR(median_db(*c.result, 100, 400), -76.0f, 0.5f);
}

// The hum is measured in the pass that sums the squares, the comb of each window taken as the
// window completes wherever blocks or pushes split it. Every way in gives the same levels of one
// recording with hum: 24-bit samples summed straight from a file's bytes or decoded (WAV, AIFF,
// 24 bits in 32), the same samples as floats in a file, pushed at once or in pieces of odd sizes
// that split windows, frames and steps of sixteen anywhere; by the AVX-512 kernels where the
// processor has them and by the portable ones. The integer layouts agree bit for bit; floats
// sum their squares in another order, which may show in a level's last bits and nowhere else.
TEST(EnvelopeHum, EveryWayInGivesTheSameLevels) {
  struct Portable {
    explicit Portable(bool on) { set_portable(on); }
    ~Portable() { set_portable(false); }
  };
  constexpr float kLastBits = 1e-5f;  // dB
  const std::size_t pieces[] = {1, 7, 15, 16, 17, 441, 881, 4409, 65537};
  // At 44150 Hz a tenth of a second is no whole number of windows (4415 frames, windows of 442):
  // a window's samples a lag before it begin and end inside windows.
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hum_hz;
  };
  for (const Case& rec : {Case{44100, 2, 50.0}, Case{44150, 1, 60.0}}) {
    const std::uint32_t rate = rec.rate;
    const std::uint16_t channels = rec.channels;
    SCOPED_TRACE(::testing::Message() << rate << " Hz, " << channels << " channel(s)");
    std::vector<std::int32_t> ints;
    for (float v : noise_music_and_hum(-76, rec.hum_hz, rate)) {
      const auto x = static_cast<std::int32_t>(std::lround(v * 8388608.0));
      ints.push_back(x);
      if (channels == 2) ints.push_back(-x);  // the hum upside down on the right
    }
    std::vector<float> floats;
    for (std::int32_t x : ints) floats.push_back(static_cast<float>(x) / 8388608.0f);
    const std::string files[] = {wav_pcm(ints, channels, rate, 24), aiff_pcm(ints, channels, rate, 24),
                                 wav_extensible(ints, channels, rate, 24, 32), wav_float(floats, channels, rate)};
    const char* names[] = {"24-bit WAV", "24-bit AIFF", "24 in 32", "float WAV"};
    struct Way {
      std::string name;
      Envelope env;
      bool exact;  // the same integer samples in the same blocks as the first
    };
    std::vector<Way> ways;
    TempDir dir;
    for (bool portable : {false, true}) {
      const Portable kernels(portable);
      const std::string by = portable ? ", portable" : "";
      for (std::size_t f = 0; f < std::size(files); ++f) {
        auto c = compute(dir, files[f]);
        ASSERT_TRUE(c.result) << names[f] << by;
        ways.push_back({names[f] + by, *c.result, f < 3});
      }
      Builder whole(rate, channels);
      whole.push(floats);
      ways.push_back({"pushed at once" + by, whole.envelope(), false});
      Builder pieced(rate, channels);
      for (std::size_t i = 0, k = 0; i < floats.size(); i += pieces[k++ % std::size(pieces)]) {
        pieced.push(std::span(floats).subspan(i, std::min(pieces[k % std::size(pieces)], floats.size() - i)));
      }
      ways.push_back({"pushed in pieces" + by, pieced.envelope(), false});
    }
    // A file's last part window has a level; pushed samples give whole windows only.
    const std::size_t frames = ints.size() / channels, w = window_frames(rate);
    const Envelope& first = ways[0].env;
    ASSERT_EQ(first.db.size(), (frames + w - 1) / w);
    EXPECT_NEAR(median_db(first, 100, 400), -76.0f, 0.5f);  // the hum is out
    EXPECT_NEAR(median_db(first, 600, 1400), -20.0f, 0.1f);
    // Where the recording is quiet, a window keeps the comb's level: half the mean square of the
    // differences between its samples and those a tenth of a second before, the smaller of its
    // own and that of the window a tenth of a second later. Summed here plainly, in doubles.
    const std::size_t lag = rate / 10 * channels, per = w * channels, later = (lag + per / 2) / per;
    auto comb = [&](std::size_t window) {
      double sum = 0;
      for (std::size_t i = window * per; i < (window + 1) * per; ++i) {
        const double d = static_cast<double>(floats[i]) - static_cast<double>(floats[i - lag]);
        sum += d * d;
      }
      return sum / (2.0 * static_cast<double>(per));
    };
    for (std::size_t a : {100u, 1600u}) {
      for (std::size_t i = a; i < a + 300; ++i) {
        ASSERT_NEAR(first.db[i], level_db(std::min(comb(i), comb(i + later))), 1e-4f) << "window " << i;
      }
    }
    for (const Way& way : ways) {
      SCOPED_TRACE(way.name);
      const bool pushed = way.name.starts_with("pushed");
      ASSERT_EQ(way.env.db.size(), pushed ? frames / w : first.db.size());
      EXPECT_EQ(way.env.peak, first.peak);
      if (way.exact) {
        EXPECT_EQ(way.env.db, first.db);
        continue;
      }
      float worst = 0;
      std::size_t at = 0;
      for (std::size_t i = 0; i < way.env.db.size(); ++i) {
        if (std::fabs(way.env.db[i] - first.db[i]) > worst) worst = std::fabs(way.env.db[(at = i)] - first.db[i]);
      }
      EXPECT_LE(worst, kLastBits) << "window " << at;
    }
  }
}

// Without hum, or with a hum well under the noise, the levels are those of the samples, bit for
// bit; a steady tone that is the recording's typical level is no hum either.
TEST(EnvelopeHum, NoHumLeavesTheLevelsAlone) {
  const std::vector<float> plain = noise_music_and_hum(-76, std::nullopt);
  const Envelope without = built(plain);
  Envelope expected;
  {
    std::vector<float> db;
    for (std::size_t w = 0; w < plain.size() / 80; ++w) {
      double sum = 0;
      for (std::size_t i = w * 80; i < (w + 1) * 80; ++i) sum += static_cast<double>(plain[i]) * plain[i];
      db.push_back(level_db(sum / 80));
    }
    expected.db = db;
  }
  ASSERT_EQ(without.db.size(), expected.db.size());
  for (std::size_t i = 0; i < without.db.size(); ++i) EXPECT_NEAR(without.db[i], expected.db[i], 1e-4f) << i;

  const Envelope under = built(noise_music_and_hum(-56, 50.0));  // the hum 10 dB under the noise
  EXPECT_NEAR(median_db(under, 100, 400), -55.6f, 0.5f);

  Signal tone(8000, 1);
  tone.tone_dbfs(20, 550, -40);  // repeats every tenth of a second, as hum does
  const Envelope held = built(tone.floats());
  EXPECT_NEAR(median_db(held, 100, 1900), -43.0103f, kTol);
}

// A side of short tracks that stop dead into groove gaps, with mains hum 16 dB over the groove
// noise. The first tenth of a second after a stop repeats nothing of the music that ended, so its
// comb measures the music and not the hum: a second holding it, or the stop itself, says nothing
// of the hum. The hum is still found and taken out: every gap and the run-out keep the groove
// noise's level, and the music its own. Stops fall in the last tenth of a second before a
// whole second (the next second's comb reaches back into the music), on a whole second, or
// inside one.
TEST(EnvelopeHum, AHumIsFoundUnderTracksThatStopDead) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hum_hz;
    int tracks;
    double track_secs;  // each track's length, from a whole second
    double gap_secs;
    double stop_after;  // the stop's place after the whole second
  };
  const Case cases[] = {
      {48000, 2, 50, 3, 30, 3, 0.93}, {48000, 2, 60, 4, 20, 2, 0.0},  {44100, 2, 50, 6, 6, 4, 0.0},
      {44100, 2, 60, 6, 6, 4, 0.0},   {44100, 2, 50, 3, 30, 3, 0.5},  {48000, 1, 60, 4, 20, 2, 0.95},
  };
  constexpr double kLeadIn = 3, kRunOut = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channel(s), " << c.hum_hz
                                      << " Hz hum, " << c.tracks << " tracks of " << c.track_secs << " s, stops "
                                      << c.stop_after << " s after the second");
    GrooveNoise noise = pressing_noise(-76);
    noise.crackles_per_sec = 0;
    noise.hum_db = -60;
    noise.hum_hz = c.hum_hz;
    std::vector<GrooveTrack> tracks;
    double t = kLeadIn;
    for (int i = 0; i < c.tracks; ++i) {
      tracks.push_back(GrooveTrack{.start = t, .end = t + c.track_secs + c.stop_after});
      t = tracks.back().end + c.gap_secs;
    }
    const double secs = tracks.back().end + kRunOut;
    GrooveSide side(c.rate, c.channels, secs, noise, tracks, 3);
    Builder b(c.rate, c.channels);
    b.push(side.render_all());
    const Envelope e = b.envelope();
    auto window = [](double at) { return static_cast<std::size_t>(at * 100); };
    const auto groove = static_cast<float>(side.noise_db());
    for (std::size_t i = 0; i + 1 < tracks.size(); ++i) {
      EXPECT_NEAR(median_db(e, window(tracks[i].end + 0.3), window(tracks[i + 1].start - 0.2)), groove, 1.0f)
          << "gap " << i + 1;
    }
    EXPECT_NEAR(median_db(e, window(tracks.back().end + 0.3), window(secs - 0.2)), groove, 1.0f) << "run-out";
    EXPECT_NEAR(median_db(e, window(tracks[0].start + 1), window(tracks[0].end - 1)), -18.0f, 0.5f) << "music";
  }
}

// On a side of several minutes the groove (lead-in, gaps, run-out) is a few hundredths of the
// recording; the hum is still found under it, though the quietest fifth of the side's seconds
// is mostly quiet music.
TEST(EnvelopeHum, AHumIsFoundUnderALongSideWithLittleGroove) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hum_hz;
    double hum_over_db;  // the hum's level over the groove noise
    std::vector<double> track_secs;
    double gap_secs;
  };
  const Case cases[] = {
      {8000, 1, 50, 12, {180, 120, 240}, 2.5},
      {8000, 1, 60, 16, {60, 90, 150, 70, 100}, 2},
      {11025, 2, 50, 10, {200, 130}, 3},
  };
  constexpr double kLeadIn = 3, kRunOut = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channel(s), " << c.hum_hz
                                      << " Hz hum " << c.hum_over_db << " dB over the groove, "
                                      << c.track_secs.size() << " tracks");
    GrooveNoise noise = pressing_noise(-76);
    noise.crackles_per_sec = 0;
    noise.hum_hz = c.hum_hz;
    std::vector<GrooveTrack> tracks;
    double t = kLeadIn;
    for (std::size_t i = 0; i < c.track_secs.size(); ++i) {
      tracks.push_back(GrooveTrack{.start = t,
                                   .end = t + c.track_secs[i],
                                   .phrase_db = 6,
                                   .phrase_seed = i + 1,
                                   .note_every = 0.4,
                                   .note_db = 8});
      t = tracks.back().end + c.gap_secs;
    }
    const double secs = tracks.back().end + kRunOut;
    const double groove_db = GrooveSide(c.rate, c.channels, secs, noise, tracks, 5).noise_db();
    noise.hum_db = groove_db + c.hum_over_db;
    GrooveSide side(c.rate, c.channels, secs, noise, tracks, 5);
    Builder b(c.rate, c.channels);
    b.push(side.render_all());
    const Envelope e = b.envelope();
    // At 11025 Hz a window is 110 frames, a little under a hundredth of a second.
    auto window = [&e](double at) { return static_cast<std::size_t>(at / e.window_secs); };
    const auto groove = static_cast<float>(groove_db);
    EXPECT_NEAR(median_db(e, window(0.5), window(kLeadIn - 0.2)), groove, 1.0f) << "lead-in";
    for (std::size_t i = 0; i + 1 < tracks.size(); ++i) {
      EXPECT_NEAR(median_db(e, window(tracks[i].end + 0.3), window(tracks[i + 1].start - 0.2)), groove, 1.0f)
          << "gap " << i + 1;
    }
    EXPECT_NEAR(median_db(e, window(tracks.back().end + 0.3), window(secs - 0.2)), groove, 1.0f) << "run-out";
  }
}

// A loud hum, 27 to 29.8 dB under the music of a side of several minutes (a preamp hum on a quiet
// pressing): it repeats under the lead-in, every gap and the run-out at one level, to a tenth of a
// decibel, where a held note that loud repeats in one place. It is found and taken out there too:
// every gap keeps the groove noise's level. A note held as steadily, as far under the music, in
// one quiet passage of a recording with no quieter groove, is music: its level stays; and so is
// the same note held in two passages apart, 2 dB louder in one than in the other.
TEST(EnvelopeHum, ALoudHumSteadyInEveryGapIsFoundThoughCloseUnderTheMusic) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double hum_hz;
    double under_music_db;  // the hum's level under the music's body
    std::vector<double> track_secs;
  };
  const Case cases[] = {
      {8000, 1, 50, 29.8, {150, 120, 200}},
      {8000, 1, 60, 28, {90, 60, 130, 80}},
      {11025, 2, 50, 27, {180, 140}},
      {8000, 2, 60, 29.5, {240, 100}},
  };
  constexpr double kLeadIn = 3, kRunOut = 6, kGap = 2.5, kMusicDb = -18;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channel(s), " << c.hum_hz
                                      << " Hz hum " << c.under_music_db << " dB under the music");
    GrooveNoise noise = pressing_noise(-62);
    noise.crackles_per_sec = 0;
    noise.hum_hz = c.hum_hz;
    noise.hum_db = kMusicDb - c.under_music_db;
    std::vector<GrooveTrack> tracks;
    double t = kLeadIn;
    for (std::size_t i = 0; i < c.track_secs.size(); ++i) {
      tracks.push_back(GrooveTrack{.start = t,
                                   .end = t + c.track_secs[i],
                                   .level_db = kMusicDb,
                                   .phrase_db = 4,
                                   .phrase_seed = i + 3,
                                   .note_every = 0.5,
                                   .note_db = 5});
      t = tracks.back().end + kGap;
    }
    const double secs = tracks.back().end + kRunOut;
    GrooveSide side(c.rate, c.channels, secs, noise, tracks, 9);
    Builder b(c.rate, c.channels);
    b.push(side.render_all());
    const Envelope e = b.envelope();
    auto window = [&e](double at) { return static_cast<std::size_t>(at / e.window_secs); };
    const auto groove = static_cast<float>(side.noise_db());
    EXPECT_NEAR(median_db(e, window(0.5), window(kLeadIn - 0.2)), groove, 1.0f) << "lead-in";
    for (std::size_t i = 0; i + 1 < tracks.size(); ++i) {
      EXPECT_NEAR(median_db(e, window(tracks[i].end + 0.3), window(tracks[i + 1].start - 0.2)), groove, 1.0f)
          << "gap " << i + 1;
    }
    EXPECT_NEAR(median_db(e, window(tracks.back().end + 0.3), window(secs - 0.2)), groove, 1.0f) << "run-out";
  }

  // Music (noise at -21 dB RMS) with a passage of 12 s where a note 27 dB under it is held alone.
  const double music = std::sqrt(3.0) * std::pow(10.0, -21.0 / 20);
  std::vector<float> samples = Signal(8000, 1).noise(40, music, 1).floats();
  const std::vector<float> note = Signal(8000, 1).tone_dbfs(12, 550, -45).floats();
  const std::vector<float> after = Signal(8000, 1).noise(40, music, 2).floats();
  samples.insert(samples.end(), note.begin(), note.end());
  samples.insert(samples.end(), after.begin(), after.end());
  const Envelope e = built(samples);
  EXPECT_NEAR(median_db(e, 4100, 5100), -48.0103f, 0.01f) << "the held note";

  const std::vector<float> again = Signal(8000, 1).tone_dbfs(12, 550, -47).floats();
  const std::vector<float> end = Signal(8000, 1).noise(20, music, 3).floats();
  samples.insert(samples.end(), again.begin(), again.end());
  samples.insert(samples.end(), end.begin(), end.end());
  const Envelope twice = built(samples);
  EXPECT_NEAR(median_db(twice, 4100, 5100), -48.0103f, 0.01f) << "the note held first";
  EXPECT_NEAR(median_db(twice, 9300, 10300), -50.0103f, 0.01f) << "the note held again";
}

// ---- Builder ------------------------------------------------------------------------------------

TEST(EnvelopeBuilder, OnlyCompletedWindowsCount) {
  Builder b(44100, 2);
  std::vector<float> one_and_half(441 * 2 * 3 / 2, 0.5f);
  one_and_half.back() = -0.75f;  // in the incomplete window: counts for the peak only
  b.push(one_and_half);
  Envelope e = b.envelope();
  ASSERT_EQ(e.db.size(), 1u);
  EXPECT_NEAR(e.db[0], db_of(0.5), kTol);
  EXPECT_DOUBLE_EQ(e.duration_secs, 0.01);
  EXPECT_DOUBLE_EQ(e.window_secs, 0.01);
  EXPECT_DOUBLE_EQ(e.peak, 0.75);

  // The rest of the second window, pushed one odd-sized piece (half a frame) at a time.
  std::vector<float> rest(441, 0.5f);
  b.push(std::span(rest).first(1));
  b.push(std::span(rest).subspan(1));
  e = b.envelope();
  ASSERT_EQ(e.db.size(), 2u);
  EXPECT_NEAR(e.db[1], static_cast<float>(10 * std::log10((881 * 0.25 + 0.5625) / 882)), kTol);
  EXPECT_DOUBLE_EQ(e.duration_secs, 0.02);
}

TEST(EnvelopeBuilder, ZeroChannelsActsAsMono) {
  Builder zero(48000, 0), mono(48000, 1);
  std::vector<float> s(480 * 3, 0.1f);
  zero.push(s);
  mono.push(s);
  EXPECT_EQ(zero.envelope(), mono.envelope());
  EXPECT_EQ(zero.envelope().db.size(), 3u);
}

TEST(EnvelopeBuilder, AgreesWithComputeWith) {
  Signal sig(44100, 2);
  sig.tone(0.3, 220, 0.6).silence(0.1).noise(0.2, 0.3, 5);
  TempDir dir;
  auto c = compute(dir, wav_float(sig.floats(), 2, 44100));
  ASSERT_TRUE(c.result.has_value());
  Builder b(44100, 2);
  auto f = sig.floats();
  for (std::size_t i = 0; i < f.size(); i += 1001) {
    b.push(std::span(f).subspan(i, std::min<std::size_t>(1001, f.size() - i)));
  }
  Envelope e = b.envelope();
  ASSERT_EQ(e.db.size(), c.result->db.size());
  for (std::size_t i = 0; i < e.db.size(); ++i) EXPECT_NEAR(e.db[i], c.result->db[i], 1e-4f) << i;
  EXPECT_EQ(e.peak, c.result->peak);
}

}  // namespace
}  // namespace core::audio::envelope
