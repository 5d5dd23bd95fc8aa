/*
 * Tests wav_chunks, which turns a tag list and an optional encoded cover into three pieces
 * appended after a WAV file's audio: head (the "ID3 " chunk header, the 10-byte ID3 tag header and
 * the text frames), cover (the cover's bytes, borrowed), and tail (the ID3 padding, the chunk's
 * pad byte and a LIST INFO chunk). The helpers parse these bytes back independently, so each test
 * checks sizes, frame order and INFO entries against the byte layout itself.
 */
#include <gtest/gtest.h>

#include <map>

#include "core/export/tags.h"
#include "core/export/tags_test_support.h"

namespace core::export_::tags {
namespace {

using export_fixtures::id3_frames;
using export_fixtures::le32_at;
using export_fixtures::synchsafe_at;

// The ID3 frames of the chunk pieces, read back independently.
std::vector<export_fixtures::Id3Frame> frames_of(const WavChunks& c) {
  // Drops the 8-byte chunk header and the 10-byte tag header, leaving the frames; the cover and
  // the tail follow in the order they are written.
  return id3_frames(c.head.substr(18) + std::string(c.cover) + c.tail);
}

// INFO entries of a LIST chunk: id -> (size field, raw entry bytes after the size).
struct InfoEntry {
  std::uint32_t size;
  std::string bytes;  // text, zero, and the pad zero when present
};
// Walks the entries after the 12-byte LIST, size and INFO prefix. Each entry is a 4-byte id, a
// little-endian size, and the text padded to an even length, so a size of 5 is stored as 6 bytes.
// The final check fails when a size runs past the chunk or when bytes trail the last entry.
std::vector<std::pair<std::string, InfoEntry>> info_entries(std::string_view list) {
  std::vector<std::pair<std::string, InfoEntry>> out;
  EXPECT_EQ(list.substr(0, 4), "LIST");
  EXPECT_EQ(le32_at(list, 4), list.size() - 8);
  EXPECT_EQ(list.substr(8, 4), "INFO");
  std::size_t at = 12;
  while (at + 8 <= list.size()) {
    const std::uint32_t size = le32_at(list, at + 4);
    const std::size_t stored = size + (size % 2);
    out.push_back({std::string(list.substr(at, 4)), {size, std::string(list.substr(at + 8, stored))}});
    at += 8 + stored;
  }
  EXPECT_EQ(at, list.size());
  return out;
}

std::string list_of(const WavChunks& c) {
  const auto at = c.tail.find("LIST");
  return at == std::string::npos ? std::string() : c.tail.substr(at);
}

TEST(WavChunks, NothingToTagGivesNoPieces) {
  auto c = wav_chunks({}, nullptr);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->head.empty());
  EXPECT_TRUE(c->cover.empty());
  EXPECT_TRUE(c->tail.empty());
}

TEST(WavChunks, Id3ChunkHoldsFramesPaddingAndSizes) {
  const TagList tags{{"TITLE", "Song"}};  // TIT2: 10 + 5 bytes, S = 15 is odd
  auto c = wav_chunks(tags, nullptr);
  ASSERT_TRUE(c);
  const std::size_t s = 15;
  ASSERT_EQ(c->head.size(), 18 + s);
  EXPECT_EQ(c->head.substr(0, 4), "ID3 ");
  // The chunk counts the tag header, the frames and 1024 padding bytes: 15 + 1034 = 1049, which is
  // odd.
  EXPECT_EQ(le32_at(c->head, 4), s + 1034);
  EXPECT_EQ(c->head.substr(8, 6), std::string("ID3\x04\x00\x00", 6));
  EXPECT_EQ(synchsafe_at(c->head, 14), s + 1024);
  // 1024 bytes of padding and the chunk's pad byte, which its size does not count
  EXPECT_EQ(c->tail.substr(0, 1025), std::string(1025, '\0'));
  EXPECT_EQ(c->tail.substr(1025, 4), "LIST");
  // The bytes before LIST are the 8-byte chunk header, the chunk body and its pad byte: 8 + 1049 +
  // 1 = 1058, which is 33 head bytes plus 1025 tail bytes.
  EXPECT_EQ(8 + le32_at(c->head, 4) + 1, c->head.size() + c->tail.size() - list_of(*c).size());

  const TagList even{{"TITLE", "Songs"}};  // S = 16: no pad byte
  auto e = wav_chunks(even, nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tail.substr(1024, 4), "LIST");
}

TEST(WavChunks, FramesFollowTheTagList) {
  const TagList tags{
      {"TITLE", "Song"},        {"ARTIST", "Band"},     {"ALBUMARTIST", "Band"}, {"ALBUM", "LP"},
      {"TRACKNUMBER", "3"},     {"TRACKTOTAL", "12"},   {"DISCNUMBER", "1"},     {"DISCTOTAL", "2"},
      {"DATE", "1979"},         {"GENRE", "Rock"},      {"GENRE", "Pop"},        {"STYLE", "Punk"},
      {"LABEL", "Lbl"},         {"CATALOGNUMBER", "X1"}, {"PRODUCER", "P"},      {"DISCOGS_CREDIT", "Mastered By: M"},
      {"REMIXER", "R"},         {"COMPOSER", "C"},      {"LYRICIST", "L"},       {"CONDUCTOR", "K"},
      {"DISCOGS_CREDIT", "Photography By [Cover]: Q"},
  };
  auto c = wav_chunks(tags, nullptr);
  ASSERT_TRUE(c);
  std::vector<std::pair<std::string, std::string>> got;
  // Every frame has no flags and starts with encoding byte 3 (UTF-8 in ID3v2.4); only the text
  // after that byte is compared.
  for (const auto& f : frames_of(*c)) {
    EXPECT_EQ(f.flags, 0) << f.id;
    ASSERT_EQ(f.body.at(0), '\x03') << f.id;
    got.emplace_back(f.id, f.body.substr(1));
  }
  using namespace std::string_literals;
  // Frame order is fixed rather than taken from the tag list. The numbers come first, with a track
  // and its total joined as 3/12. Repeated GENRE values share one frame, separated by zeros, and
  // so do repeated DISCOGS_CREDIT values. Tags without a frame of their own become TXXX, with the
  // tag name as the description.
  const std::vector<std::pair<std::string, std::string>> want{
      {"TRCK", "3/12"},
      {"TPOS", "1/2"},
      {"TIT2", "Song"},
      {"TPE1", "Band"},
      {"TPE2", "Band"},
      {"TALB", "LP"},
      {"TDRC", "1979"},
      {"TCON", "Rock\0Pop"s},
      {"TXXX", "STYLE\0Punk"s},
      {"TPUB", "Lbl"},
      {"TXXX", "CATALOGNUMBER\0X1"s},
      {"TXXX", "PRODUCER\0P"s},
      {"TXXX", "DISCOGS_CREDIT\0Mastered By: M\0Photography By [Cover]: Q"s},
      {"TPE4", "R"},
      {"TCOM", "C"},
      {"TEXT", "L"},
      {"TPE3", "K"},
  };
  EXPECT_EQ(got, want);

  const auto info = info_entries(list_of(*c));
  std::vector<std::string> ids;
  for (const auto& [id, e] : info) ids.push_back(id);
  // INFO keeps only six fields. The genres are joined by "; ", and ITRK holds the track number
  // without the total.
  EXPECT_EQ(ids, (std::vector<std::string>{"INAM", "IART", "IPRD", "ICRD", "IGNR", "ITRK"}));
  EXPECT_EQ(info[4].second.bytes.substr(0, info[4].second.size), std::string("Rock; Pop\0", 10));
  EXPECT_EQ(info[5].second.bytes, std::string("3\0", 2));
}

TEST(WavChunks, TrackNumberWithoutTotalAndNoNumbers) {
  auto c = wav_chunks({{"TRACKNUMBER", "7"}}, nullptr);
  ASSERT_TRUE(c);
  auto f = frames_of(*c);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "TRCK");
  EXPECT_EQ(f[0].body, "\x03" "7");
  // A total alone makes no frame.
  auto t = wav_chunks({{"TRACKTOTAL", "7"}}, nullptr);
  ASSERT_TRUE(t);
  // A tag list with nothing to write leaves every piece empty, so not even a LIST chunk is made.
  EXPECT_TRUE(t->head.empty());
  EXPECT_TRUE(t->tail.empty());
}

