/*
 * Checks `build` against one sample release. It covers the whole tag list and its order for a
 * normal track; fallbacks for a blank title, a hidden track, and missing labels, year and master
 * id; and the removal of control characters. The sample mixes track credits, release credits
 * limited to some tracks, multi-role credits and bracketed roles, so each expectation follows from
 * how build reads credits. `values` picks single names out of a list.
 */
#include "core/export/tags.h"

#include <gtest/gtest.h>

namespace core::export_::tags {
namespace {

// With no `tracks`, the credit applies to the whole release.
release::Credit credit(std::string name, std::string role, std::optional<std::string> tracks = std::nullopt) {
  return release::Credit{std::move(name), std::move(role), std::move(tracks)};
}

release::Release sample() {
  release::Release r;
  r.id = 123;
  r.artist = "The Band";
  // The spaces around the title are expected to be trimmed, giving "Record".
  r.title = " Record ";
  r.year = 1979;
  r.country = "UK";
  r.genres = {"Rock", "Pop"};
  r.styles = {"Prog"};
  r.labels = {{"Label One", std::string("L-1")}, {"Label Two", std::nullopt}};
  r.master_id = 77;
  release::Track a1;
  a1.position = "A1";
  a1.title = "Opener";
  a1.artist = "Guest";
  a1.credits = {credit("P", "Producer"), credit("W", "Written-By, Producer")};
  release::Track a2;
  a2.position = "A2";
  // A title of only spaces counts as blank.
  a2.title = "  ";
  r.tracks = {a1, a2};
  r.credits = {credit("P", "Producer"), credit("M", "Mastered By"), credit("X", "Remix [Extended]", "A2"),
               credit("C", "Photography By [Cover]"), credit("L", "Music By, Lyrics By", "A1 to A2"),
               credit("E", "Mixed By [Assistant]")};
  return r;
}

TEST(Tags, TheWholeListInOrder) {
  const auto r = sample();
  const TagList tags = build(r, &r.tracks[0], Numbering{1, 7, 1, 2});
  // Track fields come first, then numbering and release fields, and only the first label with its
  // catalogue number. Track credits precede release credits. The release's P/Producer repeats a
  // track pair and is left out, "Written-By, Producer" gives two tags, and X names only A2, so it
  // is absent here.
  const TagList want = {
      {"TITLE", "Opener"},           {"ARTIST", "Guest"},          {"ALBUMARTIST", "The Band"},
      {"ALBUM", "Record"},           {"TRACKNUMBER", "1"},         {"TRACKTOTAL", "7"},
      {"DISCNUMBER", "1"},           {"DISCTOTAL", "2"},           {"DATE", "1979"},
      {"GENRE", "Rock"},             {"GENRE", "Pop"},             {"STYLE", "Prog"},
      {"LABEL", "Label One"},        {"CATALOGNUMBER", "L-1"},     {"RELEASECOUNTRY", "UK"},
      {"DISCOGS_RELEASE_ID", "123"}, {"DISCOGS_MASTER_ID", "77"},  {"PRODUCER", "P"},
      {"COMPOSER", "W"},             {"PRODUCER", "W"},            {"DISCOGS_CREDIT", "Mastered By: M"},
      {"DISCOGS_CREDIT", "Photography By [Cover]: C"},             {"COMPOSER", "L"},
      {"LYRICIST", "L"},             {"MIXER", "E"},
  };
  EXPECT_EQ(tags, want);
  EXPECT_EQ(values(tags, "PRODUCER"), (std::vector<std::string_view>{"P", "W"}));
  EXPECT_TRUE(values(tags, "NOPE").empty());
}

TEST(Tags, BlankTitlesHiddenTracksAndLabels) {
  auto r = sample();
  // A2's blank title gives no TITLE, and ARTIST falls back to the release artist. The remix credit
  // names A2, so REMIXER appears.
  const TagList blank = build(r, &r.tracks[1], Numbering{2, 2, 1, 1});
  EXPECT_TRUE(values(blank, "TITLE").empty());
  EXPECT_EQ(values(blank, "ARTIST"), (std::vector<std::string_view>{"The Band"}));
  EXPECT_EQ(values(blank, "REMIXER"), (std::vector<std::string_view>{"X"}));

  // A hidden track gets "Untitled". Credits that name tracks are not applied to it; only
  // release-wide ones such as P are.
  const TagList hidden = build(r, nullptr, Numbering{3, 3, 1, 1});
  EXPECT_EQ(values(hidden, "TITLE"), (std::vector<std::string_view>{"Untitled"}));
  EXPECT_EQ(values(hidden, "ARTIST"), (std::vector<std::string_view>{"The Band"}));
  EXPECT_TRUE(values(hidden, "REMIXER").empty());   // names tracks: not release-wide
  EXPECT_TRUE(values(hidden, "COMPOSER").empty());
  EXPECT_EQ(values(hidden, "PRODUCER"), (std::vector<std::string_view>{"P"}));

  r.labels = {{"Only", std::nullopt}};
  const TagList no_catno = build(r, nullptr, Numbering{});
  EXPECT_EQ(values(no_catno, "LABEL"), (std::vector<std::string_view>{"Only"}));
  EXPECT_TRUE(values(no_catno, "CATALOGNUMBER").empty());
  r.labels.clear();
  r.year.reset();
  r.master_id.reset();
  // A credit with an empty role still becomes a DISCOGS_CREDIT, with nothing before the colon.
  r.credits = {credit("N", "")};
  const TagList bare = build(r, nullptr, Numbering{});
  EXPECT_TRUE(values(bare, "LABEL").empty());
  EXPECT_TRUE(values(bare, "DATE").empty());
  EXPECT_TRUE(values(bare, "DISCOGS_MASTER_ID").empty());
  EXPECT_EQ(values(bare, "DISCOGS_CREDIT"), (std::vector<std::string_view>{": N"}));
}

TEST(Tags, ControlCharactersAreDropped) {
  using namespace std::string_literals;
  auto r = sample();
  struct Case {
    std::string title;
    std::optional<std::string> want;  // none: no TITLE at all
  };
  const Case cases[] = {
      {"Opener\x1b[31m"s, "Opener[31m"},          // ESC of a terminal sequence
      {"Op\0ener"s, "Opener"},                     // NUL, which readers take as the end
      {"\x01\x1f Opener\x7f"s, "Opener"},         // C0 at the start, then trimmed; DEL dropped too
      {"Op\x7f" "ener"s, "Opener"},                // DEL inside
      {"Line\xE2\x80\xA8Two\xE2\x80\xA9"s, "Line Two"},  // line and paragraph separators: spaces
      {"Open\xC2\x85\xC2\x9B" "er"s, "Opener"},    // C1: NEL and CSI
      {"Side\tA"s, "Side\tA"},                     // tab stays
      {"Caf\xC3\xA9 \xC2\xA0\xFF"s, "Caf\xC3\xA9 \xC2\xA0\xFF"},  // no control: untouched
      {"\x1b\x07"s, std::nullopt},                 // nothing left
  };
  for (const Case& c : cases) {
    r.tracks[0].title = c.title;
    // The cleaned name "N" must come first, ahead of the release's "P", in every case.
    r.tracks[0].credits = {credit("N\x1b", "Producer")};
    const TagList tags = build(r, &r.tracks[0], Numbering{1, 2, 1, 1});
    if (c.want) {
      EXPECT_EQ(values(tags, "TITLE"), (std::vector<std::string_view>{*c.want})) << c.title;
    } else {
      EXPECT_TRUE(values(tags, "TITLE").empty()) << c.title;
    }
    EXPECT_EQ(values(tags, "PRODUCER"), (std::vector<std::string_view>{"N", "P"}));
  }
}

}  // namespace
}  // namespace core::export_::tags
