/*
 * Tests FlacWriter by writing noise files and checking them with the flac, metaflac and md5sum
 * tools through run_command: decoded audio, STREAMINFO facts, metadata block order and last flags,
 * the empty stream, and refusal of links, leftover files and unsupported formats. write_file is
 * the shared path: it removes any earlier file at the name, writes in uneven pieces and finishes,
 * asserting each step.
 */
#include "core/export/flac_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <random>

#include "core/export/tags.h"
#include "core/export/tags_test_support.h"
#include "testing/command.h"
#include "testing/temp_dir.h"

namespace core::export_::flac_out {
namespace {

using testing_support::run_command;
using testing_support::TempDir;

// Interleaved noise spanning the whole range of the depth, the extremes included.
std::vector<std::int32_t> noise(std::uint64_t frames, std::uint16_t channels, std::uint16_t bits, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  // For 16 bits the range is -32768 to 32767; for 24 bits -8388608 to 8388607.
  const std::int64_t lo = -(std::int64_t{1} << (bits - 1));
  const std::int64_t hi = (std::int64_t{1} << (bits - 1)) - 1;
  std::uniform_int_distribution<std::int64_t> d(lo, hi);
  std::vector<std::int32_t> out(frames * channels);
  for (auto& s : out) s = static_cast<std::int32_t>(d(rng));
  // The extremes are forced in so every run covers them, not just when the generator happens to
  // hit them.
  if (!out.empty()) out.front() = static_cast<std::int32_t>(lo);
  if (out.size() > 1) out.back() = static_cast<std::int32_t>(hi);
  return out;
}

// The samples as FLAC hashes and raw decoders print them: little-endian, bits/8 bytes each.
std::string raw_le(const std::vector<std::int32_t>& samples, std::uint16_t bits) {
  std::string out;
  for (auto s : samples)
    for (int i = 0; i < bits / 8; ++i) out.push_back(static_cast<char>(s >> (8 * i)));
  return out;
}

// Writes the samples in uneven pieces so frames fill across calls.
void write_file(const std::string& path, std::uint32_t rate, std::uint16_t channels, std::uint16_t bits,
                const std::vector<std::int32_t>& samples, std::span<const std::string_view> blocks) {
  ::unlink(path.c_str());  // the writer takes no name something holds: each case writes anew
  auto w = FlacWriter::create(path, rate, channels, bits, blocks);
  ASSERT_TRUE(w) << w.error().message();
  std::size_t at = 0;
  // Pieces are whole groups of channels samples and not multiples of 4096, so frames fill across
  // calls.
  std::size_t piece = 1000 * channels;
  while (at < samples.size()) {
    const std::size_t n = std::min(piece, samples.size() - at);
    ASSERT_TRUE(w->write(std::span(samples).subspan(at, n)));
    at += n;
    // Stereo pieces run 2000, 6002, 8, 26 ...; after rounding down to a whole group a piece is
    // still at least channels, so the loop always advances.
    piece = piece * 3 % (9000 * channels) + channels;
    piece -= piece % channels;
  }
  // finish is rvalue-qualified, hence the move.
  auto f = std::move(*w).finish();
  ASSERT_TRUE(f) << f.error().message();
}

std::string md5_hex(const TempDir& dir, const std::string& bytes) {
  auto r = run_command({"md5sum", dir.write("raw.bin", bytes)});
  EXPECT_TRUE(r.started) << r.err;
  // md5sum prints the 32 hex digits first, in the form metaflac --show-md5sum uses.
  return r.out.substr(0, 32);
}

std::string metaflac(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"metaflac"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv);
  EXPECT_TRUE(r.started) << r.err;
  // Any failing metaflac call fails the test but still returns its output for the comparison.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(FlacWriter, DecodesToTheInputInEveryShape) {
  TempDir dir;
  auto blocks = tags::flac_blocks({{"TITLE", "t"}}, nullptr);
  ASSERT_TRUE(blocks);
  const auto list = blocks->list();
  struct Shape {
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint16_t bits;
    std::uint64_t frames;
  };
  std::vector<Shape> shapes;
  // Frame counts sit on both sides of 4096 so that a single short frame, one exact frame and a
  // short frame after full ones are all covered.
  for (std::uint16_t bits : {16, 24})
    for (std::uint16_t ch : {1, 2})
      for (std::uint64_t frames : {1, 4095, 4096, 4097, 8193}) shapes.push_back({44100, ch, bits, frames});
  // 96001 Hz lies outside the streamable subset, which create must then not ask for.
  shapes.push_back({96001, 2, 24, 5000});
  shapes.push_back({192000, 1, 16, 9000});
  for (const auto& s : shapes) {
    const std::string name = fmt::format("{}Hz {}ch {}bit {} frames", s.rate, s.channels, s.bits, s.frames);
    const std::string path = dir.file("t.flac");
    // Each shape gets its own seed from frames and bits.
    const auto samples = noise(s.frames, s.channels, s.bits, s.frames * 31 + s.bits);
    write_file(path, s.rate, s.channels, s.bits, samples, list);

    auto test = run_command({"flac", "-t", "-s", path});
    ASSERT_TRUE(test.started) << test.err;
    EXPECT_EQ(test.status, 0) << name << ": " << test.err;

    // Raw output as little-endian signed, matching raw_le byte for byte.
    auto decoded = run_command({"flac", "-d", "-c", "-s", "--force-raw-format", "--endian=little", "--sign=signed", path});
    ASSERT_EQ(decoded.status, 0) << name << ": " << decoded.err;
    const std::string raw = raw_le(samples, s.bits);
    EXPECT_TRUE(decoded.out == raw) << name << ": decoded audio differs";

    // The STREAMINFO MD5 must equal the digest of the same little-endian bytes.
    EXPECT_EQ(metaflac({"--show-md5sum", path}), md5_hex(dir, raw) + "\n") << name;
    EXPECT_EQ(metaflac({"--show-total-samples", path}), fmt::format("{}\n", s.frames)) << name;
    EXPECT_EQ(metaflac({"--show-sample-rate", path}), fmt::format("{}\n", s.rate)) << name;
    // 4096 for both, even for a single 1-sample frame, as head(true) writes.
    EXPECT_EQ(metaflac({"--show-min-blocksize", "--show-max-blocksize", path}), "4096\n4096\n") << name;
  }
}

TEST(FlacWriter, MetadataAsMetaflacListsIt) {
  TempDir dir;
  const std::string image = export_fixtures::jpeg(320, 240, 3);
  auto cover = tags::EncodedCover::create({image, ImageKind::Jpeg}, true);
  ASSERT_TRUE(cover);
  const tags::TagList tags{{"TITLE", "Side Song"}, {"GENRE", "Rock"}, {"GENRE", "Pop"}};
  auto blocks = tags::flac_blocks(tags, &*cover);
  ASSERT_TRUE(blocks);
  const std::string path = dir.file("m.flac");
  const auto samples = noise(10000, 2, 16, 7);
  write_file(path, 48000, 2, 16, samples, blocks->list());

  const std::string list = metaflac({"--list", path});
  EXPECT_NE(list.find("minimum blocksize: 4096 samples"), std::string::npos) << list;
  EXPECT_NE(list.find("maximum blocksize: 4096 samples"), std::string::npos);
  EXPECT_NE(list.find("total samples: 10000"), std::string::npos);
  EXPECT_NE(list.find("sample_rate: 48000 Hz"), std::string::npos);
  EXPECT_NE(list.find("vendor string: Platterhand 0.4.0"), std::string::npos);
  EXPECT_NE(list.find("type: 3 (Cover (front))"), std::string::npos) << list;
  EXPECT_NE(list.find("MIME type: image/jpeg"), std::string::npos);
  EXPECT_NE(list.find("width: 320"), std::string::npos);
  EXPECT_NE(list.find("height: 240"), std::string::npos);
  EXPECT_NE(list.find("depth: 24"), std::string::npos);
  EXPECT_EQ(list.find("SEEKTABLE"), std::string::npos);  // nothing of the encoder's own head
  // The blocks in order, only the last flagged last.
  std::vector<std::string> types;
  std::vector<std::string> last;
  auto field = [](std::string_view block, std::string_view key) {
    const auto at = block.find(key);
    if (at == std::string_view::npos) return std::string();
    return std::string(block.substr(at + key.size(), block.find('\n', at + 1) - at - key.size()));
  };
  // Each block's text runs from its heading to the next heading, or to the end of the listing for
  // the last.
  for (std::size_t at = 0; (at = list.find("METADATA block #", at)) != std::string::npos; ++at) {
    const std::string_view block = std::string_view(list).substr(at, list.find("METADATA block #", at + 1) - at);
    types.push_back(field(block, "\n  type: "));
    last.push_back(field(block, "\n  is last: "));
  }
  // STREAMINFO first, then the three blocks flac_blocks made, in their order.
  EXPECT_EQ(types, (std::vector<std::string>{"0 (STREAMINFO)", "4 (VORBIS_COMMENT)", "6 (PICTURE)", "1 (PADDING)"}));
  EXPECT_EQ(last, (std::vector<std::string>{"false", "false", "false", "true"}));
  EXPECT_NE(list.find("length: 1024"), std::string::npos);

  EXPECT_EQ(metaflac({"--export-tags-to=-", path}), "TITLE=Side Song\nGENRE=Rock\nGENRE=Pop\n");
  auto pic = run_command({"metaflac", "--export-picture-to=-", path});
  EXPECT_EQ(pic.out, image);
}

TEST(FlacWriter, LastBlockFlagIsOursToSet) {
  TempDir dir;
  const std::string path = dir.file("f.flac");
  // A block arriving with bit 7 set keeps it only when it is last; empty blocks are skipped.
  const std::string flagged = std::string("\x84\x00\x00\x08", 4) + std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
  const std::string padding = std::string("\x81\x00\x00\x02\x00\x00", 6);
  const std::string_view blocks[] = {flagged, "", padding, ""};
  write_file(path, 44100, 1, 16, noise(10, 1, 16, 1), blocks);
  const std::string bytes = testing_support::read_all(path);
  // STREAMINFO is not last here, so its flag byte is 0x00.
  EXPECT_EQ(bytes.substr(0, 5), std::string("fLaC\x00", 5));
  // The first kept block starts right after the 42-byte head; 0x84 was masked to 0x04 because it
  // is not last.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[42]), 0x04);
  // The flagged block is 4 + 8 = 12 bytes, so the padding block begins at 54 and, being last,
  // keeps 0x81.
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[42 + 12]), 0x81);

  // Without blocks STREAMINFO itself is last.
  write_file(path, 44100, 1, 16, noise(10, 1, 16, 1), {});
  // Byte 4 is STREAMINFO's flag byte, set when no block follows.
  EXPECT_EQ(static_cast<std::uint8_t>(testing_support::read_all(path)[4]), 0x80);
  EXPECT_EQ(run_command({"flac", "-t", "-s", path}).status, 0);
}

