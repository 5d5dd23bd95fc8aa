/*
 * Exercises the public audio input end to end: each case writes bytes built by the testing helpers
 * into a TempDir, opens them with `open`, and checks either the exact refusal text or the samples,
 * format and reader behaviour that come back. The refusal table pins every Unsupported and Corrupt
 * message, including which check fires first when a file breaks several rules. Later groups cover
 * sample decoding across WAV, extensible WAV, AIFF and AIFC layouts, read/seek/End semantics on
 * one reader, `read_f32` ranges and scaling, headers whose sizes disagree with the file,
 * `describe`, and a cross-check against sox when it is installed.
 */
#include "core/audio/audio.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <limits>

#include "core/audio/aiff.h"
#include "testing/audio_bytes.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::audio {
namespace {

using namespace testing_support;
using namespace std::string_literals;

// Arithmetic sequence of `n` values, `start + i * step`: ramp(4, 100) is 0, 100, 200, 300 and
// ramp(6, -1000, 3000) is 3000, 2000, 1000, 0, -1000, -2000.
std::vector<std::int32_t> ramp(std::size_t n, std::int32_t step, std::int32_t start = 0) {
  std::vector<std::int32_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<std::int32_t>(i) * step;
  return v;
}

// Reads every frame through blocks of `block` frames.
std::vector<std::int32_t> read_ints(AudioReader& r, std::uint64_t block = 1000) {
  std::vector<std::int32_t> out;
  for (;;) {
    // A failed read is reported by EXPECT rather than ASSERT, so the caller still gets what was
    // gathered; gtest builds the streamed message only when the check fails, so `error()` is
    // called only on a failed result.
    auto b = r.read(block);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    // Stops at the first failure or the first End block, so a reader that never gives End would
    // loop here.
    if (!b || b->is_end()) break;
    // Every non-End block must be integer; a float recording passed in here fails at this check.
    EXPECT_EQ(b->kind, SampleBlock::Kind::Int);
    out.insert(out.end(), b->ints.begin(), b->ints.end());
  }
  return out;
}

// Joins the chunks in the order given before wrapping them, so tests such as DataBeforeFmt control
// chunk order exactly.
std::string riff_of(std::initializer_list<std::string> chunks) {
  std::string all;
  for (const auto& c : chunks) all += c;
  return riff_wave(all);
}

// The default data is eight zero bytes, the same size as kStereo16.
std::string aiff_with(AiffFormat f, std::string_view data = std::string(8, '\0')) {
  return aiff_file(f, data);
}

// Starts from the default AiffFormat with two frames and lets the caller's lambda change a single
// field, so each AIFF refusal differs from a valid header in one value only.
AiffFormat comm(auto&& change) {
  AiffFormat f;
  f.frames = 2;
  change(f);
  return f;
}

// ---- Refusals -----------------------------------------------------------------------------------

struct Refusal {
  // Shown as the parameter's name in test output and used as the instantiated case's suffix.
  const char* name;
  std::string bytes;
  std::string message;  // after "{path}: "; empty for a file at the very edge that still opens
};

// gtest calls this to print a parameter, so failures show the case name instead of the raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class AudioRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(AudioRefusalTest, OpenGivesTheFullText) {
  TempDir dir;
  auto path = dir.write("in.audio", GetParam().bytes);
  auto r = open(path);
  // An empty expected message marks an edge case that must open, such as a rate exactly at either
  // end of the range.
  if (GetParam().message.empty()) {
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return;
  }
  ASSERT_FALSE(r.has_value());
  // The whole text is compared, path prefix included, so any change to a message or its wording
  // breaks the matching case.
  EXPECT_EQ(r.error().message(), path + ": " + GetParam().message);
}

// Two stereo 16-bit frames of silence: 2 frames × 2 channels × 2 bytes = 8.
const std::string kStereo16 = std::string(8, '\0');

