/*
 * Checks the FLAC half of the tags and the shared encoder byte by byte. It covers block headers
 * and the size limit, the VORBIS_COMMENT and PADDING layout, the image header reader over a table
 * of cases, both forms of EncodedCover, and the synchsafe size of a rendered ID3 tag. Images come
 * from the test support builders, and ID3 frames are read back with that file's own reader rather
 * than with the code under test.
 */
#include <gtest/gtest.h>

#include "core/export/tags.h"
#include "core/export/tags_detail.h"
#include "core/export/tags_test_support.h"

namespace core::export_::tags {
namespace {

using export_fixtures::be32_at;
using export_fixtures::le32_at;

TEST(FlacBlock, HeaderCarriesTypeAndBigEndianLengthUpToTheLimit) {
  // Type byte 04, then the length 3 as the three bytes 00 00 03.
  auto block = flac_block(4, "abc");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::string("\x04\x00\x00\x03" "abc", 7));
  // A stray last-block flag in the type is never passed on: the writer decides it.
  EXPECT_EQ(static_cast<std::uint8_t>((*flac_block(0x86, "")).at(0)), 0x06);

  // The largest storable body, 2^24 - 1 bytes, gives the length bytes FF FF FF; one byte more
  // fails.
  const std::string largest((std::size_t{1} << 24) - 1, 'x');
  auto big = flac_block(1, largest);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->substr(0, 4), std::string("\x01\xFF\xFF\xFF", 4));

  auto over = flac_block(1, std::string(std::size_t{1} << 24, 'x'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "a tag block is over FLAC's 16 MB limit");
}

TEST(FlacBlocks, EmptyListGivesTheVendorOnlyCommentAndPadding) {
  auto blocks = flac_blocks({}, nullptr);
  ASSERT_TRUE(blocks);
  // The vendor length is 17 (0x11), so the body is 4 + 17 + 4 = 25 bytes (0x19). The padding
  // length is 1024, written as 00 04 00.
  const std::string body = std::string("\x11\x00\x00\x00", 4) + "Platterhand 0.4.0" + std::string(4, '\0');
  ASSERT_EQ(body.size(), 25u);
  EXPECT_EQ(blocks->comments, std::string("\x04\x00\x00\x19", 4) + body);
  EXPECT_EQ(blocks->padding, std::string("\x01\x00\x04\x00", 4) + std::string(1024, '\0'));
  auto list = blocks->list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], blocks->comments);
  EXPECT_EQ(list[1], blocks->padding);
}

TEST(FlacBlocks, CommentsInListOrderAndTheCoverBorrowed) {
  const TagList tags{{"TITLE", "Été"}, {"GENRE", "Rock"}, {"GENRE", "Pop"}};
  auto cover = EncodedCover::create({export_fixtures::png(2, 3, 8, 2), ImageKind::Png}, true);
  ASSERT_TRUE(cover);
  auto blocks = flac_blocks(tags, &*cover);
  ASSERT_TRUE(blocks);
  // Pointer equality shows the picture is borrowed from the cover, not copied into the blocks.
  EXPECT_EQ(blocks->picture, &cover->bytes);
  auto list = blocks->list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].data(), cover->bytes.data());

  // Skips the block header, then the vendor length and vendor, to reach the comment count.
  const std::string_view body = std::string_view(blocks->comments).substr(4);
  std::size_t at = 4 + le32_at(body, 0);
  ASSERT_EQ(le32_at(body, at), 3u);
  at += 4;
  std::vector<std::string> comments;
  while (at < body.size()) {
    const auto len = le32_at(body, at);
    comments.emplace_back(body.substr(at + 4, len));
    at += 4 + len;
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"TITLE=Été", "GENRE=Rock", "GENRE=Pop"}));
  EXPECT_EQ(at, body.size());  // no framing bit
}

TEST(ImageInfo, ReadsJpegAndPngHeads) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageKind kind;
    ImageInfo want;
  };
  // PNG RGBA at 16 bits gives 16 * 4 = 64. A 4-bit palette still gives depth 24 with 16 colours. A
  // PNG read as JPEG fails on its first byte, 20 bytes are under the 33 a PNG needs, and the short
  // JPEG reaches its end marker before any frame.
  const Case cases[] = {
      {"jpeg colour", export_fixtures::jpeg(640, 480, 3), ImageKind::Jpeg, {640, 480, 24, 0}},
      {"jpeg grey", export_fixtures::jpeg(17, 9, 1), ImageKind::Jpeg, {17, 9, 8, 0}},
      {"png rgb", export_fixtures::png(600, 599, 8, 2), ImageKind::Png, {600, 599, 24, 0}},
      {"png rgba 16", export_fixtures::png(5, 6, 16, 6), ImageKind::Png, {5, 6, 64, 0}},
      {"png grey", export_fixtures::png(5, 6, 4, 0), ImageKind::Png, {5, 6, 4, 0}},
      {"png palette", export_fixtures::png(7, 8, 4, 3, 16), ImageKind::Png, {7, 8, 24, 16}},
      {"png read as jpeg", export_fixtures::png(7, 8, 8, 2), ImageKind::Jpeg, {}},
      {"truncated png", export_fixtures::png(7, 8, 8, 2).substr(0, 20), ImageKind::Png, {}},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xD9", 4), ImageKind::Jpeg, {}},
      {"empty", "", ImageKind::Jpeg, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_info(c.bytes, c.kind), c.want) << c.name;
  }
}

