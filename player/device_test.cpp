/*
 * Checks how `output_config` picks a stream configuration from a fake device's advertised ranges,
 * and how `convert` remixes channels and resamples by a ratio of source frames per output frame.
 * Both are exercised with table-driven cases whose `what` text tags each failed expectation.
 */
#include "player/device.h"

#include <gtest/gtest.h>

#include "testing/fake_sound.h"

namespace {

using player::SampleFormat;
using player::device::convert;
using player::device::output_config;
using testing_support::FakeDevice;
using testing_support::range;

// One request (source rate and channels) and the device channels, rate and fill the chosen
// configuration must report.
struct ConfigCase {
  const char* what;
  std::vector<player::ConfigRange> ranges;
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint16_t want_channels;
  std::uint32_t want_rate;
  std::uint16_t want_fill;
};

// A stereo source on a mono-only range fits nowhere, so the fastest range is taken: 96000 Hz with
// fill 1. When maxima tie, the later range wins, channels included.
TEST(OutputConfig, ChoosesTheFirstFittingFloatRangeElseTheFastest) {
  const std::vector<ConfigCase> cases = {
      {"mono file on a stereo device", {range(2, 8000, 192000, SampleFormat::F32)}, 44100, 1, 2, 44100, 2},
      {"same maximum: the last wins",
       {range(2, 44100, 48000, SampleFormat::F32), range(2, 8000, 48000, SampleFormat::F32)},
       96000, 2, 2, 48000, 2},
      {"same maximum: the later range's channels",
       {range(4, 44100, 48000, SampleFormat::F32), range(6, 8000, 48000, SampleFormat::F32)},
       96000, 2, 6, 48000, 2},
      {"only a mono range", {range(1, 8000, 96000, SampleFormat::F32)}, 44100, 2, 1, 96000, 1},
      {"six channels fill two", {range(6, 8000, 192000, SampleFormat::F32)}, 48000, 2, 6, 48000, 2},
      {"integer ranges are skipped",
       {range(2, 8000, 192000, SampleFormat::I16), range(2, 48000, 48000, SampleFormat::F32)},
       44100, 2, 2, 48000, 2},
  };
  for (const auto& c : cases) {
    FakeDevice d("out", "default");
    d.outputs = c.ranges;
    auto got = output_config(d, c.rate, c.channels);
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->config.channels, c.want_channels) << c.what;
    EXPECT_EQ(got->config.rate, c.want_rate) << c.what;
    EXPECT_EQ(got->fill, c.want_fill) << c.what;
  }
}

// Ranges that hold only integer formats give a fixed message; an error from the device's range
// query passes through unchanged.
TEST(OutputConfig, Failures) {
  FakeDevice d("out", "default");
  d.outputs = std::vector{range(2, 8000, 48000, SampleFormat::I16)};
  EXPECT_EQ(output_config(d, 44100, 2).error(), "the audio device doesn't take float samples");
  d.outputs = core::fail(std::string("Device or resource busy"));
  EXPECT_EQ(output_config(d, 44100, 2).error(), "Device or resource busy");
}

// With equal channels and ratio 1, the trailing sample of an incomplete frame survives; at ratio
// 0.5 such a lone sample yields nothing.
TEST(Convert, IdentityCopiesEverythingIncludingAPartialFrame) {
  const std::vector<float> in = {0.1f, -0.2f, 0.3f, 0.4f, 0.5f};
  EXPECT_EQ(convert(in, 2, 2, 1.0), in);
}

TEST(Convert, ExactValues) {
  struct Case {
    const char* what;
    std::vector<float> in;
    std::size_t from, to;
    double ratio;
    std::vector<float> want;
  };
  // Mono to stereo at 0.5: 2 frames become 4, read at source positions 0, 0.5, 1 and 1.5; the last
  // holds the final value 1.
  const std::vector<Case> cases = {
      {"mono to stereo at half ratio", {0.0f, 1.0f}, 1, 2, 0.5, {0, 0, 0.5f, 0.5f, 1, 1, 1, 1}},
      {"stereo to mono is the mean", {1.0f, 0.0f, 0.0f, 0.0f}, 2, 1, 1.0, {0.5f, 0.0f}},
      {"ratio 2 takes every other frame", {0, 1, 2, 3, 4}, 1, 1, 2.0, {0, 2}},
      {"shorter than a frame", {0.5f}, 2, 2, 0.5, {}},
      {"empty", {}, 1, 2, 1.0, {}},
      {"stereo to six repeats the last channel", {0.25f, -0.5f}, 2, 3, 1.0, {0.25f, -0.5f, -0.5f}},
  };
  for (const auto& c : cases) EXPECT_EQ(convert(c.in, c.from, c.to, c.ratio), c.want) << c.what;
}

// 44100 frames at ratio 0.91875 give 44100 / 0.91875 = 48000 frames, and a constant input stays
// exact.
TEST(Convert, LengthFollowsTheRatio) {
  std::vector<float> in(44100 * 2, 0.25f);
  auto out = convert(in, 2, 2, 44100.0 / 48000.0);
  EXPECT_EQ(out.size(), 48000u * 2);
  for (float x : out) ASSERT_EQ(x, 0.25f);
}

}  // namespace