// The table also fixes check order: ChannelsBeforeRate breaks both rules and must report channels,
// and Rate44100Opens and Rate192000Opens show both range ends are inclusive while 192001 is
// refused. The compressed cases show the reported format is the tag, or the sub-format for an
// extensible header, printed as four hex digits. AifcBadBytes shows a byte that is not valid UTF-8
// in a compression type is printed as U+FFFD. The final lambda names each instance after its
// Refusal.
INSTANTIATE_TEST_SUITE_P(
    AudioRefusals, AudioRefusalTest,
    ::testing::Values(
        Refusal{"Short", "RIFF\4\0\0\0WAV"s, "damaged audio file: the file is too short to be audio"},
        Refusal{"Empty", "", "damaged audio file: the file is too short to be audio"},
        Refusal{"Rf64", "RF64\xff\xff\xff\xffWAVEds64",
                "unsupported audio: RF64/BW64 WAV files (over 4 GB) aren't supported yet"},
        Refusal{"Bw64", "BW64\0\0\0\0XXXX"s,
                "unsupported audio: RF64/BW64 WAV files (over 4 GB) aren't supported yet"},
        Refusal{"Avi", "RIFF\4\0\0\0AVI "s, "unsupported audio: not a WAV or AIFF file"},
        Refusal{"Svx", "FORM\0\0\0\0038SVX"s, "unsupported audio: not a WAV or AIFF file"},
        Refusal{"RiffOnly", "RIFF\0\0\0\0WAVE"s, "damaged audio file: missing audio data"},
        Refusal{"FmtShort", riff_of({chunk_le("fmt ", fmt_payload({}).substr(0, 14))}),
                "damaged audio file: fmt chunk is too short"},
        Refusal{"FmtEndsEarly", riff_wave(chunk_le_declared("fmt ", 16, "\1\0\2\0"s)),
                "damaged audio file: the file ends early"},
        Refusal{"ExtensibleShort",
                riff_of({chunk_le("fmt ", fmt_payload({.tag = 0xFFFE, .valid_bits = 16}).substr(0, 24))}),
                "damaged audio file: extensible fmt chunk is too short"},
        Refusal{"Compressed", wav_file({.tag = 0x55}, kStereo16),
                "unsupported audio: compressed WAV (format 0x0055) isn't supported"},
        Refusal{"CompressedHighTag", wav_file({.tag = 0xA00F}, kStereo16),
                "unsupported audio: compressed WAV (format 0xA00F) isn't supported"},
        Refusal{"CompressedSubFormat", wav_file({.tag = 0xFFFE, .sub_format = 2}, kStereo16),
                "unsupported audio: compressed WAV (format 0x0002) isn't supported"},
        Refusal{"SlotNotBytes", wav_file({.bits = 12, .block_align = 4}, kStereo16),
                "unsupported audio: 12-bit samples in 12-bit slots aren't supported"},
        Refusal{"SlotNarrower",
                wav_file({.tag = 0xFFFE, .bits = 16, .valid_bits = 24}, kStereo16),
                "unsupported audio: 24-bit samples in 16-bit slots aren't supported"},
        Refusal{"SlotWider",
                wav_file({.tag = 0xFFFE, .bits = 40, .valid_bits = 24}, std::string(10, '\0')),
                "unsupported audio: 24-bit samples in 40-bit slots aren't supported"},
        Refusal{"DataBeforeFmt",
                riff_of({chunk_le("data", kStereo16), chunk_le("fmt ", fmt_payload({}))}),
                "damaged audio file: missing fmt chunk"},
        Refusal{"BlockAlign", wav_file({.block_align = 6}, kStereo16),
                "damaged audio file: fmt chunk has an inconsistent block size"},
        Refusal{"NoData", riff_of({chunk_le("fmt ", fmt_payload({}))}),
                "damaged audio file: missing audio data"},
        Refusal{"Channels3", wav_file({.channels = 3}, std::string(6, '\0')),
                "unsupported audio: 3 channels (only mono and stereo are supported)"},
        Refusal{"Channels0", wav_file({.channels = 0, .block_align = 0}, ""),
                "unsupported audio: 0 channels (only mono and stereo are supported)"},
        Refusal{"ChannelsBeforeRate", wav_file({.channels = 3, .sample_rate = 22050}, ""),
                "unsupported audio: 3 channels (only mono and stereo are supported)"},
        Refusal{"Rate22050", wav_file({.sample_rate = 22050}, kStereo16),
                "unsupported audio: 22050 Hz is outside the supported 44.1\u2013192 kHz range"},
        Refusal{"Rate44100Opens", wav_file({.sample_rate = 44100}, kStereo16), ""},
        Refusal{"Rate192000Opens", wav_file({.sample_rate = 192000}, kStereo16), ""},
        Refusal{"Rate192001", wav_file({.sample_rate = 192001}, kStereo16),
                "unsupported audio: 192001 Hz is outside the supported 44.1\u2013192 kHz range"},
        Refusal{"Float64", wav_file({.tag = 3, .bits = 64}, std::string(16, '\0')),
                "unsupported audio: 64-bit float samples aren't supported"},
        Refusal{"Float24in32", wav_file({.tag = 0xFFFE, .bits = 32, .valid_bits = 24, .sub_format = 3}, kStereo16),
                "unsupported audio: 24-bit float samples aren't supported"},
        Refusal{"Int32", wav_file({.bits = 32}, kStereo16),
                "unsupported audio: 32-bit integer samples aren't supported (use 16/24-bit or 32-bit float)"},
        Refusal{"Int8", wav_file({.bits = 8}, kStereo16),
                "unsupported audio: 8-bit samples aren't supported (use 16 or 24-bit)"},
        Refusal{"CommShort", form("AIFF", chunk_be("COMM", comm_payload({}).substr(0, 16))),
                "damaged audio file: COMM chunk is too short"},
        Refusal{"CommEndsEarly", form("AIFF", chunk_be_declared("COMM", 18, "\0\2"s)),
                "damaged audio file: the file ends early"},
        Refusal{"CommNoChannels", aiff_with(comm([](auto& f) { f.channels = 0; })),
                "damaged audio file: COMM chunk has invalid values"},
        Refusal{"CommNegativeBits", aiff_with(comm([](auto& f) { f.bits = -16; })),
                "damaged audio file: COMM chunk has invalid values"},
        Refusal{"CommRateZero", aiff_with(comm([](auto& f) { f.sample_rate = 0; })),
                "damaged audio file: COMM chunk has invalid values"},
        Refusal{"CommRateHuge", aiff_with(comm([](auto& f) { f.sample_rate = 10'000'001; })),
                "damaged audio file: COMM chunk has invalid values"},
        Refusal{"CommRateInfinite",
                aiff_with(comm([](auto& f) { f.rate_bytes = std::string("\x7f\xff\xc0\0\0\0\0\0\0\0", 10); })),
                "damaged audio file: COMM chunk has invalid values"},
        Refusal{"CommRateFraction", aiff_with(comm([](auto& f) { f.sample_rate = 44100.5; })),
                "unsupported audio: non-integer sample rate 44100.5 Hz"},
        Refusal{"AifcNoCompression",
                form("AIFC", chunk_be("COMM", comm_payload({})) + chunk_be("SSND", ssnd_payload(""))),
                "damaged audio file: AIFC COMM chunk lacks a compression type"},
        Refusal{"AifcFl32", aiff_with(comm([](auto& f) { f.compression = "fl32"; })),
                "unsupported audio: compressed AIFC (fl32) isn't supported"},
        Refusal{"AifcBadBytes", aiff_with(comm([](auto& f) { f.compression = "ab\xff" "c"; })),
                "unsupported audio: compressed AIFC (ab\uFFFDc) isn't supported"},
        Refusal{"NoComm", form("AIFF", chunk_be("SSND", ssnd_payload(kStereo16))),
                "damaged audio file: missing COMM chunk"},
        Refusal{"NoCommNoSsnd", form("AIFF", ""), "damaged audio file: missing COMM chunk"},
        Refusal{"NoSsnd", form("AIFF", chunk_be("COMM", comm_payload({}))),
                "damaged audio file: missing sound data"},
        Refusal{"SsndEndsEarly",
                form("AIFF", chunk_be("COMM", comm_payload({})) + chunk_be_declared("SSND", 8, "\0\0"s)),
                "damaged audio file: the file ends early"},
        Refusal{"AiffRate22050", aiff_with(comm([](auto& f) { f.sample_rate = 22050; })),
                "unsupported audio: 22050 Hz is outside the supported 44.1\u2013192 kHz range"},
        Refusal{"Aiff32", aiff_with(comm([](auto& f) { f.bits = 32; })),
                "unsupported audio: 32-bit integer samples aren't supported (use 16/24-bit or 32-bit float)"},
        // A chunk size near 2^32 is skipped in 64-bit arithmetic: the walk must not wrap round
        // and read the chunk's own payload as the next chunk.
        Refusal{"HugeChunkSkipped",
                riff_of({chunk_le_declared("junk", 0xFFFFFFFF, chunk_le("fmt ", fmt_payload({})) +
                                                                   chunk_le("data", kStereo16))}),
                "damaged audio file: missing audio data"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that does not exist is an Io error whose text carries the OS message and error number.
TEST(AudioOpen, MissingFileIsAnOsError) {
  TempDir dir;
  auto path = dir.file("nope.wav");
  auto r = open(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AudioError::Kind::Io);
  EXPECT_EQ(r.error().message(),
            "could not read " + path + ": No such file or directory (os error 2)");
}

// A FIFO without a writer would hold the open for ever, and a device or folder is no recording:
// each is refused at once, naming it.
TEST(AudioOpen, AnythingButARegularFileIsRefusedAtOnce) {
  // Three non-regular targets: the temporary folder itself, a FIFO with no writer, and a device;
  // if the open waited on the FIFO this test would hang rather than fail.
  TempDir dir;
  const std::string fifo = dir.file("fifo.wav");
  // Without the FIFO in place the loop would test a missing file instead, which is an Io error,
  // not NotRegular.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.path(), fifo, std::string("/dev/null")}) {
    auto r = open(path);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), AudioError::Kind::NotRegular) << path;
    EXPECT_EQ(r.error().message(), path + " is not a regular file");
  }
}

