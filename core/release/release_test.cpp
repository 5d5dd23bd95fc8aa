/*
 * Checks the release model: name cleaning, artist joining, the Various rule, format text and
 * track-list flattening, including inherited artists and shared medley lengths. It also covers
 * labels, barcodes, images, plain fields with the page address, and credit ranges. The helpers
 * artist, extra, entry and index_of build raw records holding only the fields each test needs.
 */
#include "core/release/release.h"

#include <gtest/gtest.h>

#include <string>

#include "core/discogs/model.h"

namespace core::release {
namespace {

using discogs::model::RawArtist;
using discogs::model::RawFormat;
using discogs::model::RawRelease;
using discogs::model::RawTrack;

RawArtist artist(std::string name, std::string join = "", std::string anv = "") {
  RawArtist a;
  a.name = std::move(name);
  a.join = std::move(join);
  a.anv = std::move(anv);
  return a;
}

RawArtist extra(std::string name, std::string role, std::string tracks = "") {
  RawArtist a;
  a.name = std::move(name);
  a.role = std::move(role);
  a.tracks = std::move(tracks);
  return a;
}

// By default this gives a playable "track" with no duration.
RawTrack entry(std::string position, std::string type = "track", std::string duration = "") {
  RawTrack t;
  t.position = std::move(position);
  t.type_ = std::move(type);
  t.duration = std::move(duration);
  return t;
}

TEST(ReleaseModel, CleanNameDropsOnlyATrailingNumber) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Only an all-digit group in parentheses that ends the trimmed name is dropped. A missing space
  // before "(", a word after ")" or letters inside leave the name alone. " (4)" trims to "(4)",
  // which no longer holds " (", so it stays.
  const Case cases[] = {
      {" Alice (2) ", "Alice"}, {"Alice (12)", "Alice"},   {"Alice (US)", "Alice (US)"},
      {"Alice ()", "Alice ()"}, {"Alice(2)", "Alice(2)"}, {"Alice (2) Live", "Alice (2) Live"},
      {"A (B) (3)", "A (B)"},   {" (4)", "(4)"},          {"Alice (2)\u00a0", "Alice"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

TEST(ReleaseModel, JoinsArtistCredits) {
  // The last artist's join is never written, which is why Dave's "x" vanishes, and "Feat." keeps
  // its case and dot.
  EXPECT_EQ(join_artists({artist("Alice", "&"), artist("Bob", ","), artist("Carol")}), "Alice & Bob, Carol");
  EXPECT_EQ(join_artists({artist("Alice", " & "), artist("Bob", ","), artist("Carol", "Feat."), artist("Dave", "x")}),
            "Alice & Bob, Carol Feat. Dave");
  // A blank name variation falls back to the cleaned name, while a non-blank one is trimmed and
  // used.
  EXPECT_EQ(join_artists({artist("Alice (2)", ""), artist("Bob", "", " Bobby "), artist("Carol", "", "  ")}),
            "Alice, Bobby, Carol");
  EXPECT_EQ(join_artists({}), "");
}

TEST(ReleaseModel, VariousBecomesVariousArtistsOnlyWhenExact) {
  auto release_of = [](std::vector<RawArtist> artists) {
    RawRelease raw;
    raw.artists = std::move(artists);
    return Release::from(std::move(raw)).artist;
  };
  EXPECT_EQ(release_of({artist("Various (2)")}), "Various Artists");
  EXPECT_EQ(release_of({artist("Various", ","), artist("Bob")}), "Various, Bob");
  EXPECT_EQ(release_of({artist("various")}), "various");
}

TEST(ReleaseModel, DescribesFormats) {
  auto format = [](std::optional<std::string> qty, std::string name, std::vector<std::string> desc,
                   std::optional<std::string> text) { return describe_format(RawFormat{name, qty, desc, text}); };
  // "×" appears only from 2 on, descriptions stay raw even when blank or padded, and the free text
  // is trimmed. Quantities that do not parse, such as " 2", "abc" or one above UINT32_MAX, count
  // as 1, while "+3" is read as 3.
  EXPECT_EQ(format("2", "Vinyl", {"LP", "Album"}, " Gatefold "), "2\u00d7Vinyl, LP, Album, Gatefold");
  EXPECT_EQ(format("02", "Vinyl", {}, std::nullopt), "2\u00d7Vinyl");
  EXPECT_EQ(format("+3", "CD", {}, "  "), "3\u00d7CD");
  EXPECT_EQ(format("1", "Vinyl", {"LP", ""}, std::nullopt), "Vinyl, LP, ");
  EXPECT_EQ(format("abc", "Vinyl", {}, std::nullopt), "Vinyl");
  EXPECT_EQ(format(" 2", "Vinyl", {}, std::nullopt), "Vinyl");
  EXPECT_EQ(format("4294967296", "Vinyl", {}, std::nullopt), "Vinyl");
  EXPECT_EQ(format(std::nullopt, "Vinyl", {" 7\" "}, std::nullopt), "Vinyl,  7\" ");
}

TEST(ReleaseModel, FlattensTheTrackList) {
  RawRelease raw;
  raw.artists = {artist("Band")};
  RawTrack heading = entry("", "heading");
  RawTrack first = entry(" A1 ", "track", "4:05");
  first.title = " One ";
  first.extraartists = {extra("Eve", " Bass "), extra("Nobody", "  ")};
  RawTrack index = entry("A2", "index");
  index.artists = {artist("Guest", "&"), artist("Friend")};
  RawTrack part = entry("A2a", "track", "3:75");
  RawTrack own = entry("A2b", "track", "0:00");
  own.artists = {artist("Solo")};
  RawTrack nested = entry("", "index");
  nested.sub_tracks = {entry("A2c", "track", "")};
  index.sub_tracks = {part, own, nested};
  RawTrack empty_index = entry("B1", "index");
  // The list holds a heading, a plain track, an index with three parts (one nested inside a
  // lengthless index), an index without parts and a "Track" typed with a capital. Only four
  // playable tracks come out.
  raw.tracklist = {heading, first, index, empty_index, entry("B2", "Track")};

  auto r = Release::from(std::move(raw));
  ASSERT_EQ(r.tracks.size(), 4u);
  EXPECT_EQ(r.tracks[0].position, "A1");
  EXPECT_EQ(r.tracks[0].title, "One");
  EXPECT_EQ(r.tracks[0].artist, std::nullopt);  // a top-level track does not inherit the release's artists
  EXPECT_EQ(r.tracks[0].duration, 245u);
  EXPECT_EQ(r.tracks[0].duration_source, DurationSource::Discogs);
  EXPECT_EQ(r.tracks[0].credits, (std::vector<Credit>{{"Eve", "Bass", std::nullopt}}));
  EXPECT_EQ(r.tracks[1].position, "A2a");
  EXPECT_EQ(r.tracks[1].artist, "Guest & Friend");
  // "3:75" is not read as a duration, so A2a has neither a duration nor a source. Its index lists
  // no length, so nothing is shared.
  EXPECT_EQ(r.tracks[1].duration, std::nullopt);
  EXPECT_EQ(r.tracks[1].duration_source, std::nullopt);
  EXPECT_EQ(r.tracks[2].artist, "Solo");
  EXPECT_EQ(r.tracks[2].duration, 0u);
  EXPECT_EQ(r.tracks[2].duration_source, DurationSource::Discogs);
  EXPECT_EQ(r.tracks[3].position, "A2c");
  // A2c inherits the artists through the nested index, which has none of its own.
  EXPECT_EQ(r.tracks[3].artist, "Guest & Friend");
  EXPECT_EQ(display_name(DurationSource::MusicBrainz), "MusicBrainz");
}

RawTrack index_of(std::string title, std::string duration, std::vector<RawTrack> parts) {
  RawTrack t = entry("", "index", std::move(duration));
  t.title = std::move(title);
  t.sub_tracks = std::move(parts);
  return t;
}

// Shaped like catalogue answers for real records: ordinary tracks beside a medley listed as an
// index with its length and sub-tracks without theirs, and a suite numbered B4.1 to B4.3 with
// one part listed.
TEST(ReleaseModel, MedleyAndSuitePartsShareTheLengthOfTheirIndex) {
  RawRelease raw;
  std::vector<RawTrack> medley;
  for (char c = 'a'; c <= 'h'; ++c) medley.push_back(entry(std::string("B1") + c, "track", ""));
  RawTrack suite = index_of("Suite", "10:00",
                            {entry("B4.1", "track", ""), entry("B4.2", "track", "4:00"),
                             entry("B4.3", "track", " ")});
  raw.tracklist = {entry("A1", "track", "3:30"), entry("A2", "track", "3:10"),
                   index_of("Medley", "6:10", medley), entry("B2", "track", "4:00"),
                   entry("B3", "track", "2:05"), suite};

  const auto r = Release::from(std::move(raw));
  // The order is A1, A2, the eight medley parts at 2 to 9, then B2 and B3, then the suite parts at
  // 12 to 14. The medley's group is 2, the index of its first part.
  ASSERT_EQ(r.tracks.size(), 15u);
  // 370 s over eight parts: 46.25 s each, the first two taking the two seconds left over.
  for (std::size_t i = 2; i < 10; ++i) {
    SCOPED_TRACE(r.tracks[i].position);
    EXPECT_EQ(r.tracks[i].duration, i < 4 ? 47u : 46u);
    EXPECT_EQ(r.tracks[i].duration_source, DurationSource::Discogs);
    EXPECT_EQ(r.tracks[i].estimate_group, 2u);
  }
  EXPECT_EQ(r.tracks[1].estimate_group, std::nullopt);
  EXPECT_EQ(r.tracks[10].position, "B2");
  EXPECT_EQ(r.tracks[10].estimate_group, std::nullopt);
  // The suite's listed part keeps its length; the other two share the rest.
  EXPECT_EQ(r.tracks[12].position, "B4.1");
  // The suite's 600 s less the listed 240 s leaves 360 s for two parts, 180 s each; the blank " "
  // counts as no length.
  EXPECT_EQ(r.tracks[12].duration, 180u);
  EXPECT_EQ(r.tracks[12].estimate_group, 12u);
  EXPECT_EQ(r.tracks[13].duration, 240u);
  EXPECT_EQ(r.tracks[13].estimate_group, std::nullopt);
  EXPECT_EQ(r.tracks[14].duration, 180u);
  EXPECT_EQ(r.tracks[14].estimate_group, 12u);
}

TEST(ReleaseModel, PartsStayWithoutLengthWhenTheirIndexLeavesNothingToShare) {
  auto parts_of = [](std::string index_length, std::string listed) {
    RawRelease raw;
    raw.tracklist = {index_of("Medley", std::move(index_length),
                              {entry("A1a", "track", ""), entry("A1b", "track", std::move(listed))})};
    return Release::from(std::move(raw)).tracks;
  };
  // No length on the index, an unreadable one, or its length used up by the listed part.
  for (const auto& tracks : {parts_of("", "2:00"), parts_of("6:75", "2:00"), parts_of("2:00", "2:00"),
                             parts_of("1:00", "2:00")}) {
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].duration, std::nullopt);
    EXPECT_EQ(tracks[0].duration_source, std::nullopt);
    EXPECT_EQ(tracks[0].estimate_group, std::nullopt);
    EXPECT_EQ(tracks[1].duration, 120u);
  }
  // Every part listed: nothing is estimated, whatever the index says.
  const auto listed = parts_of("9:00", "2:00");
  // 9:00 less 2:00 leaves 420 s for the single lengthless part, whose group is 0, the index of the
  // first part.
  EXPECT_EQ(listed[0].duration, 420u);
  EXPECT_EQ(listed[0].estimate_group, 0u);
  RawRelease raw;
  raw.tracklist = {index_of("Medley", "9:00", {entry("A1a", "track", "1:00"), entry("A1b", "track", "2:00")})};
  const auto all = Release::from(std::move(raw)).tracks;
  EXPECT_EQ(all[0].duration, 60u);
  EXPECT_EQ(all[1].duration, 120u);
  EXPECT_EQ(all[0].estimate_group, std::nullopt);
  EXPECT_EQ(all[1].estimate_group, std::nullopt);
}

TEST(ReleaseModel, LabelsBarcodesAndImages) {
  RawRelease raw;
  // "Acme (3)" with a padded catno repeats the first label. "none" and "" both give no catno and
  // then repeat each other, while "None" stays a catno because the check is case-sensitive.
  raw.labels = {{"Acme", "AC 100"}, {"Acme (3)", "  AC 100 "}, {"Acme", "none"}, {"Acme", ""}, {"Acme", "None"}};
  // A lower-case "barcode" type is skipped, "n/a" has no digits, and "7-7" keeps "77".
  raw.identifiers = {{"Barcode", "5 012 3"}, {"Barcode", "50123"}, {"barcode", "999"}, {"Barcode", "n/a"},
                     {"Matrix", "1"}, {"Barcode", "7-7"}};
  // The primary image with an empty uri is dropped, and P1 and P2 move to the front in record
  // order.
  raw.images = {{"secondary", "S1", 1u, 2u}, {"primary", "P1", std::nullopt, std::nullopt},
                {"secondary", "S2", {}, {}}, {"primary", "", {}, {}}, {"primary", "P2", {}, {}}};
  auto r = Release::from(std::move(raw));
  EXPECT_EQ(r.labels, (std::vector<Label>{{"Acme", "AC 100"}, {"Acme", std::nullopt}, {"Acme", "None"}}));
  EXPECT_EQ(r.barcodes, (std::vector<std::string>{"50123", "77"}));
  ASSERT_EQ(r.images.size(), 4u);
  EXPECT_EQ(r.images[0].uri, "P1");
  EXPECT_TRUE(r.images[0].primary);
  EXPECT_EQ(r.images[1].uri, "P2");
  EXPECT_EQ(r.images[2], (Image{"S1", false, 1u, 2u}));
  EXPECT_EQ(r.images[3].uri, "S2");
}

TEST(ReleaseModel, PlainFieldsAndThePageAddress) {
  RawRelease raw;
  raw.id = 1234;
  raw.title = "  Songs\t";
  raw.year = 0;
  raw.master_id = 0;
  raw.released = "";
  raw.country = " UK ";
  raw.uri = "";
  raw.genres = {"Rock", "Rock"};
  raw.extraartists = {extra("Carol (2)", "Producer", " A1 to A3, B2 "), extra("Dan", "")};
  auto r = Release::from(raw);
  EXPECT_EQ(r.id, 1234u);
  EXPECT_EQ(r.title, "Songs");
  EXPECT_EQ(r.year, std::nullopt);
  EXPECT_EQ(r.master_id, std::nullopt);
  EXPECT_EQ(r.released, std::nullopt);
  // Country is kept as given, spaces included, and genres keep their repeats.
  EXPECT_EQ(r.country, " UK ");
  EXPECT_EQ(r.genres.size(), 2u);
  // Dan's blank role drops his credit, and Carol's tracks text is trimmed.
  EXPECT_EQ(r.credits, (std::vector<Credit>{{"Carol", "Producer", "A1 to A3, B2"}}));
  EXPECT_EQ(r.url, "https://www.discogs.com/release/1234");
  EXPECT_EQ(attribution(1234), "Data provided by Discogs. https://www.discogs.com/release/1234");

  raw.uri = "https://www.discogs.com/release/1234-Songs";
  raw.year = 1979;
  raw.master_id = 8;
  r = Release::from(raw);
  // A non-empty uri from the record wins over the built address, while attribution still builds
  // from the id.
  EXPECT_EQ(r.url, "https://www.discogs.com/release/1234-Songs");
  EXPECT_EQ(r.year, 1979u);
  EXPECT_EQ(r.master_id, 8u);
  EXPECT_EQ(attribution(1234), "Data provided by Discogs. https://www.discogs.com/release/1234");
}

TEST(ReleaseModel, CreditsApplyToTheTracksTheyName) {
  const std::vector<std::string> positions = {"A1", "A2", "A3", "B1", "B2"};
  auto covers = [&](std::optional<std::string> tracks, std::string_view position) {
    return Credit{"X", "Role", std::move(tracks)}.applies_to(position, positions);
  };
  // The range is inclusive, "b2" matches B2 regardless of case, and the asked position " B2 " is
  // trimmed first.
  EXPECT_TRUE(covers("A1 to A3, b2", "A2"));
  EXPECT_TRUE(covers("A1 to A3, b2", " B2 "));
  EXPECT_FALSE(covers("A1 to A3, b2", "B1"));
  // A capital "To" does not split the piece into a range, and "A3 to A1" starts after A2, so
  // neither covers it.
  EXPECT_FALSE(covers("A1 To A3", "A2"));
  EXPECT_FALSE(covers("A3 to A1", "A2"));
  EXPECT_TRUE(covers("A2 to B1", "A3"));
  EXPECT_TRUE(covers("a3 to a3", "A3"));
  // Z9 is not in the list, so the range fails, and "Q" matches no track.
  EXPECT_FALSE(covers("A1 to Z9, Q", "A2"));
  // C1 is not among the positions, so no range can cover it.
  EXPECT_FALSE(covers("A1 to A3", "C1"));
  EXPECT_TRUE(covers(std::nullopt, "C1"));
  EXPECT_FALSE(covers(",,", "A1"));
  EXPECT_TRUE(covers("B1 to B2, A2", "a2"));
  EXPECT_FALSE(covers("B1 to B2, A2", "A9"));

  // A position listed twice is known by its first entry.
  const std::vector<std::string> twice = {"A1", "A2", "a1", "B1"};
  auto covers_twice = [&](std::string tracks, std::string_view position) {
    return Credit{"X", "Role", std::move(tracks)}.applies_to(position, twice);
  };
  // Asked for A1, the track is entry 0, so "A2 to B1" starts after it even though "a1" sits
  // between A2 and B1.
  EXPECT_FALSE(covers_twice("A2 to B1", "A1"));
  EXPECT_TRUE(covers_twice("A1 to A2", "A1"));
  EXPECT_TRUE(covers_twice("A1", "a1"));
  // A1 is first found at 0, before A2 at 1, so "A2 to A1" is a reversed range and covers nothing.
  EXPECT_FALSE(covers_twice("A2 to A1", "A2"));
  EXPECT_TRUE(covers_twice("B1 to B1", "b1"));
}

}  // namespace
}  // namespace core::release