TEST(FlacWriter, EmptyStreamIsValid) {
  TempDir dir;
  const std::string path = dir.file("e.flac");
  auto blocks = tags::flac_blocks({}, nullptr);
  // No samples are written, so finish emits no audio frame and the head alone describes the
  // stream.
  write_file(path, 44100, 2, 24, {}, blocks->list());
  EXPECT_EQ(run_command({"flac", "-t", "-s", path}).status, 0);
  EXPECT_EQ(metaflac({"--show-total-samples", "--show-md5sum", "--show-min-blocksize", "--show-max-blocksize", path}),
            "0\nd41d8cd98f00b204e9800998ecf8427e\n4096\n4096\n");
}

TEST(FlacWriter, NeverWritesThroughALinkOrOverALeftoverFile) {
  TempDir dir;
  const std::string victim = dir.write("victim.txt", "keep me");
  const std::string link = dir.file(".a.flac.part.flac");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // create_exclusive opens with O_CREAT|O_EXCL|O_NOFOLLOW, so an existing link at the name fails
  // with EEXIST and is not followed.
  auto w = FlacWriter::create(link, 44100, 2, 16, {});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().os.code, EEXIST);
  EXPECT_EQ(testing_support::read_all(victim), "keep me");

  // A file left at the name is someone's: it stays, and the creation says the name is taken.
  const std::string leftover = dir.write(".b.flac.part.flac", "old bytes");
  auto over = FlacWriter::create(leftover, 44100, 2, 16, {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().os.code, EEXIST);
  EXPECT_EQ(testing_support::read_all(leftover), "old bytes");
}

TEST(FlacWriter, RefusesFormatsItCannotWrite) {
  TempDir dir;
  // Each pair fails the channel or bit-depth check before libFLAC sees it.
  for (auto [ch, bits] : {std::pair<std::uint16_t, std::uint16_t>{3, 16}, {2, 32}, {0, 16}, {1, 8}}) {
    auto w = FlacWriter::create(dir.file("x.flac"), 44100, ch, bits, {});
    ASSERT_FALSE(w);
    EXPECT_FALSE(w.error().message().empty());
  }
  // A rate the encoder refuses is said in words, not as libFLAC's state name.
  auto rate = FlacWriter::create(dir.file("x.flac"), 1100000, 2, 16, {});
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message(), "the FLAC encoder can't take this sample rate");
  struct stat st;
  // The file created before init was removed when init failed.
  EXPECT_NE(::stat(dir.file("x.flac").c_str(), &st), 0);
}

}  // namespace
}  // namespace core::export_::flac_out