TEST(AudioError, TextsOfEveryKind) {
  EXPECT_EQ(AudioError::cancelled().message(), "cancelled");
  // A path byte that is not valid UTF-8 appears as U+FFFD in the message.
  EXPECT_EQ(AudioError::corrupt("a\xff.wav", "x").message(), "a\uFFFD.wav: damaged audio file: x");
  // An eof failure becomes Corrupt "the file ends early" whatever its OS error holds, while a
  // non-eof failure keeps the OS error as Io.
  EXPECT_EQ(AudioError::from_io("p", IoFailure{true, {}}).message(),
            "p: damaged audio file: the file ends early");
  EXPECT_EQ(AudioError::from_io("p", IoFailure{false, base::OsError{5}}).message(),
            "could not read p: Input/output error (os error 5)");
}

// ---- Reading the same samples from every layout -------------------------------------------------

TEST(AudioRead, SameSamplesFromEveryLayout) {
  // One stereo signal: a tone, seeded noise, then single frames at -1.0 and 0.99999 so both ends
  // of full scale reach every layout.
  Signal sig(44100, 2);
  sig.tone(0.05, 440, 0.7).noise(0.05, 0.9, 7).constant_frames(1, -1.0).constant_frames(1, 0.99999);
  // The same signal quantised to 16 and to 24 bits; each case names the set its decoded samples
  // must equal.
  const auto s16 = sig.ints(16);
  const auto s24 = sig.ints(24);
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const std::vector<std::int32_t>* want;
  };
  // Covers plain WAV, AIFF, AIFC with three compression types, and extensible WAV with 16 or 24
  // valid bits in slots of 16, 24 or 32 bits; wider slots must still give the valid-bit values.
  const Case cases[] = {
      {"wav16", wav_pcm(s16, 2, 44100, 16), &s16},
      {"aiff16", aiff_pcm(s16, 2, 44100, 16), &s16},
      {"aifc-sowt", aiff_pcm(s16, 2, 44100, 16, "sowt"), &s16},
      {"aifc-twos", aiff_pcm(s16, 2, 44100, 16, "twos"), &s16},
      {"aifc-none", aiff_pcm(s16, 2, 44100, 16, "NONE"), &s16},
      {"ext16in16", wav_extensible(s16, 2, 44100, 0, 16), &s16},
      {"ext16in24", wav_extensible(s16, 2, 44100, 16, 24), &s16},
      {"ext16in32", wav_extensible(s16, 2, 44100, 16, 32), &s16},
      {"wav24", wav_pcm(s24, 2, 44100, 24), &s24},
      {"aiff24", aiff_pcm(s24, 2, 44100, 24), &s24},
      {"aifc24-sowt", aiff_pcm(s24, 2, 44100, 24, "sowt"), &s24},
      {"ext24in32", wav_extensible(s24, 2, 44100, 24, 32), &s24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open(dir.write(c.name, c.bytes));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->info().frames, sig.frames());
    // Blocks of 77 frames make the reads end at positions unrelated to the signal's segments, so
    // the joined blocks must match the whole.
    EXPECT_EQ(read_ints(**r, 77), *c.want);
  }
}