TEST(EncodedCover, FlacPictureBlockRecordsTheImage) {
  const std::string image = export_fixtures::jpeg(300, 200, 3);
  auto cover = EncodedCover::create({image, ImageKind::Jpeg}, true);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->kind, EncodedCover::Kind::Flac);
  const std::string& b = cover->bytes;
  ASSERT_EQ(static_cast<std::uint8_t>(b[0]), 6);
  const std::string_view body = std::string_view(b).substr(4);
  // The low 24 bits of the header hold the body size.
  EXPECT_EQ(be32_at(b, 0) & 0xFFFFFF, body.size());
  EXPECT_EQ(be32_at(body, 0), 3u);
  // The MIME length 10 is at 4 and the MIME text fills 8 to 18. The 4-byte fields follow, the data
  // length is at 38 and the data starts at 42.
  EXPECT_EQ(be32_at(body, 4), 10u);
  EXPECT_EQ(body.substr(8, 10), "image/jpeg");
  EXPECT_EQ(be32_at(body, 18), 0u);        // description
  EXPECT_EQ(be32_at(body, 22), 300u);      // width
  EXPECT_EQ(be32_at(body, 26), 200u);      // height
  EXPECT_EQ(be32_at(body, 30), 24u);       // depth
  EXPECT_EQ(be32_at(body, 34), 0u);        // colours
  EXPECT_EQ(be32_at(body, 38), image.size());
  EXPECT_EQ(body.substr(42), image);

  // An unreadable header still gives a picture, with every dimension 0.
  auto junk = EncodedCover::create({"not an image", ImageKind::Png}, true);
  ASSERT_TRUE(junk);
  const std::string_view jb = std::string_view(junk->bytes).substr(4);
  EXPECT_EQ(jb.substr(8, 9), "image/png");
  // The 9-byte "image/png" moves each field one byte earlier than for JPEG: width at 21, height
  // 25, depth 29, colours 33.
  for (std::size_t at : {21u, 25u, 29u, 33u}) EXPECT_EQ(be32_at(jb, at), 0u) << at;
}

TEST(EncodedCover, PictureOverTheBlockLimitFails) {
  // The body would be 32 + 10 + (2^24 - 20) = 2^24 + 22 bytes, past the block limit.
  auto cover = EncodedCover::create({std::string((std::size_t{1} << 24) - 20, 'x'), ImageKind::Jpeg}, true);
  ASSERT_FALSE(cover);
  EXPECT_EQ(cover.error(), "a tag block is over FLAC's 16 MB limit");
  // The same image fits an ID3 tag.
  EXPECT_TRUE(EncodedCover::create({std::string((std::size_t{1} << 24) - 20, 'x'), ImageKind::Jpeg}, false));
}

TEST(EncodedCover, Id3IsOneCompleteApicFrame) {
  const std::string image = export_fixtures::png(1, 1, 8, 6);
  auto cover = EncodedCover::create({image, ImageKind::Png}, false);
  ASSERT_TRUE(cover);
  EXPECT_EQ(cover->kind, EncodedCover::Kind::Id3);
  auto frames = export_fixtures::id3_frames(cover->bytes);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, "APIC");
  EXPECT_EQ(frames[0].flags, 0);
  EXPECT_EQ(frames[0].body, std::string("\x03image/png\x00\x03\x00", 13) + image);
  // The 10 bytes are the frame header; the tag header has already been cut.
  EXPECT_EQ(cover->bytes.size(), 10 + frames[0].body.size());
}

TEST(Id3Tag, RendersAHeaderWithTheSynchsafeSize) {
  id3_tag::Tag tag;
  // The frame body is 1 encoding byte plus 200 bytes of text, and the 10-byte frame header makes
  // 211.
  id3_tag::text(tag, "TIT2", std::string(200, 'a'));
  auto r = id3_tag::render(tag);
  ASSERT_TRUE(r);
  // 211 bytes of frame: 0x01 0x53 in 7-bit groups.
  EXPECT_EQ(r->substr(0, 10), std::string("ID3\x04\x00\x00\x00\x00\x01\x53", 10));
  EXPECT_EQ(r->size(), 10u + 211u);
  auto frames = export_fixtures::id3_frames(r->substr(10));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, "\x03" + std::string(200, 'a'));
}

}  // namespace
}  // namespace core::export_::tags
