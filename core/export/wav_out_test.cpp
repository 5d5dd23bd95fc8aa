/*
 * Writes small WAV files with WavWriter and checks them in two ways. The header fields are read
 * back directly at their byte offsets, and the samples, tags and cover are checked as the sox and
 * ffprobe tools decode them. write_file is the shared path for every case: it creates the writer,
 * writes the blocks, and finishes with the optional tag pieces.
 */
#include "core/export/wav_out.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "core/export/tags.h"
#include "core/export/tags_test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace core::export_::wav_out {
namespace {

using export_fixtures::le32_at;
using testing_support::read_all;
using testing_support::run_command;
using testing_support::TempDir;

std::uint16_t le16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// A block of integer samples, interleaved, as WavWriter::write takes them.
audio::SampleBlock ints(std::vector<std::int32_t> v) {
  audio::SampleBlock b;
  b.kind = audio::SampleBlock::Kind::Int;
  b.ints = std::move(v);
  return b;
}

audio::SampleBlock floats(std::vector<float> v) {
  audio::SampleBlock b;
  b.kind = audio::SampleBlock::Kind::Float;
  b.floats = std::move(v);
  return b;
}

std::string write_file(const TempDir& dir, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, bool float_,
                       const std::vector<audio::SampleBlock>& blocks, const tags::WavChunks* chunks = nullptr) {
  const std::string path = dir.file(".t.wav.part.wav");
  ::unlink(path.c_str());  // the writer takes no name something holds: each case writes anew
  auto w = WavWriter::create(path, rate, channels, bits, float_);
  EXPECT_TRUE(w);
  if (!w) return {};
  for (const auto& b : blocks) EXPECT_TRUE(w->write(b));
  std::vector<std::string_view> pieces;
  // The pieces go in file order: the ID3 chunk head, the cover, then the padding and the LIST
  // chunk. Without chunks the span stays empty.
  if (chunks) pieces = {chunks->head, chunks->cover, chunks->tail};
  auto f = std::move(*w).finish(pieces);
  // The path is returned even when finish fails, so the caller still reads whatever was written.
  EXPECT_TRUE(f) << f.error().message();
  return path;
}

TEST(WavWriter, HeadersForEachFormat) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::uint16_t bits;
    bool float_;
    audio::SampleBlock block;
    std::size_t header;
    std::uint16_t tag;
    std::uint32_t data;
    std::size_t pad;
  };
  // Data bytes per case: 3 samples of 16 bits are 6, one stereo 24-bit frame is 6, one mono 24-bit
  // frame is 3 plus a pad byte, and 20 floats are 80.
  const Case cases[] = {
      {"mono 16-bit, 3 frames", 1, 16, false, ints({1, -2, 32767}), 44, 1, 6, 0},
      {"stereo 24-bit, 1 frame", 2, 24, false, ints({-8388608, 8388607}), 68, 0xFFFE, 6, 0},
      {"mono 24-bit, 1 frame", 1, 24, false, ints({-1}), 68, 0xFFFE, 3, 1},
      {"stereo float, 10 frames", 2, 32, true, floats(std::vector<float>(20, -0.25f)), 58, 3, 80, 0},
  };
  for (const auto& c : cases) {
    const std::string bytes = read_all(write_file(dir, 44100, c.channels, c.bits, c.float_, {c.block}));
    ASSERT_EQ(bytes.size(), c.header + c.data + c.pad) << c.name;
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size must cover every byte after the first 8, including the pad byte.
    EXPECT_EQ(le32_at(bytes, 4), bytes.size() - 8) << c.name;
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    // The fmt fields sit at fixed offsets: format tag 20, channels 22, rate 24, byte rate 28,
    // block align 32, bits 34.
    EXPECT_EQ(le16_at(bytes, 20), c.tag) << c.name;
    EXPECT_EQ(le16_at(bytes, 22), c.channels);
    EXPECT_EQ(le32_at(bytes, 24), 44100u);
    EXPECT_EQ(le32_at(bytes, 28), 44100u * c.channels * c.bits / 8);
    EXPECT_EQ(le16_at(bytes, 32), c.channels * c.bits / 8);
    EXPECT_EQ(le16_at(bytes, 34), c.bits);
    EXPECT_EQ(bytes.substr(c.header - 8, 4), "data") << c.name;
    // The data size excludes the pad byte.
    EXPECT_EQ(le32_at(bytes, c.header - 4), c.data) << c.name;
    // In the extensible header, the extension size 22 is at 36, the valid bits at 38, the channel
    // mask at 40 and the subformat at 44.
    if (c.tag == 0xFFFE) {
      EXPECT_EQ(le32_at(bytes, 16), 40u);
      EXPECT_EQ(le16_at(bytes, 36), 22);
      EXPECT_EQ(le16_at(bytes, 38), c.bits);
      EXPECT_EQ(le32_at(bytes, 40), c.channels == 1 ? 4u : 3u) << c.name;
      EXPECT_EQ(bytes.substr(44, 16), std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));
    } else if (c.float_) {
      EXPECT_EQ(le32_at(bytes, 16), 18u);
      EXPECT_EQ(le16_at(bytes, 36), 0);
      EXPECT_EQ(bytes.substr(38, 8), std::string("fact\x04\x00\x00\x00", 8));
      // The fact count is frames: 20 samples over 2 channels give 10.
      EXPECT_EQ(le32_at(bytes, 46), 10u);
    } else {
      EXPECT_EQ(le32_at(bytes, 16), 16u);
    }
    if (c.pad) {
      EXPECT_EQ(bytes.back(), '\0');
    }
  }
  // 3 frames of 16-bit mono: the samples' low bytes in order.
  const std::string mono = read_all(write_file(dir, 44100, 1, 16, false, {ints({1, -2, 32767})}));
  // Little-endian two's complement: 1 is 01 00, -2 is FE FF, and 32767 is FF 7F.
  EXPECT_EQ(mono.substr(44), std::string("\x01\x00\xFE\xFF\xFF\x7F", 6));
}

