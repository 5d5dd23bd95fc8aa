#include "player/recorder.h"

#include <atomic>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <cmath>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/audio/audio.h"
#include "player/wav_writer.h"
#include "testing/fake_clock.h"
#include "testing/fake_sound.h"
#include "testing/temp_dir.h"

namespace {

using namespace player;
using namespace player::recorder;
using testing_support::FakeClock;
using testing_support::FakeDevice;
using testing_support::FakeHost;
using testing_support::FakeStream;
using testing_support::range;
using testing_support::TempDir;

std::vector<std::uint32_t> v(std::initializer_list<std::uint32_t> l) { return l; }

TEST(PickRate, Table) {
  struct Case {
    std::vector<std::uint32_t> rates;
    std::uint32_t wanted;
    std::optional<std::uint32_t> want;
  };
  const std::vector<Case> cases = {
      {v({44100, 48000}), 48000, 48000},
      {v({44100, 48000}), 96000, 48000},
      {v({48000, 96000}), 44100, 96000},
      {v({44100, 96000, 192000}), 176400, 96000},
      {v({}), 44100, std::nullopt},
      {v({192000}), 44100, 192000},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_rate(c.rates, c.wanted), c.want) << c.wanted;
}

TEST(RateText, WholeAndFractionalKilohertz) {
  EXPECT_EQ(rate_text(48000), "48 kHz");
  EXPECT_EQ(rate_text(192000), "192 kHz");
  EXPECT_EQ(rate_text(44100), "44.1 kHz");
  EXPECT_EQ(rate_text(176400), "176.4 kHz");
}

TEST(InputDevices, DefaultFirstTooLowAndNullLeftOut) {
  FakeHost host;
  auto usb = host.add("USB Audio, Direct hardware device", "hw:CARD=USB,DEV=0");
  usb->inputs = std::vector{range(2, 44100, 96000, SampleFormat::I32)};
  auto phone = host.add("Headset", "plughw:1");
  phone->inputs = std::vector{range(1, 8000, 32000, SampleFormat::I16)};
  auto null = host.add("Discard all samples", "null");
  null->inputs = std::vector{range(2, 1, 384000, SampleFormat::I16)};
  auto broken = host.add("Broken", "hw:2");
  broken->inputs = core::fail(std::string("Input/output error"));
  auto speaker = host.add("Speaker", "hw:3");
  speaker->input = false;
  speaker->inputs = std::vector{range(2, 44100, 48000, SampleFormat::I16)};
  auto odd = host.add("Odd formats", "hw:4");
  odd->inputs = std::vector{range(2, 44100, 48000, SampleFormat::Other)};
  auto second = host.add("Line in", "plughw:5");
  second->inputs = std::vector{range(2, 44100, 48000, SampleFormat::F32)};
  auto server = host.add("Default ALSA device", "default");
  server->inputs = std::vector{range(2, 1, 384000, SampleFormat::F32)};
  host.set_default_input(server);

  const auto list = input_devices(host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (InputDevice{"alsa:default", "Default ALSA device",
                                  v({44100, 48000, 88200, 96000, 176400, 192000}), true, false}));
  EXPECT_EQ(list[1], (InputDevice{"alsa:hw:CARD=USB,DEV=0", "USB Audio, Direct hardware device",
                                  v({44100, 48000, 88200, 96000}), false, true}));
  EXPECT_EQ(list[2].key, "alsa:plughw:5");
  EXPECT_EQ(list[2].direct, false);

  host.set_devices_error("no cards");
  EXPECT_TRUE(input_devices(host).empty());
}

TEST(InputDevices, ADeviceWithoutIdentifierIsKeyedByName) {
  FakeHost host;
  auto d = host.add("Loose device", std::nullopt);
  d->inputs = std::vector{range(2, 48000, 48000, SampleFormat::I16)};
  const auto list = input_devices(host);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].key, "Loose device");
  EXPECT_EQ(list[0].direct, std::nullopt);
}

// A host with one input device, opened through the recorder.
struct Rig {
  FakeHost host;
  std::shared_ptr<FakeDevice> device;
  explicit Rig(std::vector<ConfigRange> ranges, std::string pcm = "hw:CARD=USB,DEV=0") {
    device = host.add("USB Audio", pcm);
    device->inputs = std::move(ranges);
    host.set_default_input(device);
  }
  std::shared_ptr<FakeHost> share() { return std::shared_ptr<FakeHost>(&host, [](FakeHost*) {}); }
  Result<std::unique_ptr<Recorder>, std::string> open(std::uint32_t rate = 48000,
                                                      std::uint16_t bits = 24,
                                                      std::optional<std::string> key = std::nullopt) {
    return Recorder::open(share(), std::move(key), rate, bits);
  }
  FakeStream& stream() { return *device->wait_stream(); }
};

TEST(OpenStream, ConfigurationChoice) {
  struct Case {
    const char* what;
    std::vector<ConfigRange> ranges;
    std::uint16_t bits;
    std::uint16_t want_channels;
    SampleFormat want_format;
  };
  const auto i16 = SampleFormat::I16, i32 = SampleFormat::I32, f32 = SampleFormat::F32;
  const std::vector<Case> cases = {
      {"i32 before f32 at 16 bits", {range(2, 8000, 192000, f32), range(2, 8000, 192000, i32)}, 16, 2, i32},
      {"i32 before f32 at 24 bits", {range(2, 8000, 192000, f32), range(2, 8000, 192000, i32)}, 24, 2, i32},
      {"i16 for 16 bits", {range(2, 8000, 192000, i32), range(2, 8000, 192000, i16)}, 16, 2, i16},
      {"i32 for 24 bits", {range(2, 8000, 192000, i16), range(2, 8000, 192000, i32)}, 24, 2, i32},
      {"mono before four channels", {range(4, 8000, 192000, i32), range(1, 8000, 192000, i32)}, 24, 1, i32},
      {"stereo before mono", {range(1, 8000, 192000, i32), range(2, 8000, 192000, i32)}, 24, 2, i32},
      {"six channels only", {range(6, 8000, 192000, f32)}, 24, 6, f32},
      {"only ranges holding the rate", {range(2, 96000, 192000, i16), range(1, 8000, 48000, f32)}, 16, 1, f32},
  };
  for (const auto& c : cases) {
    Rig rig(c.ranges);
    auto rec = rig.open(48000, c.bits);
    ASSERT_TRUE(rec) << c.what << ": " << rec.error();
    auto& s = rig.stream();
    EXPECT_EQ(s.config.channels, c.want_channels) << c.what;
    EXPECT_EQ(s.config.format, c.want_format) << c.what;
    EXPECT_EQ(s.config.rate, 48000u) << c.what;
    EXPECT_EQ((*rec)->channels(), std::min<std::uint16_t>(c.want_channels, 2)) << c.what;
  }
}

