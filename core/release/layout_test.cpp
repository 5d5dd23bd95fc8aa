/*
 * Checks the layout built from track positions. It runs parse_position over a table of position
 * texts and from_release over lists of positions, comparing each result through a compact text
 * rendering. It also checks that side durations are sums that guard against overflow. Each release
 * comes from release_of, which makes one track per position.
 */
#include "core/release/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace core::layout {
namespace {

// Tracks past the end of `durations` keep no duration, so most callers pass positions alone.
release::Release release_of(std::vector<std::string> positions,
                            std::vector<std::optional<std::uint64_t>> durations = {}) {
  release::Release r;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    release::Track t;
    t.position = positions[i];
    if (i < durations.size()) t.duration = durations[i];
    r.tracks.push_back(t);
  }
  return r;
}

// "A:0/1,1/2 B:2/3" — each side's name and its tracks as index/number.
std::string shape(const AlbumLayout& layout) {
  std::string out;
  for (const auto& disc : layout.discs) {
    out += "[" + std::to_string(disc.number);
    for (const auto& side : disc.sides) {
      out += " " + side.name + ":";
      for (std::size_t i = 0; i < side.tracks.size(); ++i) {
        const auto& t = side.tracks[i];
        // Every laid track must carry its own disc's number, so each shape comparison also checks
        // the disc field of every track.
        EXPECT_EQ(t.disc, disc.number);
        out += (i ? "," : "") + std::to_string(t.track) + "/" + std::to_string(t.number);
      }
    }
    out += "]";
  }
  return out;
}

TEST(AlbumLayout, ParsesPositions) {
  struct Case {
    const char* text;
    Position expected;
  };
  // 4294967295 is the largest number kept, and 4294967296 or anything longer drops the number but
  // keeps the side. "aB1" and "ab1" fall outside the sub-letter rule because a letter before the
  // last lower-case one is not a capital, so all their letters become the side, upper-cased. "b"
  // has a single letter, so it is a plain side. "2-1" has a number, and the separator is stripped
  // from its suffix.
  const Case cases[] = {
      {"A1", {"A", 1u, std::nullopt}},
      {"B-2", {"B", 2u, std::nullopt}},
      {"C3a", {"C", 3u, "a"}},
      {"d. 4", {"D", 4u, std::nullopt}},
      {"7", {std::nullopt, 7u, std::nullopt}},
      {"AA1", {"AA", 1u, std::nullopt}},
      {"2-1", {std::nullopt, 2u, "1"}},
      {"Video", {"VIDEO", std::nullopt, std::nullopt}},
      {" A1 -. ", {"A", 1u, std::nullopt}},
      {"A4294967295", {"A", 4294967295u, std::nullopt}},
      {"A4294967296", {"A", std::nullopt, std::nullopt}},
      {"A99999999999999999999999", {"A", std::nullopt, std::nullopt}},
      {"B.x.", {"B", std::nullopt, "x"}},
      {"", {std::nullopt, std::nullopt, std::nullopt}},
      // Parts of a suite on side B: capitals then exactly one lower-case letter.
      {"Ba", {"B", std::nullopt, "a"}},
      {"Bc1", {"B", std::nullopt, "c1"}},
      {"Bc-2", {"B", std::nullopt, "c-2"}},
      {"ABd", {"AB", std::nullopt, "d"}},
      {"Vi", {"V", std::nullopt, "i"}},
      {"Ab1", {"A", std::nullopt, "b1"}},
      {"aB1", {"AB", 1u, std::nullopt}},
      {"ab1", {"AB", 1u, std::nullopt}},
      {"b", {"B", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_position(c.text), c.expected) << c.text;
}

TEST(AlbumLayout, GroupsSidesIntoDiscs) {
  struct Case {
    std::vector<std::string> positions;
    const char* shape;
    bool lettered;
  };
  // Groups pair into discs in the order their names are first met, so the third group starts disc
  // 2 and the numbering restarts at 1. A leading unlettered "1" joins side A because the first
  // named side is current from the start. "A2" after "B1" rejoins A, which makes A hold tracks 0
  // and 2 while B's number runs on to 3.
  const Case cases[] = {
      {{"A1", "A2", "B1", "B2", "C1", "D1"}, "[1 A:0/1,1/2 B:2/3,3/4][2 C:4/1 D:5/2]", true},
      {{"1", "2", "3"}, "[1 :0/1,1/2,2/3]", false},
      {{"1", "A1", "B1"}, "[1 A:0/1,1/2 B:2/3]", true},
      {{"A1", "B1", "A2"}, "[1 A:0/1,2/2 B:1/3]", true},
      {{"a1", "A2"}, "[1 A:0/1,1/2]", true},
      {{"A1", "B1", "C1"}, "[1 A:0/1 B:1/2][2 C:2/1]", true},
      {{"A1", "A2", "A3", "B1", "B2"}, "[1 A:0/1,1/2,2/3 B:3/4,4/5]", true},
      // A suite in parts on side B is one side, not four sides on further discs.
      {{"A1", "A2", "Ba", "Bb", "Bc1", "Bc2", "Bd"}, "[1 A:0/1,1/2 B:2/3,3/4,4/5,5/6,6/7]", true},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    auto layout = AlbumLayout::from_release(release_of(c.positions));
    EXPECT_EQ(shape(layout), c.shape) << c.shape;
    EXPECT_EQ(layout.lettered, c.lettered) << c.shape;
  }
}

TEST(AlbumLayout, SideDurationsAreCheckedSums) {
  // C1 holds UINT64_MAX - 10 and C2 holds 11, which overflows by one, so side C has no length. D
  // holds the same huge value alone and keeps it.
  const std::uint64_t huge = UINT64_MAX - 10;
  auto layout = AlbumLayout::from_release(release_of(
      {"A1", "A2", "B1", "B2", "C1", "C2", "D1"}, {245, 60, 100, std::nullopt, huge, 11, huge}));
  auto sides = layout.sides();
  ASSERT_EQ(sides.size(), 4u);
  EXPECT_EQ(sides[0]->name, "A");
  EXPECT_EQ(sides[0]->duration, 305u);
  EXPECT_EQ(sides[1]->duration, std::nullopt);  // one track without a duration
  EXPECT_EQ(sides[2]->duration, std::nullopt);  // the sum does not fit
  EXPECT_EQ(sides[3]->duration, huge);
  EXPECT_EQ(sides[3]->name, "D");
}

}  // namespace
}  // namespace core::layout
