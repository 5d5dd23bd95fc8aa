// Levels and gaps of real (generated) recordings, through the file reader and the envelope.
#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "testing/audio_bytes.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::audio::gaps {
namespace {

using testing_support::Signal;
using testing_support::TempDir;

// Writes the signal as 16-bit PCM WAV in the temporary directory, then reads it back through
// `open` and `envelope::compute_with` with a callback that returns true for every value, so these
// tests measure levels exactly as a real file yields them.
Envelope envelope_of(const TempDir& dir, const Signal& signal) {
  std::string path =
      dir.write("side.wav", testing_support::wav_pcm(signal.ints(16), signal.channels(),
                                                     signal.sample_rate(), 16));
  auto reader = open(path);
  EXPECT_TRUE(reader) << reader.error().message();
  auto env = envelope::compute_with(**reader, [](std::uint64_t) { return true; });
  EXPECT_TRUE(env) << env.error().message();
  return *env;
}

TEST(GapsRecording, ThousandFramesGiveThreeLevels) {
  TempDir dir;
  // An amplitude of 0.5 is 20 log10(0.5) = -6.02 dB of full scale, which is the typical level
  // checked below.
  Envelope e = envelope_of(dir, Signal(44100, 1).constant_frames(1000, 0.5));
  EXPECT_EQ(e.db.size(), 3u);  // windows of 441, 441 and 118 frames
  Levels l = levels(e);
  EXPECT_NEAR(l.typical, -6.02, 0.01);
  EXPECT_TRUE(find_gaps_in(e, l, quiet_mask(e, l)).empty());
}

TEST(GapsRecording, DigitalSilenceInAToneIsOneGap) {
  TempDir dir;
  Envelope e = envelope_of(
      dir, Signal(44100, 1).tone_dbfs(60, 440, -20).silence(3).tone_dbfs(5, 440, -20));
  Levels l = levels(e);
  EXPECT_NEAR(l.typical, -23.01, 0.05);  // a sine's mean square is half its peak squared
  std::vector<Gap> g = find_gaps_in(e, l, quiet_mask(e, l));
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NEAR(g[0].start, 60.0, 0.01);
  EXPECT_NEAR(g[0].end, 63.0, 0.01);
  // The depth is the music's -23.01 dB minus the -120 dB that the silent windows are expected to
  // read.
  EXPECT_NEAR(g[0].depth, 120 - 23.01, 0.1);
}

}  // namespace
}  // namespace core::audio::gaps