TEST(AudioRead, FloatSamplesAreReadUnchanged) {
  // Values outside [-1, 1], a very small value and a NaN check that float samples pass through
  // with no clamping or scaling.
  std::vector<float> s = {0.5f, -0.25f, 1.5f, -1.0f, 1e-30f, std::numeric_limits<float>::quiet_NaN()};
  TempDir dir;
  auto r = open(dir.write("f.wav", wav_float(s, 1, 48000)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto b = (*r)->read(100);
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->kind, SampleBlock::Kind::Float);
  ASSERT_EQ(b->floats.size(), s.size());
  // NaN never compares equal, so the last sample is checked with isnan instead.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(b->floats[i], s[i]);
  EXPECT_TRUE(std::isnan(b->floats.back()));
}

TEST(AudioRead, ExtensibleFloatSubFormatIgnoresTheGuidSuffix) {
  std::vector<float> s = {0.5f, -0.5f};
  WavFormat f{.tag = 0xFFFE, .channels = 1, .sample_rate = 96000, .bits = 32, .sub_format = 3};
  auto fmt = fmt_payload(f);
  // In the extensible fmt payload bytes 24–25 hold the sub-format code and 26–39 the rest of its
  // 16-byte GUID; filling those 14 bytes with 'x' shows only the code decides that samples are
  // float.
  for (std::size_t i = 26; i < 40; ++i) fmt[i] = 'x';
  TempDir dir;
  auto r = open(dir.write("f.wav", riff_wave(chunk_le("fmt ", fmt) + chunk_le("data", f32_le(s)))));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE((*r)->info().float_);
  auto b = (*r)->read(2);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->floats, s);
}