TEST(OpenStream, RateNoteAdviceAndDither) {
  {
    Rig rig({range(2, 44100, 48000, SampleFormat::I16)});
    auto rec = rig.open(96000, 24);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)->rate(), 48000u);
    EXPECT_EQ((*rec)->note(), "USB Audio can't record at 96 kHz; recording at 48 kHz");
    EXPECT_EQ((*rec)->advice(), std::nullopt);
    EXPECT_FALSE((*rec)->dither());
    EXPECT_EQ((*rec)->bits(), 24);
  }
  {
    Rig rig({range(2, 44100, 192000, SampleFormat::F32)}, "default");
    auto rec = rig.open(44100, 16);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)->note(), std::nullopt);
    EXPECT_EQ((*rec)->advice(), std::string(kServerAdvice));
    EXPECT_EQ(std::string(kServerAdvice).size(), 221u);
    EXPECT_TRUE((*rec)->dither());
  }
}

TEST(OpenStream, FailureTexts) {
  FakeHost host;
  auto shared_host = std::shared_ptr<FakeHost>(&host, [](FakeHost*) {});
  auto open = [&](std::optional<std::string> key) {
    auto r = Recorder::open(shared_host, std::move(key), 48000, 24);
    return r ? std::string("opened") : r.error();
  };
  EXPECT_EQ(open(std::nullopt), "no input device found: plug one in, or pick one in Settings");
  EXPECT_EQ(open("alsa:hw:9"),
            "the input device 'alsa:hw:9' isn't connected: plug it in, or pick another in Settings");
  auto d = host.add("Card", "hw:1");
  d->inputs = core::fail(std::string("Input/output error"));
  EXPECT_EQ(open("alsa:hw:1"), "Card can't record: Input/output error");
  d->inputs = std::vector{range(2, 8000, 192000, SampleFormat::Other)};
  EXPECT_EQ(open("Card"),
            "Card offers only sample formats Platterhand can't take: pick another input in Settings");
  d->inputs = std::vector{range(2, 8000, 32000, SampleFormat::I16)};
  EXPECT_EQ(open("alsa:hw:1"), "Card can't record at any rate Platterhand uses (44.1 to 192 kHz)");
  d->inputs = std::vector{range(2, 8000, 48000, SampleFormat::I16)};
  d->build_error = [](const StreamConfig&) { return std::optional<std::string>("busy"); };
  EXPECT_EQ(open("alsa:hw:1"), "couldn't open Card: busy");
  d->build_error = nullptr;
  d->start_error = [](const StreamConfig&) { return std::optional<std::string>("no clock"); };
  EXPECT_EQ(open("alsa:hw:1"), "couldn't start Card: no clock");
  host.set_devices_error("Host is down");
  EXPECT_EQ(open("alsa:hw:1"), "Host is down");
}

TEST(OpenStream, DefaultConfigurationRetriedOnlyAtARateTheAnalysisTakes) {
  for (std::uint32_t default_rate : {48000u, 8000u, 22050u, 384000u}) {
    Rig rig({range(2, 8000, 384000, SampleFormat::I32)});
    rig.device->default_input = StreamConfig{2, default_rate, SampleFormat::I16, std::nullopt};
    rig.device->start_error = [](const StreamConfig& c) -> std::optional<std::string> {
      if (c.format == SampleFormat::I32) return "no i32 after all";
      return std::nullopt;
    };
    auto rec = rig.open(96000, 24);
    if (default_rate == 48000) {
      ASSERT_TRUE(rec) << rec.error();
      EXPECT_EQ((*rec)->rate(), 48000u);
      EXPECT_FALSE((*rec)->dither());  // i16 device, 24-bit file
    } else {
      ASSERT_FALSE(rec) << default_rate;
      EXPECT_EQ(rec.error(), "couldn't start USB Audio: no i32 after all") << default_rate;
    }
  }
}

// ---- Capture callback and meter ----------------------------------------------------------------

float peak_of(Shared& s, int c) { return std::bit_cast<float>(s.peaks[c].load()); }

TEST(Take, PeaksClipsNanAndPartialFrames) {
  {
    Shared s;
    auto cb = build(std::shared_ptr<Shared>(&s, [](Shared*) {}), SampleFormat::I16, 2, 2);
    const std::int16_t block[] = {32767, -16384, 0, 0};
    cb(std::span<const std::int16_t>(block));
    EXPECT_EQ(peak_of(s, 0), 0.999969482421875f);
    EXPECT_EQ(peak_of(s, 1), 0.5f);
    EXPECT_TRUE(s.clip_flags[0].load());
    EXPECT_FALSE(s.clip_flags[1].load());
  }
  {
    Shared s;
    auto cb = build(std::shared_ptr<Shared>(&s, [](Shared*) {}), SampleFormat::I32, 1, 1);
    const std::int32_t block[] = {INT_MIN};
    cb(std::span<const std::int32_t>(block));
    EXPECT_EQ(peak_of(s, 0), 1.0f);
    EXPECT_TRUE(s.clip_flags[0].load());
  }
  {
    Shared s;
    const float nan = std::nanf("");
    const float block[] = {nan, nan, nan, nan};
    take(s, block, 2, 2);
    EXPECT_EQ(peak_of(s, 0), 0.0f);
    EXPECT_EQ(peak_of(s, 1), 0.0f);
    const float partial[] = {0.25f, 0.5f, 0.75f, 0.9f, 1.0f};  // the 1.0 is a partial frame
    take(s, partial, 2, 2);
    EXPECT_EQ(peak_of(s, 0), 0.75f);
    EXPECT_EQ(peak_of(s, 1), 0.9f);
    EXPECT_FALSE(s.clip_flags[0].load());
    take(s, partial, 0, 2);  // no channels: nothing
  }
}

TEST(Take, SixChannelsKeepTheFirstTwoAndQueueThem) {
  Shared s;
  auto ch = std::make_shared<Channels>();
  s.sink = std::make_unique<Sink>(ch);
  const float block[] = {0.1f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f, 0.3f, 0.4f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f};
  take(s, block, 6, 2);
  EXPECT_EQ(peak_of(s, 0), 0.3f);
  EXPECT_EQ(peak_of(s, 1), 0.4f);
  auto got = ch->blocks.try_pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
}