TEST(WavWriter, SoxDecodesTheSamples) {
  TempDir dir;
  const std::vector<std::int32_t> s16{0, 1, -1, 32767, -32768, 1234, -4321, 7};
  const std::vector<std::int32_t> s24{0, 1, -1, 8388607, -8388608, 123456, -654321, 7};
  // Values sox carries through its 32-bit integer pipeline exactly.
  const std::vector<float> f32{0.0f, 0.5f, -1.0f, 0.75f, -0.125f, 0.0078125f};
  struct Case {
    std::uint16_t bits;
    bool float_;
    audio::SampleBlock block;
    std::string raw;
  };
  // Builds the expected raw output: each sample's low `width` bytes, least significant first, the
  // same layout the file stores.
  auto raw_ints = [](const std::vector<std::int32_t>& v, int width) {
    std::string out;
    for (auto s : v)
      for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(s >> (8 * i)));
    return out;
  };
  std::string fraw(f32.size() * 4, '\0');
  std::memcpy(fraw.data(), f32.data(), fraw.size());
  const Case cases[] = {{16, false, ints(s16), raw_ints(s16, 2)},
                        {24, false, ints(s24), raw_ints(s24, 3)},
                        {32, true, floats(f32), fraw}};
  auto chunks = tags::wav_chunks({{"TITLE", "x"}}, nullptr);
  for (const auto& c : cases) {
    // Written in two blocks, followed by tag chunks the decoder must not take for audio.
    const std::string path = write_file(dir, 48000, 2, c.bits, c.float_, {c.block, c.block}, &*chunks);
    // sox prints the samples as raw bytes in the file's own format. Two blocks followed by tag
    // chunks must give the raw bytes exactly twice and nothing more.
    auto r = run_command({"sox", "-V1", path, "-t", "raw", "-"});
    ASSERT_TRUE(r.started) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == c.raw + c.raw) << c.bits << "-bit: decoded samples differ";
    auto info = run_command({"sox", "--i", "-V1", path});
    EXPECT_NE(info.out.find("Sample Rate    : 48000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(fmt::format("Precision      : {}-bit", c.float_ ? 25 : c.bits)), std::string::npos)
        << info.out;
  }
}