// Worked values: 0x12345678 shifted right by 8 is 0x123456, and 0x80000001 is negative as int32,
// so the arithmetic shift gives -0x800000.
TEST(AudioRead, ExtensibleValidBitsShiftTheSlotRight) {
  // 24 valid bits in 32-bit slots whose low byte holds junk: the value is the slot shifted by 8.
  std::vector<std::int32_t> slots = {0x12345678, static_cast<std::int32_t>(0x80000001u)};
  TempDir dir;
  WavFormat f{.tag = 0xFFFE, .channels = 1, .bits = 32, .valid_bits = 24};
  auto r = open(dir.write("e.wav", wav_file(f, pcm_le(slots, 4))));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // `bits` reports the 24 valid bits, not the 32-bit slot width.
  EXPECT_EQ((*r)->info().bits, 24);
  EXPECT_EQ(read_ints(**r), (std::vector<std::int32_t>{0x123456, -0x800000}));
}

TEST(AudioRead, ChunkWalkSkipsOddChunksAndTakesTheLastFmt) {
  auto data = pcm_le(ramp(4, 100), 2);
  // Order is LIST with an odd 3-byte payload, fmt with 3 channels, fmt with 1 channel, data, then
  // another 3-channel fmt; one channel is expected, so a later fmt before data replaces an earlier
  // one and the fmt after data has no effect.
  auto bytes = riff_of({chunk_le("LIST", "abc"), chunk_le("fmt ", fmt_payload({.channels = 3})),
                        chunk_le("fmt ", fmt_payload({.channels = 1})), chunk_le("data", data),
                        chunk_le("fmt ", fmt_payload({.channels = 3}))});
  // A data chunk ending the file with an odd size, and a huge fmt chunk read only 1024 deep.
  auto big_fmt = fmt_payload({.channels = 1}) + std::string(5000, 'z');
  // The 5000 filler bytes after the fmt fields must be skipped so that the data chunk after them
  // is still found.
  auto bytes2 = riff_of({chunk_le("fmt ", big_fmt), chunk_le("data", data)});
  TempDir dir;
  for (const auto& b : {bytes, bytes2}) {
    auto r = open(dir.write("w.wav", b));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->info().channels, 1);
    EXPECT_EQ(read_ints(**r), ramp(4, 100));
  }
}

TEST(AudioRead, WavBlockAlignZeroCountsAsOne) {
  // The frame count divides by 1; the block align test then refuses the file.
  TempDir dir;
  // The format fields are otherwise valid, so the block align is the only thing the refusal can
  // come from.
  auto r = open(dir.write("z.wav", wav_file({.block_align = 0}, kStereo16)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail(), "fmt chunk has an inconsistent block size");
}

TEST(AudioRead, SsndOffsetSkipsBytesBeforeTheFirstFrame) {
  auto s = ramp(6, -1000, 3000);
  AiffFormat f{.channels = 2, .frames = 3};
  TempDir dir;
  // The trailing argument, per the test's name, puts four bytes between SSND's header and frame 0;
  // reading must skip them and give exactly the three stereo frames.
  auto r = open(dir.write("o.aiff", aiff_file(f, pcm_be(s, 2), 4)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_ints(**r), s);
}

TEST(AudioRead, ShortSsndChunkDoesNotPullTheWalkBack) {
  // SSND declares 0 bytes but its 8 lead bytes are read; the COMM chunk right after them must
  // still be found, and the samples lie after COMM (offset = COMM's whole chunk).
  auto s = ramp(4, 7, -5);
  AiffFormat f{.channels = 1, .frames = 4};
  auto comm_chunk = chunk_be("COMM", comm_payload(f));
  // SSND declares size 0, its offset field equals the whole COMM chunk's length and its block size
  // is 0; COMM follows, then the samples, so frame 0 lies right after COMM.
  auto bytes = form("AIFF", chunk_be_declared("SSND", 0, be32(static_cast<std::uint32_t>(comm_chunk.size())) + be32(0)) +
                                comm_chunk + pcm_be(s, 2));
  TempDir dir;
  auto r = open(dir.write("b.aiff", bytes));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(read_ints(**r), s);
}

TEST(AudioRead, RateSignBitIsDroppedAndAnyRateInRangeOpens) {
  auto rate = ieee_extended(48000);
  // Sets the top bit of the first byte, the sign bit of the 80-bit extended rate; the file still
  // opens at +48000.
  rate[0] = static_cast<char>(rate[0] | 0x80);
  TempDir dir;
  auto r = open(dir.write("s.aiff", aiff_with(comm([&](auto& f) { f.rate_bytes = rate; }))));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)->info().sample_rate, 48000u);
  // 50000 Hz is no common rate, but it lies inside 44.1–192 kHz, which is all that validation
  // checks.
  auto r2 = open(dir.write("r.wav", wav_file({.sample_rate = 50000}, kStereo16)));
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  EXPECT_EQ((*r2)->info().sample_rate, 50000u);
}