TEST(Take, AFullQueueCountsDroppedFramesAndABusySinkDropsSilently) {
  Shared s;
  auto ch = std::make_shared<Channels>();
  s.sink = std::make_unique<Sink>(ch);
  const std::vector<float> block(2 * 10, 0.1f);
  for (std::size_t i = 0; i < kQueueBlocks; ++i) take(s, block, 2, 2);
  EXPECT_EQ(s.dropped_frames.load(), 0u);
  take(s, block, 2, 2);
  take(s, block, 2, 2);
  EXPECT_EQ(s.dropped_frames.load(), 20u);
  std::thread holder;
  {
    std::lock_guard lock(s.sink_mutex);
    take(s, block, 2, 2);  // the sink lock is held (same thread: try_lock fails on another)
  }
  EXPECT_EQ(s.dropped_frames.load(), 20u);
}

TEST(ErrorCallback, SortsKindsAndTheFirstFailureWins) {
  auto s = std::make_shared<Shared>();
  auto cb = error_callback(s);
  cb({ErrorKind::DeviceBusy, "busy"});
  cb({ErrorKind::RealtimeDenied, "no rt"});
  EXPECT_EQ(s->failure_text(), std::nullopt);
  cb({ErrorKind::Xrun, "overrun"});
  cb({ErrorKind::Xrun, "overrun"});
  EXPECT_EQ(s->xruns.load(), 2u);
  cb({ErrorKind::Rerouted, "moved"});
  EXPECT_TRUE(s->rerouted.load());
  cb({ErrorKind::DeviceNotAvailable, "unplugged"});
  cb({ErrorKind::Backend, "later"});
  EXPECT_EQ(s->failure_text(), "the input device stopped: unplugged");
}

TEST(Meter, PeaksResetAtEveryReadingAndClipLightsLastFiveSeconds) {
  Rig rig({range(2, 44100, 48000, SampleFormat::I16)});
  auto rec = std::move(*rig.open(48000, 16));
  auto& stream = rig.stream();
  const std::int16_t block[] = {32767, -16384};
  stream.push(std::span<const std::int16_t>(block));
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
  auto m = rec->meter_at(t0);
  ASSERT_EQ(m.peak_db.size(), 2u);
  EXPECT_NEAR(m.peak_db[0], -0.000265f, 0.00001f);
  EXPECT_NEAR(m.peak_db[1], -6.0206f, 0.0001f);
  EXPECT_EQ(m.clipped, (std::vector<bool>{true, false}));
  m = rec->meter_at(t0 + std::chrono::milliseconds(4999));
  EXPECT_EQ(m.peak_db, (std::vector<float>{-120.0f, -120.0f}));
  EXPECT_EQ(m.clipped, (std::vector<bool>{true, false}));
  m = rec->meter_at(t0 + std::chrono::seconds(5));
  EXPECT_EQ(m.clipped, (std::vector<bool>{false, false}));
  // a stamp in the future counts as no time passed
  stream.push(std::span<const std::int16_t>(block));
  (void)rec->meter_at(t0 + std::chrono::seconds(20));
  EXPECT_EQ(rec->meter_at(t0 + std::chrono::seconds(10)).clipped, (std::vector<bool>{true, false}));

  // during a recording a clip stays lit until the stop, then for 5 s from the reading that saw it
  TempDir dir;
  ASSERT_TRUE(rec->start(dir.file("take.wav")));
  stream.push(std::span<const std::int16_t>(block));
  (void)rec->meter_at(t0 + std::chrono::seconds(30));
  EXPECT_EQ(rec->meter_at(t0 + std::chrono::seconds(60)).clipped, (std::vector<bool>{true, false}));
  ASSERT_TRUE(rec->stop());
  EXPECT_EQ(rec->meter_at(t0 + std::chrono::seconds(34)).clipped, (std::vector<bool>{true, false}));
  EXPECT_EQ(rec->meter_at(t0 + std::chrono::seconds(35)).clipped, (std::vector<bool>{false, false}));
}

// ---- Recorder ----------------------------------------------------------------------------------

std::string bytes_of(const std::string& path) { return testing_support::read_all(path); }

TEST(WavHeader, SixteenAndTwentyFourBitLayouts) {
  const auto h16 = WavWriter::header(48000, 2, 16, 400);
  const std::vector<std::uint8_t> want16 = {
      'R', 'I', 'F', 'F', 0xB4, 0x01, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
      1,   0,   2,   0,   0x80, 0xBB, 0, 0, 0x00, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a',
      0x90, 0x01, 0, 0};
  EXPECT_EQ(h16, want16);
  const auto h24 = WavWriter::header(96000, 2, 24, 6);
  const std::vector<std::uint8_t> want24 = {
      'R', 'I', 'F', 'F', 66, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0,
      0xFE, 0xFF, 2, 0, 0x00, 0x77, 0x01, 0, 0x00, 0xCA, 0x08, 0, 6, 0, 24, 0,
      22, 0, 24, 0, 3, 0, 0, 0,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,
      'd', 'a', 't', 'a', 6, 0, 0, 0};
  EXPECT_EQ(h24, want24);
}

struct Recording {
  Rig rig;
  std::unique_ptr<Recorder> rec;
  TempDir dir;
  std::string path;
  Recording(SampleFormat format, std::uint16_t bits, std::uint16_t channels = 2,
            std::uint32_t rate = 48000)
      : rig({range(channels, 44100, 192000, format)}) {
    auto r = rig.open(rate, bits);
    EXPECT_TRUE(r) << r.error();
    rec = std::move(*r);
    path = dir.file("take.wav");
  }
  FakeStream& stream() { return rig.stream(); }
};

// The samples of a WAV file as read by the core's reader (independent of the writer).
std::vector<std::int32_t> read_ints(const std::string& path, core::audio::AudioInfo* info = nullptr) {
  auto reader = core::audio::open(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message());
  if (!reader) return {};
  if (info) *info = (*reader)->info();
  std::vector<std::int32_t> out;
  for (;;) {
    auto block = (*reader)->read(65536);
    EXPECT_TRUE(block);
    if (!block) break;
    if (block->is_end()) break;
    const auto& ints = block->ints;
    out.insert(out.end(), ints.begin(), ints.end());
  }
  return out;
}