TEST(WavWriter, TagsAndCoverAsFfprobeReadsThem) {
  TempDir dir;
  const std::string image = export_fixtures::png(16, 8, 8, 2);
  auto cover = tags::EncodedCover::create({image, ImageKind::Png}, false);
  ASSERT_TRUE(cover);
  const tags::TagList tags{{"TITLE", "Song Title"}, {"ARTIST", "The Band"}, {"ALBUM", "The Album"},
                           {"TRACKNUMBER", "3"},    {"TRACKTOTAL", "12"},   {"GENRE", "Rock"},
                           {"GENRE", "Pop"},        {"DATE", "1979"}};
  auto chunks = tags::wav_chunks(tags, &*cover);
  ASSERT_TRUE(chunks);
  // The same chunks follow each of the three header lengths, so the tags must be found after 44,
  // 58 and 68 header bytes alike.
  for (std::uint16_t bits : {16, 24, 32}) {
    const bool is_float = bits == 32;
    const auto block = is_float ? floats(std::vector<float>(64, 0.25f)) : ints(std::vector<std::int32_t>(64, 5));
    const std::string path = write_file(dir, 44100, 2, bits, is_float, {block}, &*chunks);
    auto r = run_command({"ffprobe", "-v", "error", "-show_entries", "format_tags:stream=codec_type,codec_name:stream_disposition=attached_pic",
                          "-of", "default=nw=1", path});
    ASSERT_TRUE(r.started) << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string& out = r.out;
    // The newline after track=3 makes the match exact, so a value such as 3/12 would not match.
    for (const char* want : {"TAG:title=Song Title", "TAG:artist=The Band", "TAG:album=The Album", "TAG:track=3\n", "TAG:date=1979",
                             "codec_type=video", "codec_name=png", "DISPOSITION:attached_pic=1"}) {
      EXPECT_NE(out.find(want), std::string::npos) << bits << "-bit: no " << want << " in\n" << out;
    }
    // The INFO list wins over the ID3 tag where both name a field.
    EXPECT_NE(out.find("TAG:genre=Rock; Pop"), std::string::npos) << out;

    auto info = run_command({"sox", "--i", "-V1", path});
    EXPECT_EQ(info.status, 0) << info.err;
    // 64 interleaved stereo samples are 32 frames.
    EXPECT_NE(info.out.find("Duration       : 00:00:00.00 = 32 samples"), std::string::npos) << info.out;
  }
}

TEST(WavWriter, EmptyPiecesEndTheFileAfterTheData) {
  TempDir dir;
  auto none = tags::wav_chunks({}, nullptr);
  const std::string bytes = read_all(write_file(dir, 44100, 1, 24, false, {ints({1})}, &*none));
  // With empty tag pieces, the file ends right after the 68-byte header, the 3 data bytes and the
  // pad byte.
  EXPECT_EQ(bytes.size(), 68u + 3u + 1u);
}

TEST(WavWriter, NeverWritesThroughALink) {
  TempDir dir;
  // A symlink at the part name must make create fail with EEXIST and leave the link's target
  // unchanged.
  const std::string victim = dir.write("victim.wav", "keep me");
  const std::string link = dir.file(".x.wav.part.wav");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  auto w = WavWriter::create(link, 44100, 2, 16, false);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os.code, EEXIST);
  EXPECT_EQ(read_all(victim), "keep me");
}

}  // namespace
}  // namespace core::export_::wav_out