TEST(AudioRead, ExtendedRateDecoding) {
  struct {
    double rate;
  } cases[] = {{44100}, {48000}, {88200}, {96000}, {176400}, {192000}, {1}, {10'000'000}};
  for (auto c : cases) {
    auto b = ieee_extended(c.rate);
    // Checked as exact double equality, so each value must round-trip through the 80-bit encoding
    // exactly.
    EXPECT_EQ(aiff::extended_to_double(reinterpret_cast<const std::uint8_t*>(b.data())), c.rate);
  }
}

// ---- Reader behaviour ---------------------------------------------------------------------------

class AudioReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Samples -1000, -889, … 1109 in steps of 111: 20 samples, 10 frames of 16-bit stereo.
    samples_ = ramp(20, 111, -1000);  // 10 stereo frames
    path_ = dir_.write("r.wav", wav_pcm(samples_, 2, 44100, 16));
    auto r = open(path_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    reader_ = std::move(*r);
  }
  TempDir dir_;
  std::string path_;
  std::vector<std::int32_t> samples_;
  std::unique_ptr<AudioReader> reader_;
};

TEST_F(AudioReaderTest, ZeroFramesGivesEnd) {
  // A zero-frame read gives End without moving the position, as the full read that follows proves.
  auto b = reader_->read(0);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(b->is_end());
  EXPECT_EQ(read_ints(*reader_), samples_);
}

TEST_F(AudioReaderTest, EndRepeatsAfterTheLastFrame) {
  // Blocks of 3 frames read 3, 3, 3 and then 1 frame; after that every read gives End, not an
  // error.
  EXPECT_EQ(read_ints(*reader_, 3), samples_);
  for (int i = 0; i < 2; ++i) {
    auto b = reader_->read(5);
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->is_end());
  }
}

TEST_F(AudioReaderTest, SeekRepositionsBothWays) {
  ASSERT_TRUE(reader_->seek(7).has_value());
  // Frame 7 starts at sample 14 in interleaved stereo (7 × 2).
  EXPECT_EQ(read_ints(*reader_), std::vector<std::int32_t>(samples_.begin() + 14, samples_.end()));
  ASSERT_TRUE(reader_->seek(2).has_value());
  auto b = reader_->read(1);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ints, (std::vector<std::int32_t>{samples_[4], samples_[5]}));
  // Seeking to `frames` itself is allowed and the next read is End; one frame past it is a Corrupt
  // error naming both numbers.
  ASSERT_TRUE(reader_->seek(10).has_value());
  auto end = reader_->read(1);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->is_end());
  auto beyond = reader_->seek(11);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().message(), path_ + ": damaged audio file: can't seek to frame 11 of 10");
}

TEST_F(AudioReaderTest, ReadF32Ranges) {
  auto all = read_f32(path_, 0, 10);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->info, reader_->info());
  ASSERT_EQ(all->samples.size(), 20u);
  // 16-bit samples are scaled by 1/32768, so -1000 becomes -0.030517578125 exactly.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(all->samples[i], samples_[i] / 32768.0f);

  // An end of 1000 is clamped to the 10 frames, so frames 8 and 9 give samples 16 to 19.
  auto tail = read_f32(path_, 8, 1000);
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->samples, std::vector<float>(all->samples.begin() + 16, all->samples.end()));
  // An empty range, a reversed range and a start past the end each give no samples but still
  // report the file's format and 10 frames.
  for (auto [first, end] : {std::pair<std::uint64_t, std::uint64_t>{5, 5}, {6, 2}, {11, 20}}) {
    auto none = read_f32(path_, first, end);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->samples.empty());
    EXPECT_EQ(none->info.frames, 10u);
  }
}