TEST(Recorder, EmptyTakesHaveExactHeaders) {
  for (std::uint16_t bits : {16, 24}) {
    Recording r(SampleFormat::F32, bits);
    ASSERT_TRUE(r.rec->start(r.path));
    auto stopped = r.rec->stop();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->frames, 0u);
    const auto want = WavWriter::header(48000, 2, bits, 0);
    EXPECT_EQ(bytes_of(r.path), std::string(want.begin(), want.end()));
  }
}

TEST(Recorder, FullScaleRoundingWithoutDither) {
  // an i16 device at 16 bits: no dither
  Recording r(SampleFormat::F32, 24);
  ASSERT_FALSE(r.rec->dither());
  ASSERT_TRUE(r.rec->start(r.path));
  const float nan = std::nanf("");
  const float block[] = {1.0f, -1.0f, 0.5f, nan, 2.0f, -2.0f};
  r.stream().push(std::span<const float>(block));
  ASSERT_TRUE(r.rec->stop());
  EXPECT_EQ(read_ints(r.path), (std::vector<std::int32_t>{8388607, -8388608, 4194304, 0, 8388607, -8388608}));

  Shared shared;
  shared.first_clip = kNoClip;
  TempDir dir;
  const std::string path = dir.file("w16.wav");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  auto writer = WavWriter::start(fd, 44100, 2, 16);
  ASSERT_TRUE(writer);
  Channels ch;
  ch.blocks.try_push(std::vector<float>{1.0f, -1.0f, 0.5f, nan, 0.25f / 32768.0f * 2, -1.5f / 32768.0f});
  ch.blocks.close();
  EXPECT_EQ(write_loop(ch, *writer, WriterSetup{44100, 16, 2, false, 1000}, shared), std::nullopt);
  EXPECT_EQ(read_ints(path), (std::vector<std::int32_t>{32767, -32768, 16384, 0, 1, -2}));
  EXPECT_EQ(shared.clipped_samples.load(), 2u);
  EXPECT_EQ(shared.first_clip.load(), 0u);
}

TEST(Recorder, TwentyFourBitsFromAnI16DeviceIsExactlyTimes256) {
  Recording r(SampleFormat::I16, 24);
  ASSERT_FALSE(r.rec->dither());
  ASSERT_TRUE(r.rec->start(r.path));
  std::vector<std::int16_t> block;
  for (int i = -32768; i < 32768; i += 7) block.push_back(static_cast<std::int16_t>(i));
  if (block.size() % 2) block.pop_back();
  r.stream().push(std::span<const std::int16_t>(block));
  ASSERT_TRUE(r.rec->stop());
  const auto got = read_ints(r.path);
  ASSERT_EQ(got.size(), block.size());
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], block[i] * 256) << i;
}

TEST(Recorder, DitherAtSixteenBitsIsWithinOneStepAndRepeatsPerTake) {
  Recording r(SampleFormat::F32, 16);
  ASSERT_TRUE(r.rec->dither());
  std::vector<float> block(4800 * 2);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f) + 0.00001f;
  std::vector<std::vector<std::int32_t>> takes;
  for (int take = 0; take < 2; ++take) {
    const std::string path = r.dir.file("take" + std::to_string(take) + ".wav");
    ASSERT_TRUE(r.rec->start(path));
    r.stream().push(std::span<const float>(block));
    ASSERT_TRUE(r.rec->stop());
    takes.push_back(read_ints(path));
  }
  ASSERT_EQ(takes[0].size(), block.size());
  EXPECT_EQ(takes[0], takes[1]);
  int differs = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const double exact = static_cast<double>(block[i]) * 32768.0;
    ASSERT_LE(std::fabs(takes[0][i] - exact), 1.5) << i;  // rounding plus under one LSB of TPDF
    differs += takes[0][i] != std::lround(exact);
  }
  EXPECT_GT(differs, 100);  // the dither is really there
}

TEST(Recorder, FrameLimitCutsTheCrossingBlockAndSetsFull) {
  EXPECT_EQ(frame_limit(2, 16), 4293918675ull / 4);
  EXPECT_EQ(frame_limit(2, 24), 4293918675ull / 6);
  Recording r(SampleFormat::F32, 16);
  r.rec->set_frame_limit(1000);
  ASSERT_TRUE(r.rec->start(r.path));
  std::vector<float> block(300 * 2, 0.25f);
  for (int i = 0; i < 5; ++i) r.stream().push(std::span<const float>(block));
  auto stopped = r.rec->stop();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->full);
  EXPECT_EQ(stopped->frames, 1000u);
  EXPECT_EQ(read_ints(r.path).size(), 2000u);
  EXPECT_EQ(bytes_of(r.path).size(), 44u + 4000u);
}

TEST(Recorder, FirstClipCountsAndProgressBytes) {
  Recording r(SampleFormat::F32, 24);
  ASSERT_TRUE(r.rec->start(r.path));
  EXPECT_EQ(r.rec->progress().first_clip, std::nullopt);
  std::vector<float> quiet(1000 * 2, 0.1f);
  r.stream().push(std::span<const float>(quiet));
  std::vector<float> loud(47000 * 2, 0.1f);
  loud[5] = 1.0f;
  loud[9] = -1.0f;
  r.stream().push(std::span<const float>(loud));
  for (int i = 0; i < 500 && r.rec->progress().frames < 48000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto p = r.rec->progress();
  EXPECT_EQ(p.frames, 48000u);
  EXPECT_EQ(p.bytes, 48000u * 6 + 44);
  EXPECT_EQ(p.first_clip, 1002u);
  EXPECT_EQ(p.clipped_samples, 2u);
  EXPECT_TRUE(p.recording);
  auto stopped = r.rec->stop();
  ASSERT_TRUE(stopped);
  const auto after = r.rec->progress();
  EXPECT_FALSE(after.recording);
  EXPECT_EQ(after.frames, 48000u);
  auto env = r.rec->envelope();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->db.size(), 100u);
  EXPECT_EQ(env->peak, 1.0);
}