TEST(WavChunks, DateBecomesAYearTimestampOnlyWhenItIsOne) {
  // Only a single leading '+' before digits is dropped. Every other value, even one out of a
  // year's range or with a sign of its own, is kept as written.
  const std::pair<const char*, const char*> cases[] = {
      {"1979", "1979"}, {"+1979", "1979"}, {"0042", "0042"}, {"65535", "65535"}, {"65536", "65536"},
      {"1979-05", "1979-05"}, {"+", "+"}, {"-", "-"}, {"-1979", "-1979"}, {"++1979", "++1979"}, {"19 79", "19 79"},
  };
  for (const auto& [date, want] : cases) {
    auto c = wav_chunks({{"DATE", date}}, nullptr);
    ASSERT_TRUE(c) << date;
    auto f = frames_of(*c);
    ASSERT_EQ(f.size(), 1u) << date;
    EXPECT_EQ(f[0].id, "TDRC");
    EXPECT_EQ(f[0].body.substr(1), want) << date;
  }
}

TEST(WavChunks, InfoTextsEndInOneOrTwoZeros) {
  auto c = wav_chunks({{"TITLE", "abc"}, {"ARTIST", "abcd"}}, nullptr);
  ASSERT_TRUE(c);
  const auto info = info_entries(list_of(*c));
  ASSERT_EQ(info.size(), 2u);
  // "abc" plus its zero is 4 bytes, which is even. "abcd" plus its zero is 5, so a pad zero
  // follows that the size does not count.
  EXPECT_EQ(info[0].second.size, 4u);
  EXPECT_EQ(info[0].second.bytes, std::string("abc\0", 4));
  EXPECT_EQ(info[1].second.size, 5u);
  EXPECT_EQ(info[1].second.bytes, std::string("abcd\0\0", 6));
}

TEST(WavChunks, CoverIsBorrowedAndCountedInTheSizes) {
  auto cover = EncodedCover::create({export_fixtures::jpeg(4, 4, 3), ImageKind::Jpeg}, false);
  ASSERT_TRUE(cover);
  auto only = wav_chunks({}, &*cover);
  ASSERT_TRUE(only);
  // The cover piece points into the EncodedCover's own bytes, so the cover must outlive the
  // chunks.
  EXPECT_EQ(only->cover.data(), cover->bytes.data());
  EXPECT_EQ(only->head.size(), 18u);
  const std::size_t s = cover->bytes.size();
  EXPECT_EQ(le32_at(only->head, 4), s + 1034);
  EXPECT_EQ(synchsafe_at(only->head, 14), s + 1024);
  // The head is only the 18 header bytes, so the cover's bytes are the whole APIC frame. With no
  // text tags there is no LIST; the tail is just the padding, plus a pad byte when the cover's
  // size is odd.
  EXPECT_EQ(only->tail, std::string(1024 + s % 2, '\0'));
  auto f = frames_of(*only);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "APIC");
}

}  // namespace
}  // namespace core::export_::tags