TEST(AudioReadF32, FullScaleMapsToMinusOneAndJustBelowOne) {
  std::vector<std::int32_t> s16 = {-32768, 32767, 0};
  std::vector<std::int32_t> s24 = {-8388608, 8388607, 1};
  TempDir dir;
  auto a = read_f32(dir.write("a.wav", wav_pcm(s16, 1, 44100, 16)), 0, 3);
  auto b = read_f32(dir.write("b.aiff", aiff_pcm(s24, 1, 44100, 24)), 0, 3);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Dividing by 2^(bits-1) maps the most negative value to exactly -1 and the most positive to one
  // step below 1.
  EXPECT_EQ(a->samples, (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f}));
  EXPECT_EQ(b->samples, (std::vector<float>{-1.0f, 8388607.0f / 8388608.0f, 1.0f / 8388608.0f}));
}

// ---- Damaged sizes ------------------------------------------------------------------------------

TEST(AudioDamaged, DataLongerThanTheFileEndsEarlyWhenRead) {
  // The header promises ~4 GB (data) or ~24 GB (COMM frames); both open, neither read may
  // allocate for the promise, and a failed read leaves the reader where it was.
  auto s = ramp(8, 3);
  // The data chunk declares 0xFFFFFFF0 bytes but holds 16: four stereo 16-bit frames.
  auto wav = riff_wave(chunk_le("fmt ", fmt_payload({})) + chunk_le_declared("data", 0xFFFFFFF0, pcm_le(s, 2)));
  // COMM promises 0xFFFFFFFF frames while the 24 bytes of 24-bit stereo data hold four frames of 6
  // bytes.
  AiffFormat f{.channels = 2, .frames = 0xFFFFFFFF, .bits = 24};
  auto aiff = aiff_file(f, pcm_be(s, 3));
  TempDir dir;
  for (const auto& bytes : {wav, aiff}) {
    auto path = dir.write("d", bytes);
    auto r = open(path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->frames_present(), 4u);  // what memory is sized by
    // Asking for every frame must fail with "ends early" instead of sizing a buffer from the
    // promise.
    auto b = (*r)->read(std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), path + ": damaged audio file: the file ends early");
    // Reading four frames afterwards still starts at frame 0, so the failed read did not advance
    // the reader.
    auto first = (*r)->read(4);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->ints, s);
    // `read_f32` clamps its end to the promised frames, not the present ones, so it runs past the
    // data and fails the same way.
    auto f32 = read_f32(path, 1, std::numeric_limits<std::uint64_t>::max());
    ASSERT_FALSE(f32.has_value());
    EXPECT_EQ(f32.error().message(), path + ": damaged audio file: the file ends early");
  }
}