TEST(Recorder, RefusalsAndDiscard) {
  Recording r(SampleFormat::F32, 16);
  EXPECT_EQ(r.rec->envelope(), std::nullopt);
  EXPECT_EQ(r.rec->progress(), (RecorderProgress{0, 44, 0, 0, 0, std::nullopt, std::nullopt, false, false, false, 0, {}}));
  EXPECT_EQ(r.rec->stop().error(), "not recording");
  EXPECT_TRUE(r.rec->discard());
  const std::string existing = r.dir.write("existing.wav", "keep me");
  auto refused = r.rec->start(existing);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::StartsWith("can't create " + existing + ": File exists"));
  EXPECT_EQ(bytes_of(existing), "keep me");
  ASSERT_TRUE(r.rec->start(r.path));
  EXPECT_EQ(r.rec->start(r.dir.file("other.wav")).error(), "already recording");
  ASSERT_TRUE(r.rec->discard());
  EXPECT_FALSE(std::filesystem::exists(r.path));
  EXPECT_FALSE(r.rec->recording());
}

TEST(Recorder, ADeviceFailureShowsInProgressStopAndLaterStarts) {
  Recording r(SampleFormat::F32, 16);
  ASSERT_TRUE(r.rec->start(r.path));
  r.stream().raise(ErrorKind::DeviceNotAvailable, "No such device");
  const std::string text = "the input device stopped: No such device";
  EXPECT_EQ(r.rec->progress().failure, text);
  auto stopped = r.rec->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->failure, text);
  EXPECT_EQ(r.rec->start(r.dir.file("again.wav")).error(), text);
  EXPECT_FALSE(std::filesystem::exists(r.dir.file("again.wav")));
}

TEST(Recorder, DroppingWhileRecordingLeavesAFinishedFile) {
  Recording r(SampleFormat::I16, 16);
  ASSERT_TRUE(r.rec->start(r.path));
  const std::int16_t block[] = {1, 2, 3, 4};
  r.stream().push(std::span<const std::int16_t>(block));
  r.rec.reset();
  EXPECT_EQ(read_ints(r.path), (std::vector<std::int32_t>{1, 2, 3, 4}));
}

}  // namespace

