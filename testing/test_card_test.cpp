/*
 * Checks that the test card behaves like a sound card. It verifies that arecord records its
 * counter gap-free, that it offers only the rates, format and channels of its spec, that it
 * overruns and skips ahead once more than its buffer waits, and that it answers busy, stalls or
 * disconnects on the home's switches. Each test builds a TestCardHome and opens "card" through
 * open_card. Streaming tests then configure and start the PCM, and counter_of reads the counter
 * back from a block.
 */
#include "testing/test_card.h"

#include <alsa/asoundlib.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "testing/command.h"

namespace testing_support {
namespace {

// Lets a Pcm close itself even when an ASSERT leaves the test early.
struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Error handler that drops alsa-lib's messages, so expected failures such as a busy open print
// nothing.
void quiet(const char*, int, const char*, int, const char*, ...) {}

// On failure returns an empty Pcm and, if `error` is given, stores alsa's negative code there,
// e.g. -EBUSY while "busy" is on.
Pcm open_card(const std::string& name, int* error = nullptr) {
  snd_lib_error_set_handler(&quiet);
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (error) *error = err;
  return Pcm(err < 0 ? nullptr : pcm);
}

// 48 kHz stereo S32_LE in 20 ms periods and a 100 ms buffer, prepared.
void configure(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm, hw), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S32_LE), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_channels(pcm, hw, 2), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_rate(pcm, hw, 48000, 0), 0);
  // 960 frames at 48000 Hz is 20 ms, and the 4800-frame buffer below is 100 ms.
  ASSERT_EQ(snd_pcm_hw_params_set_period_size(pcm, hw, 960, 0), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_buffer_size(pcm, hw, 4800), 0);
  ASSERT_EQ(snd_pcm_hw_params(pcm, hw), 0);
  ASSERT_EQ(snd_pcm_prepare(pcm), 0);
}

// The counter of the first frame of `samples` (interleaved stereo S32_LE).
std::uint32_t counter_of(const std::vector<std::int32_t>& samples) {
  // The top 24 bits of the sample hold the value. Adding 0x800000 and masking gives the counter,
  // e.g. a first sample of 0x80000000 shifts to -0x800000 and gives 0.
  return static_cast<std::uint32_t>((samples[0] >> 8) + 0x800000) & 0xFFFFFF;
}

TEST(TestCard, ArecordRecordsItGapFree) {
  TestCardHome home;
  const std::string raw = home.dir().file("card.raw");
  const auto rec = run_command({"arecord", "-q", "-D", "card", "-f", "S32_LE", "-r", "192000", "-c",
                                "2", "-d", "2", "-t", "raw", raw});
  ASSERT_EQ(rec.status, 0) << "arecord could not record the test card (alsa-utils installed?): "
                           << rec.err;
  const std::string bytes = read_all(raw);
  std::vector<std::int32_t> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  // count_pattern wants one 24-bit value per sample, but arecord leaves the value in the top three
  // bytes of each S32_LE sample.
  for (auto& s : samples) s >>= 8;
  PatternCount count;
  count_pattern(count, samples, 2);
  // 2 s at 192000 Hz is 384000 frames.
  EXPECT_EQ(count.frames, 2u * 192000);
  EXPECT_EQ(count.lost, 0u);
  EXPECT_EQ(count.wrong, 0u);
  EXPECT_EQ(count.first, 0u);
}

TEST(TestCard, OffersItsRatesFormatAndChannelsOnly) {
  TestCardHome home({CardSpec{.name = "card", .rates = {44100, 48000, 96000, 192000}, .format = "S16_LE", .channels = 1}});
  auto pcm = open_card("card");
  ASSERT_TRUE(pcm);
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(pcm.get(), hw), 0);
  // Only the listed rates pass, and rates between them such as 88200 fail, so the card offers a
  // list and not a range.
  for (unsigned r : {44100u, 48000u, 96000u, 192000u})
    EXPECT_EQ(snd_pcm_hw_params_test_rate(pcm.get(), hw, r, 0), 0) << r;
  for (unsigned r : {8000u, 88200u, 176400u, 384000u})
    EXPECT_NE(snd_pcm_hw_params_test_rate(pcm.get(), hw, r, 0), 0) << r;
  EXPECT_EQ(snd_pcm_hw_params_test_format(pcm.get(), hw, SND_PCM_FORMAT_S16_LE), 0);
  EXPECT_NE(snd_pcm_hw_params_test_format(pcm.get(), hw, SND_PCM_FORMAT_S32_LE), 0);
  EXPECT_EQ(snd_pcm_hw_params_test_channels(pcm.get(), hw, 1), 0);
  EXPECT_NE(snd_pcm_hw_params_test_channels(pcm.get(), hw, 2), 0);
}