TEST(AudioDamaged, UnfinishedHeaderHoldsTheWholeFramesToTheEnd) {
  // A recorder killed before it fixed its header: the data size still reads 0 or 0xFFFFFFFF.
  auto s = ramp(20, 57, -500);  // 10 stereo frames
  const std::string fmt = chunk_le("fmt ", fmt_payload({}));
  TempDir dir;
  // Both declared sizes mean the data runs to the end of the file: 40 sample bytes plus 3 stray
  // bytes are 43 bytes, and 43 / 4 bytes per frame gives 10 whole frames.
  for (std::uint32_t size : {0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    // Three bytes of a frame that was never finished are no frame.
    auto path = dir.write("unfinished.wav", riff_wave(fmt + chunk_le_declared("data", size, pcm_le(s, 2) + "\1\2\3")));
    auto r = open(path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ((*r)->info().frames, 10u);
    EXPECT_EQ((*r)->frames_present(), 10u);
    EXPECT_EQ(read_ints(**r), s);
    // Frames 8 and 9 of stereo give 4 samples.
    auto f32 = read_f32(path, 8, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(f32.has_value()) << f32.error().message();
    EXPECT_EQ(f32->samples.size(), 4u);

    // With no bytes after the header either size gives 0 frames, and the file still opens.
    auto empty = open(dir.write("empty.wav", riff_wave(fmt + chunk_le_declared("data", size, ""))));
    ASSERT_TRUE(empty.has_value()) << empty.error().message();
    EXPECT_EQ((*empty)->info().frames, 0u);
  }
  // Any other size past the end is still a promise the file breaks.
  auto path = dir.write("short.wav", riff_wave(fmt + chunk_le_declared("data", 0xFFFFFFFE, pcm_le(s, 2))));
  auto r = open(path);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // 0xFFFFFFFE is not one of the two markers, so the frame count comes from the declared size:
  // 4294967294 / 4 = 1073741823 frames.
  EXPECT_EQ((*r)->info().frames, 0xFFFFFFFEu / 4);
}

// ---- describe -----------------------------------------------------------------------------------

TEST(AudioDescribe, OneLineFormat) {
  struct Case {
    AudioInfo info;
    const char* text;
  } cases[] = {
      {{.sample_rate = 96000, .channels = 2, .bits = 24}, "WAV 24-bit / 96 kHz stereo"},
      {{.sample_rate = 44100, .channels = 2, .bits = 16, .container = Container::Aiff},
       "AIFF 16-bit / 44.1 kHz stereo"},
      {{.sample_rate = 48000, .channels = 1, .bits = 32, .float_ = true}, "WAV 32-bit float / 48 kHz mono"},
      {{.sample_rate = 88200, .channels = 2, .bits = 24}, "WAV 24-bit / 88.2 kHz stereo"},
      {{.sample_rate = 192000, .channels = 2, .bits = 24}, "WAV 24-bit / 192 kHz stereo"},
      {{.sample_rate = 50000, .channels = 6, .bits = 16}, "WAV 16-bit / 50 kHz 6 channels"},
  };
  // A rate that is not a whole kHz keeps one decimal (44.1, 88.2) and whole kHz have none; 1 and 2
  // channels read mono and stereo, any other count "N channels"; the container defaults to WAV.
  for (const auto& c : cases) EXPECT_EQ(c.info.describe(), c.text);
  EXPECT_EQ(container_name(Container::Wav), "Wav");
  EXPECT_EQ(container_name(Container::Aiff), "Aiff");
}

TEST(AudioDescribe, OfOpenedFiles) {
  std::vector<float> f(4, 0.25f);
  std::vector<std::int32_t> i(4, 1);
  TempDir dir;
  auto a = open(dir.write("a.wav", wav_float(f, 1, 48000)));
  // An AIFC file with sowt compression is still described as AIFF.
  auto b = open(dir.write("b.aifc", aiff_pcm(i, 2, 44100, 16, "sowt")));
  // Extensible WAV with 24 valid bits in 32-bit slots is described by its valid bits.
  auto c = open(dir.write("c.wav", wav_extensible(i, 2, 96000, 24, 32)));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->info().describe(), "WAV 32-bit float / 48 kHz mono");
  EXPECT_EQ((*b)->info().describe(), "AIFF 16-bit / 44.1 kHz stereo");
  EXPECT_EQ((*c)->info().describe(), "WAV 24-bit / 96 kHz stereo");
}

// ---- sox as an independent decoder --------------------------------------------------------------

TEST(AudioSox, DecodesTheSameSamples) {
  // The test is skipped, not failed, when sox cannot be found on the PATH.
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
  Signal sig(48000, 2);
  sig.tone(0.02, 1000, 0.8).noise(0.02, 0.5, 3);
  const auto s24 = sig.ints(24);
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"a.wav", wav_pcm(s24, 2, 48000, 24)},
               {"b.aiff", aiff_pcm(s24, 2, 48000, 24)},
               {"c.aifc", aiff_pcm(s24, 2, 48000, 24, "sowt")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.write(c.name, c.bytes);
    auto raw = dir.file(std::string(c.name) + ".raw");
    // Asks sox for raw signed 32-bit little-endian samples; the paths are wrapped in single quotes
    // for the shell.
    auto cmd = "sox '" + path + "' -t raw -e signed-integer -b 32 -L '" + raw + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto bytes = read_all(raw);
    // Four bytes per sample, so sox must have produced exactly as many samples as were written.
    ASSERT_EQ(bytes.size(), s24.size() * 4);
    auto r = open(path);
    ASSERT_TRUE(r.has_value());
    auto ours = read_ints(**r);
    for (std::size_t i = 0; i < ours.size(); ++i) {
      std::int32_t theirs;
      std::memcpy(&theirs, bytes.data() + 4 * i, 4);
      // The 24-bit value lies in the top three bytes of each 32-bit word sox writes, so shifting
      // right by 8 gives the value `read` should return.
      ASSERT_EQ(ours[i], theirs >> 8) << "sample " << i;
    }
  }
}

}  // namespace
}  // namespace core::audio