namespace {

TEST(Recorder, ADeviceThatKeepsDeliveringIsNeverTakenForStalled) {
  Recording r(SampleFormat::I16, 16);
  ASSERT_TRUE(r.rec->start(r.path));
  const std::int16_t block[] = {1, 2, 3, 4};
  for (int i = 0; i < 30; ++i) {  // a block every 50 ms for 1.5 s
    r.stream().push(std::span<const std::int16_t>(block));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(r.rec->progress().failure, std::nullopt);
  // and no watch runs without a take
  ASSERT_TRUE(r.rec->stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(r.rec->progress().failure, std::nullopt);
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// A device on the test's clock: it delivers 20 ms blocks of stereo frames at 48 kHz, or the
// reader looks and finds nothing, as the layer's audio thread does, each at the instant the test
// sets.
struct Paced {
  FakeClock clock;  // the instant the recorder's callbacks read, moved by the test alone
  Recording r{SampleFormat::I16, 16};
  std::uint64_t delivered = 0;  // frames handed over
  std::uint64_t device = 0;     // frames the device captured
  std::int64_t now = 0;         // ms since the take started
  Paced() { r.rec->shared()->clock.store(&clock); }
  void at(std::int64_t ms) {
    clock.advance(std::chrono::milliseconds(ms - now));
    now = ms;
  }
  void deliver(std::uint64_t frames) {
    std::vector<std::int16_t> block(frames * 2, 100);
    r.stream().push(std::span<const std::int16_t>(block));
    delivered += frames;
  }
  // The device runs for `ms`: a block every 20 ms, as it comes.
  void run(std::int64_t ms) {
    for (std::int64_t t = 20; t <= ms; t += 20) {
      at(now + 20);
      device += 960;
      deliver(960);
    }
  }
  // The reader looks every 200 ms for `ms` and finds nothing; the device captures meanwhile
  // (it hands the frames over later) or not (they are lost).
  void silent(std::int64_t ms, bool captures) {
    const std::int64_t until = now + ms;
    while (now < until) {
      at(std::min(now + 200, until));
      look();
    }
    (void)captures;
  }
  void look() { r.stream().push(std::span<const std::int16_t>()); }
  RecorderProgress progress() { return r.rec->progress(); }
};

TEST(Recorder, ASilentDeviceIsToldWhileItLastsAndEndsTheTakeOnlyPastTheLimit) {
  // A sound server held up, a USB bus resetting: the device delivers nothing, without an error.
  // While it is silent the take says so; when it comes back the take goes on, and what it never
  // delivered is told with its length and place; only past the limit does the take end.
  struct Case {
    std::int64_t silent_ms;
    bool kept;  // the device hands the silent stretch over when it comes back
  } cases[] = {{1500, true}, {1500, false}, {5000, true}, {5000, false}, {kSilenceLimitMs - 200, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.silent_ms) + (c.kept ? " ms, handed over later" : " ms, lost"));
    Paced p;
    ASSERT_TRUE(p.r.rec->start(p.r.path));
    p.run(2000);
    const std::uint64_t before = p.delivered;
    p.silent(c.silent_ms, c.kept);
    const auto during = p.progress();
    EXPECT_EQ(during.failure, std::nullopt);
    EXPECT_GE(during.silence_ms, static_cast<std::uint64_t>(c.silent_ms - 400));
    EXPECT_LE(during.silence_ms, static_cast<std::uint64_t>(c.silent_ms));
    // it comes back
    if (c.kept) {
      for (std::int64_t t = 0; t < c.silent_ms; t += 20) p.deliver(960);
    }
    p.run(1500);
    const auto after = p.progress();
    EXPECT_EQ(after.failure, std::nullopt);
    EXPECT_EQ(after.silence_ms, 0u);
    if (c.kept) {
      EXPECT_TRUE(after.gaps.empty());
      EXPECT_EQ(after.lost_frames, 0u);
    } else {
      ASSERT_EQ(after.gaps.size(), 1u);
      EXPECT_EQ(after.gaps[0].at, before + 960);
      EXPECT_NEAR(double(after.gaps[0].frames), c.silent_ms * 48.0, 48.0 * 25);
      EXPECT_FALSE(after.gaps[0].late) << "the reader looked all along: the device lost it";
      EXPECT_EQ(after.lost_frames, after.gaps[0].frames);
    }
    auto stopped = p.r.rec->stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failure, std::nullopt);
    EXPECT_EQ(stopped->gaps, after.gaps);
  }
}

TEST(Recorder, ASilencePastTheLimitEndsTheTakeWithWhatCame) {
  struct Case {
    const char* what;
    bool overruns;  // the device only overruns, and no frame comes
  } cases[] = {{"empty looks", false}, {"overruns", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Paced p;
    ASSERT_TRUE(p.r.rec->start(p.r.path));
    p.run(1000);
    const std::uint64_t written = p.delivered;
    std::optional<std::string> failure;
    std::int64_t silent = 0;
    while (!failure && silent < kSilenceLimitMs + 2000) {
      silent += 100;
      p.at(p.now + 100);
      if (c.overruns) p.r.stream().raise(ErrorKind::Xrun, "overrun");
      else p.look();
      failure = p.progress().failure;
    }
    ASSERT_EQ(failure, kStalledText);
    EXPECT_GT(silent, kSilenceLimitMs);
    EXPECT_LE(silent, kSilenceLimitMs + 300);
    // the device comes back, but the take said it stopped there
    p.run(200);
    auto stopped = p.r.rec->stop();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->failure, failure);
    EXPECT_EQ(stopped->frames, written);
  }
}

TEST(Recorder, TheTimeTheReaderWasHeldUpIsNoSilence) {
  // The reader (or the whole program) is held up: when it wakes, a sound server's own thread,
  // held up too, hands the frames over only a moment later, so the first look finds nothing; or
  // the device filled its buffer meanwhile, and the first look after the overrun finds nothing.
  // The time away is not silence heard, however long; what was heard before it still counts, so
  // a device silent on a machine whose reader often wakes late still ends the take.
  struct Case {
    const char* what;
    std::int64_t silent_before_ms;
    std::int64_t held_ms;
    bool overrun;
  } cases[] = {{"held 12 s, then an empty look at once", 0, 12000, false},
               {"held 12 s, then an overrun and an empty look", 0, 12000, true},
               {"silent 9 s, held 0.7 s, then an empty look", 9000, 700, false}};
  // (an overrun after a silence shows the device moving: see the next test)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Paced p;
    ASSERT_TRUE(p.r.rec->start(p.r.path));
    p.run(1000);
    p.silent(c.silent_before_ms, false);
    p.at(p.now + c.held_ms);
    if (c.overrun) p.r.stream().raise(ErrorKind::Xrun, "overrun");
    p.look();
    EXPECT_EQ(p.progress().failure, std::nullopt) << "the held-up reader was taken for a silent device";
    EXPECT_LE(p.progress().silence_ms, static_cast<std::uint64_t>(c.silent_before_ms));
    // heard silent until just short of the limit: the take goes on; past it, it ends
    p.silent(kSilenceLimitMs - c.silent_before_ms - 400, false);
    EXPECT_EQ(p.progress().failure, std::nullopt) << "the time away counted as silence";
    p.silent(800, false);
    EXPECT_EQ(p.progress().failure, kStalledText);
  }
}

TEST(Recorder, AnOverrunAmongEmptyLooksShowsTheDeviceMoving) {
  // The reader has looked and found nothing for most of the limit when the device overruns: it
  // filled the buffer, so it moves, and the silence starts again.
  Paced p;
  ASSERT_TRUE(p.r.rec->start(p.r.path));
  p.run(1000);
  p.silent(kSilenceLimitMs * 8 / 10, false);
  p.r.stream().raise(ErrorKind::Xrun, "overrun");
  p.silent(kSilenceLimitMs * 6 / 10, false);
  EXPECT_EQ(p.progress().failure, std::nullopt);
}

TEST(Recorder, FramesThatNeverCameAfterAHoldUpAreToldAsAStretchTheComputerLost) {
  // The program is held up longer than the sound server's queue lasts: when it wakes, the server
  // hands over what its queue kept, fast, and then the frames of now; what it dropped in between
  // shows only as fewer frames than the time that passed. Delivery that kept up tells nothing,
  // also with the jitter of a busy machine.
  struct Case {
    std::int64_t held_ms;
    std::int64_t kept_ms;  // of the hold-up, in the server's queue
    std::int64_t jitter_ms;
  } cases[] = {{15000, 12500, 0}, {25000, 12500, 15}, {3000, 3000, 15}, {700, 700, 0}, {15000, 15000, 30}};
  std::uint64_t seed = 7;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::int64_t>(seed >> 33);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.held_ms) + " ms, " + std::to_string(c.kept_ms) + " ms kept, jitter " +
                 std::to_string(c.jitter_ms));
    Paced p;
    ASSERT_TRUE(p.r.rec->start(p.r.path));
    auto run_jittered = [&](std::int64_t ms) {
      // a block every 20 ms of the device, each a little late by up to the jitter
      const std::int64_t from = p.now;
      for (std::int64_t t = 20; t <= ms; t += 20) {
        p.at(from + t + (c.jitter_ms ? next() % c.jitter_ms : 0));
        p.deliver(960);
      }
      p.at(from + ms);
    };
    run_jittered(3000);
    const std::uint64_t before = p.delivered;
    p.at(p.now + c.held_ms);
    for (std::int64_t t = 0; t < c.kept_ms; t += 20) p.deliver(960);
    const std::uint64_t caught_up = p.delivered;
    run_jittered(2000);
    const auto after = p.progress();
    EXPECT_EQ(after.failure, std::nullopt);
    const std::int64_t lost_ms = c.held_ms - c.kept_ms;
    if (lost_ms == 0) {
      EXPECT_TRUE(after.gaps.empty()) << after.gaps.size() << " stretches, the first " << after.gaps[0].frames;
    } else {
      ASSERT_EQ(after.gaps.size(), 1u);
      EXPECT_EQ(after.gaps[0].at, caught_up);
      EXPECT_NEAR(double(after.gaps[0].frames), lost_ms * 48.0, 48.0 * (c.jitter_ms + 25));
      EXPECT_TRUE(after.gaps[0].late);
      EXPECT_GT(after.gaps[0].at, before);
    }
  }
}

TEST(Recorder, AnOverrunsStretchIsNotToldTwice) {
  // The layer measured the stretch an overrun lost; the frames against the clock agree.
  Paced p;
  ASSERT_TRUE(p.r.rec->start(p.r.path));
  p.run(2000);
  p.at(p.now + 5000);
  p.r.stream().raise(StreamError{ErrorKind::Xrun, "overrun", 5000 * 48 - 960, true});
  p.run(2000);
  const auto after = p.progress();
  ASSERT_EQ(after.gaps.size(), 1u);
  EXPECT_EQ(after.gaps[0].frames, 5000u * 48 - 960);
}