TEST(TestCard, OverrunsWhenMoreThanTheBufferWaitsAndTheFramesAreGone) {
  TestCardHome home;
  auto pcm = open_card("card");
  ASSERT_TRUE(pcm);
  ASSERT_NO_FATAL_FAILURE(configure(pcm.get()));
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::vector<std::int32_t> block(960 * 2);
  // within the buffer: nothing is lost
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  // After 70 ms about 3360 frames wait, within the buffer, so a whole period is there and it
  // starts at counter 0.
  ASSERT_GE(snd_pcm_readi(pcm.get(), block.data(), 960), 960);
  EXPECT_EQ(counter_of(block), 0u);
  // 300 ms unread in a 100 ms buffer: an overrun
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms more is 14400 frames against a 4800-frame buffer.
  EXPECT_EQ(snd_pcm_avail_update(pcm.get()), -EPIPE);
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_XRUN);
  ASSERT_EQ(snd_pcm_recover(pcm.get(), -EPIPE, 1), 0);
  // After recovery the stream is only prepared and has to be started again.
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(snd_pcm_readi(pcm.get(), block.data(), 960), 960);
  // the restart goes on from the present: the frames not read are gone
  EXPECT_GE(counter_of(block), 48000u * 37 / 100);
}

TEST(TestCard, AnswersBusyOrGoesAwayOrStallsOnDemand) {
  TestCardHome home;
  home.set("busy", true);
  int err = 0;
  EXPECT_FALSE(open_card("card", &err));
  EXPECT_EQ(err, -EBUSY);
  home.set("busy", false);

  auto pcm = open_card("card");
  ASSERT_TRUE(pcm);
  ASSERT_NO_FATAL_FAILURE(configure(pcm.get()));
  ASSERT_EQ(snd_pcm_start(pcm.get()), 0);
  std::vector<std::int32_t> block(960 * 2);
  // stalled: nothing arrives, and no overrun either; a reader looking while the switch is made
  // never sees the position go back (which alsa-lib would take for a wrap of the whole boundary)
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  // Reads every whole period waiting, so the stall begins with less than a period pending.
  while (snd_pcm_avail_update(pcm.get()) >= 960)
    ASSERT_EQ(snd_pcm_readi(pcm.get(), block.data(), 960), 960);
  home.set("stall", true);
  // a file's time comes from a coarse clock and may lie before the last look: make it so
  {
    struct timespec then {};
    clock_gettime(CLOCK_REALTIME, &then);
    then.tv_nsec -= 60'000'000;
    // Borrows a second when the 60 ms step crosses zero, e.g. tv_nsec 20000000 becomes 960000000
    // with tv_sec one less.
    if (then.tv_nsec < 0) then.tv_nsec += 1'000'000'000, then.tv_sec -= 1;
    const struct timespec times[2] = {then, then};
    ASSERT_EQ(utimensat(AT_FDCWD, home.dir().file("control/stall").c_str(), times, 0), 0);
  }
  // About 50 ms of looks 0.5 ms apart: avail must stay between 0 and the buffer size throughout.
  for (int i = 0; i < 100; ++i) {
    const auto looked = snd_pcm_avail_update(pcm.get());
    ASSERT_GE(looked, 0) << "look " << i;
    ASSERT_LE(looked, 4800) << "look " << i;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto avail = snd_pcm_avail_update(pcm.get());
  EXPECT_GE(avail, 0);
  EXPECT_LE(avail, 4800);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // 250 ms later nothing more has arrived and no overrun has happened.
  EXPECT_EQ(snd_pcm_avail_update(pcm.get()), avail);
  home.set("stall", false);
  home.set("gone", true);
  // The card is noticed as disconnected on this update, after which reads fail with -ENODEV.
  snd_pcm_avail_update(pcm.get());
  EXPECT_EQ(snd_pcm_state(pcm.get()), SND_PCM_STATE_DISCONNECTED);
  EXPECT_EQ(snd_pcm_readi(pcm.get(), block.data(), 960), -ENODEV);
}

}  // namespace
}  // namespace testing_support