TEST(Recorder, EveryLostStretchCountsAlsoPastTheKeptOnes) {
  Recording r(SampleFormat::I16, 16);
  ASSERT_TRUE(r.rec->start(r.path));
  std::vector<std::int16_t> second(48000 * 2, 7);
  for (int i = 0; i < 20; ++i) {
    r.stream().push(std::span<const std::int16_t>(second));
    r.stream().raise(StreamError{ErrorKind::Xrun, "overrun", 4800u * (i + 1), true});
  }
  const auto progress = r.rec->progress();
  EXPECT_EQ(progress.stretches, 20u);
  ASSERT_EQ(progress.gaps.size(), kMaxGaps);
  EXPECT_EQ(progress.gaps.back(), (Gap{48000 * 16, 4800 * 16, true}));
  EXPECT_EQ(progress.lost_frames, 4800u * 20 * 21 / 2);
  auto stopped = r.rec->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->stretches, 20u);
  EXPECT_EQ(stopped->lost_frames, progress.lost_frames);
}

TEST(Recorder, AStretchAnOverrunLostIsCountedWithItsPlaceAndCause) {
  Recording r(SampleFormat::I16, 16);
  // outside a take an overrun is counted by the device alone
  r.stream().raise(StreamError{ErrorKind::Xrun, "overrun", 4800, true});
  ASSERT_TRUE(r.rec->start(r.path));
  std::vector<std::int16_t> second(48000 * 2, 7);
  r.stream().push(std::span<const std::int16_t>(second));
  r.stream().raise(StreamError{ErrorKind::Xrun, "overrun", 192000, true});
  r.stream().push(std::span<const std::int16_t>(second));
  r.stream().push(std::span<const std::int16_t>(second));
  r.stream().raise(StreamError{ErrorKind::Xrun, "overrun", 960, false});
  const std::vector<Gap> gaps = {{48000, 192000, true}, {144000, 960, false}};
  const auto progress = r.rec->progress();
  EXPECT_EQ(progress.lost_frames, 192960u);
  EXPECT_EQ(progress.gaps, gaps);
  EXPECT_EQ(progress.xruns, 2u);
  EXPECT_EQ(progress.failure, std::nullopt);
  auto stopped = r.rec->stop();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->lost_frames, 192960u);
  EXPECT_EQ(stopped->gaps, gaps);
  EXPECT_EQ(stopped->frames, 144000u);
  // the next take starts with none
  ASSERT_TRUE(r.rec->start(r.dir.file("again.wav")));
  EXPECT_EQ(r.rec->progress().lost_frames, 0u);
  EXPECT_TRUE(r.rec->progress().gaps.empty());
}

TEST(Recorder, AFailedSyncAfterTheStopIsToldOnceAndCanBeWaitedFor) {
  // Takes of earlier tests may still be forced to disk: their syncs must not meet this test's
  // failing disk, nor their failures count here.
  ASSERT_TRUE(wait_for_syncs(Clock::now() + std::chrono::seconds(30)));
  Recording r(SampleFormat::I16, 16);
  (void)take_sync_failures();
  // a disk that reports its failure only when the file is forced to it, a while after the stop
  auto let_go = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = let_go->get_future().share();
  set_before_sync([gate] {
    gate.wait_for(std::chrono::seconds(20));
    return EIO;
  });
  ASSERT_TRUE(r.rec->start(r.path));
  const std::int16_t block[] = {1, 2, 3, 4};
  r.stream().push(std::span<const std::int16_t>(block));
  ASSERT_TRUE(r.rec->stop());
  EXPECT_FALSE(wait_for_syncs(Clock::now() + std::chrono::milliseconds(200)));
  EXPECT_TRUE(take_sync_failures().empty());
  let_go->set_value();
  EXPECT_TRUE(wait_for_syncs(Clock::now() + std::chrono::seconds(20)));
  set_before_sync(nullptr);
  EXPECT_EQ(take_sync_failures(), std::vector<std::string>{"couldn't save the recording " + r.path +
                                                            " to disk: Input/output error (os error 5)"});
  EXPECT_TRUE(take_sync_failures().empty());
  // a take discarded is no one's loss, whether its sync fails at once or after the discard
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "fails after the discard" : "fails at once");
    auto open = std::make_shared<std::promise<void>>();
    std::shared_future<void> later = open->get_future().share();
    if (!held) open->set_value();
    set_before_sync([later] {
      later.wait_for(std::chrono::seconds(20));
      return EIO;
    });
    ASSERT_TRUE(r.rec->start(r.dir.file(held ? "held.wav" : "at-once.wav")));
    r.stream().push(std::span<const std::int16_t>(block));
    ASSERT_TRUE(r.rec->discard());
    if (held) open->set_value();
    EXPECT_TRUE(wait_for_syncs(Clock::now() + std::chrono::seconds(20)));
    set_before_sync(nullptr);
    EXPECT_TRUE(take_sync_failures().empty());
  }
}

TEST(Recorder, AnOpenWaitsAsLongAsItsTextSays) {
  // The text promises 5 seconds: a device that answers after 4 is opened, one that answers after
  // 6 is told apart with that text, and closed in the background once it answers.
  struct Case {
    int answer_ms;
    bool opened;
  } cases[] = {{4000, true}, {6000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer_ms) + " ms");
    Rig rig({range(2, 44100, 192000, SampleFormat::I32)});
    rig.device->on_configs = [ms = c.answer_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    const auto asked = Clock::now();
    auto rec = rig.open(48000, 24);
    const auto took = Clock::now() - asked;
    if (c.opened) {
      EXPECT_TRUE(rec) << rec.error();
    } else {
      ASSERT_FALSE(rec);
      EXPECT_EQ(rec.error(), kNoAnswerText);
      EXPECT_LT(took, kOpenWait + std::chrono::seconds(2));
    }
    if (rec) rec->reset();
    EXPECT_TRUE(wait_for_closes(Clock::now() + std::chrono::seconds(15)));
    EXPECT_TRUE(rig.device->streams().empty());
  }
}

TEST(Recorder, AnOpenThatFailsRightAfterATakeStalledSaysTheDevicesOwnError) {
  FakeClock clock;
  Rig rig({range(2, 44100, 192000, SampleFormat::I16)});
  TempDir dir;
  auto rec = rig.open(48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  (*rec)->shared()->clock.store(&clock);
  ASSERT_TRUE((*rec)->start(dir.file("take.wav")));
  const std::int16_t block[] = {1, 2, 3, 4};
  rig.stream().push(std::span<const std::int16_t>(block));
  // the device stops: the reader finds nothing, over and over
  for (int i = 0; i < 200 && !(*rec)->progress().failure; ++i) {
    clock.advance(std::chrono::milliseconds(200));
    rig.stream().push(std::span<const std::int16_t>());
  }
  ASSERT_EQ((*rec)->progress().failure, kStalledText);
  rec->reset();
  // it was unplugged: the open says so at once, in the device's own words
  rig.device->start_error = [](const StreamConfig&) { return std::optional<std::string>("No such device"); };
  const auto asked = Clock::now();
  auto again = rig.open(48000, 16);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "couldn't start USB Audio: No such device");
  EXPECT_LT(Clock::now() - asked, kOpenWait / 2);
  EXPECT_TRUE(wait_for_closes(Clock::now() + std::chrono::seconds(15)));
}

TEST(Recorder, AHungCloseHoldsUpOnlyItsOwnDevice) {
  // A USB interface stuck in its driver while the built-in input is fine.
  Rig rig({range(2, 44100, 192000, SampleFormat::I32)});
  auto builtin = rig.host.add("Built-in Audio", "hw:CARD=PCH,DEV=0");
  builtin->inputs = std::vector<ConfigRange>{range(2, 44100, 192000, SampleFormat::I32)};
  auto rec = rig.open(48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  auto let_go = std::make_shared<std::promise<void>>();
  std::shared_future<void> gate = let_go->get_future().share();
  rig.device->on_close = [gate] { gate.wait_for(std::chrono::seconds(20)); };
  rec->reset();
  // the other device opens at once, by its key or by its name
  for (const char* key : {"alsa:hw:CARD=PCH,DEV=0", "Built-in Audio"}) {
    SCOPED_TRACE(key);
    const auto asked = Clock::now();
    auto other = rig.open(48000, 16, std::string(key));
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ((*other)->name(), "Built-in Audio");
    EXPECT_LT(Clock::now() - asked, kOpenWait / 2) << "the open waited for another device's close";
  }
  // the hung one, asked for by its key, still waits for its own close
  auto same = rig.open(48000, 16, std::string("alsa:hw:CARD=USB,DEV=0"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), kNoAnswerText);
  let_go->set_value();
  EXPECT_TRUE(wait_for_closes(Clock::now() + std::chrono::seconds(15)));
  rig.device->on_close = nullptr;
}

TEST(Recorder, AnOpenByKeyWaitsForAHungCloseOfTheSameDeviceLetGoWhileItOpenedAsTheDefault) {
  // The default input was asked for and let go while it was still opening (it answered late);
  // it then opened, and its close hangs. The same device asked for by its key, or as the
  // default, waits for that close; another device does not.
  struct Case {
    const char* what;
    std::optional<std::string> key;
    bool waits;
  } cases[] = {{"by its key", "alsa:hw:CARD=USB,DEV=0", true},
               {"as the default", std::nullopt, true},
               {"another device", "alsa:hw:CARD=PCH,DEV=0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig({range(2, 44100, 192000, SampleFormat::I32)});
    auto builtin = rig.host.add("Built-in Audio", "hw:CARD=PCH,DEV=0");
    builtin->inputs = std::vector<ConfigRange>{range(2, 44100, 192000, SampleFormat::I32)};
    auto opening = std::make_shared<std::promise<void>>();
    auto answer = std::make_shared<std::promise<void>>();
    std::shared_future<void> answered = answer->get_future().share();
    auto asked = std::make_shared<std::atomic<int>>(0);
    rig.device->on_configs = [opening, answered, asked] {
      if (asked->fetch_add(1) == 0) {
        opening->set_value();
        answered.wait_for(std::chrono::seconds(20));
      }
    };
    auto closing = std::make_shared<std::promise<void>>();
    auto let_go = std::make_shared<std::promise<void>>();
    std::shared_future<void> closed = let_go->get_future().share();
    auto closes = std::make_shared<std::atomic<int>>(0);
    rig.device->on_close = [closing, closed, closes] {
      if (closes->fetch_add(1) > 0) return;
      closing->set_value();
      closed.wait_for(std::chrono::seconds(20));
    };
    auto shared = std::make_shared<Shared>();
    auto thread = StreamThread::start(rig.share(), std::nullopt, 48000, 24, shared, [](StreamThread::Report) {},
                                      Clock::now() + std::chrono::seconds(20));
    ASSERT_TRUE(thread) << thread.error();
    opening->get_future().wait();
    (*thread)->release(std::chrono::milliseconds(0));  // let go while opening
    answer->set_value();
    ASSERT_EQ(closing->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // the close hangs for a second more
    std::thread later([let_go] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      let_go->set_value();
    });
    const auto begun = Clock::now();
    auto rec = rig.open(48000, 16, c.key);
    const auto took = Clock::now() - begun;
    later.join();
    EXPECT_TRUE(rec) << rec.error();
    if (c.waits) EXPECT_GE(took, std::chrono::milliseconds(900)) << "the open did not wait for the close";
    else EXPECT_LT(took, std::chrono::milliseconds(900)) << "the open waited for another device's close";
    rec = core::fail(std::string());
    thread->reset();
    // the closes read the hook: it goes only once they are done
    EXPECT_TRUE(wait_for_closes(Clock::now() + std::chrono::seconds(15)));
    rig.device->on_close = nullptr;
  }
}

TEST(Recorder, AHungCloseIsWaitedForOnceWithinTheOpensOwnTime) {
  Rig rig({range(2, 44100, 192000, SampleFormat::I32)});
  auto rec = rig.open(48000, 16);
  ASSERT_TRUE(rec) << rec.error();
  std::promise<void> let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  rig.device->on_close = [gate] { gate.wait_for(std::chrono::seconds(20)); };
  // letting a device go never waits for its close (a hung sound server holds it)
  auto asked = Clock::now();
  rec->reset();
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(5)) << "letting the device go waited for it";
  // the next open waits for that close and its own answer on one deadline, then says so
  asked = Clock::now();
  auto again = rig.open(48000, 16);
  const auto took = Clock::now() - asked;
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNoAnswerText);
  EXPECT_GE(took, kOpenWait - std::chrono::milliseconds(50));
  EXPECT_LT(took, kOpenWait + std::chrono::seconds(2));
  // once the close is done, the device opens again
  let_go.set_value();
  EXPECT_TRUE(wait_for_closes(Clock::now() + std::chrono::seconds(15)));
  rig.device->on_close = nullptr;
  auto third = rig.open(48000, 16);
  EXPECT_TRUE(third) << third.error();
}

}  // namespace
