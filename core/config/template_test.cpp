/*
 * Checks template parsing and rendering against fixed expected strings. It covers the components
 * of the default template, the exact message of each refusal, how token values and blanks render,
 * and how sanitize_component replaces characters, cuts long names and avoids empty and reserved
 * names. Each test builds its own values from sample() or a default PathValues.
 */
#include "core/config/template.h"

#include <gtest/gtest.h>

namespace core::template_ {
namespace {

const char* const kDefault = "{albumartist}/{year} - {album}/{discprefix}{track} {title}.{ext}";

PathValues sample() {
  PathValues v;
  v.album_artist = "The Band";
  v.artist = "Singer";
  v.album = "First Record";
  v.title = "Opening";
  v.side = "A";
  v.position = "A1";
  v.label = "Label";
  v.catno = "LB 001";
  v.ext = "flac";
  v.year = 1977;
  v.disc = 1;
  v.discs = 1;
  v.track = 3;
  return v;
}

// EXPECT rather than ASSERT lets a failed parse be reported and still return an empty string,
// which the caller's comparison then also fails on.
std::string render(std::string_view text, const PathValues& v) {
  auto t = Template::parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->render(v) : std::string();
}

TEST(TemplateParse, DefaultTemplateHasThreeComponents) {
  auto t = Template::parse(kDefault);
  ASSERT_TRUE(t.has_value());
  std::vector<Component> want = {
      {Token::AlbumArtist},
      {Token::Year, Literal{" - "}, Token::Album},
      {Token::DiscPrefix, Token::Track, Literal{" "}, Token::Title, Literal{"."}, Token::Ext},
  };
  EXPECT_EQ(t->components, want);
  // With one disc, discprefix renders empty, and track 3 pads to "03".
  EXPECT_EQ(t->render(sample()), "The Band/1977 - First Record/03 Opening.flac");
}

TEST(TemplateParse, RefusesWithTheFirstProblem) {
  const std::string not_relative = "template must be a relative path inside the output folder";
  const std::string unclosed = "unclosed '{' in template";
  const std::string list =
      "{albumartist} {artist} {album} {year} {disc} {discprefix} {track} {title} {side} "
      "{position} {label} {catno} {ext}";
  struct Case {
    std::string text;
    std::string message;
  };
  // The pair "{Album}/.." and "../{Album}" pins the left-to-right order of checks. "{al/bum}" is
  // split at the slash first, leaving "{al" with no closing brace, and "{ album }" shows that
  // names are not trimmed.
  const std::vector<Case> cases = {
      {"", "template is empty"},
      {" \t\u3000", "template is empty"},
      {"/{album}", not_relative},
      {"\\{album}", not_relative},
      {"C:{album}", not_relative},
      {"{album}/", not_relative},
      {"a//b", not_relative},
      {"a/../b", not_relative},
      {"a/ . /b", not_relative},
      {" /a", not_relative},
      {"a\\..", not_relative},
      {"{album", unclosed},
      {"{album}/x{", unclosed},
      {"{{album}}", unclosed},
      {"{al/bum}", unclosed},
      {"{Album}", "unknown token {Album}; valid tokens: " + list},
      {"{ album }", "unknown token { album }; valid tokens: " + list},
      {"{}", "unknown token {}; valid tokens: " + list},
      {"{Album}/..", "unknown token {Album}; valid tokens: " + list},
      {"../{Album}", not_relative},
  };
  for (const auto& c : cases) {
    auto t = Template::parse(c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message(), c.message) << c.text;
  }
  EXPECT_EQ(valid_tokens(), list);
}

TEST(TemplateParse, AcceptsOrdinaryOddities) {
  // "..." is not a dot name, so it parses, and the spaces of " x " are kept as a literal.
  // Rendering then empties "..." to "_" and trims " x " to "x".
  auto t = Template::parse(".../a}b/ x ");
  ASSERT_TRUE(t.has_value());
  std::vector<Component> want = {{Literal{"..."}}, {Literal{"a}b"}}, {Literal{" x "}}};
  EXPECT_EQ(t->components, want);
  // Trailing dots go when rendering, so "..." can never name a parent folder.
  EXPECT_EQ(t->render(sample()), "_/a}b/x");
}

TEST(TemplateRender, TokenValues) {
  auto v = sample();
  EXPECT_EQ(render("{disc}-{side}-{position}-{label}-{catno}-{artist}", v), "1-A-A1-Label-LB 001-Singer");
  v.discs = 2;
  v.disc = 2;
  EXPECT_EQ(render("{discprefix}{track}", v), "2-03");
  v.discs = 1;
  EXPECT_EQ(render("{discprefix}{track}", v), "03");
  v.track = 123;
  EXPECT_EQ(render("{track}", v), "123");

  // A default PathValues has no year and an empty ext, so {year} renders "Unknown" and "x{ext}"
  // renders just "x".
  PathValues blank;
  blank.title = " \t";
  blank.album_artist = "";
  blank.label = "  ";
  blank.track = 7;
  EXPECT_EQ(render("{albumartist} {artist} {album} {title} {side} {position}", blank),
            "Unknown Unknown Unknown Unknown Unknown Unknown");
  EXPECT_EQ(render("{label} {catno} {year} {track}", blank), "Unknown Unknown Unknown 07");
  EXPECT_EQ(render("x{ext}", blank), "x");
}

TEST(TemplateRender, ValuesNeverAddPathLevels) {
  auto v = sample();
  v.title = "a/b: c?";
  // The slash, colon and question mark each become '_'.
  EXPECT_EQ(render("{title}", v), "a_b_ c_");
  v.album = "..";
  EXPECT_EQ(render("{album}/{title}", v), "_/a_b_ c_");
  v.title = "..\\..";
  // Replacing the backslash gives ".._..", and its trailing dots are then stripped.
  EXPECT_EQ(render("{title}", v), ".._");
}

TEST(SanitizeComponent, ReplacesForbiddenCharacters) {
  EXPECT_EQ(sanitize_component("\"*/:<>?\\|"), "_________");
  // The bytes 0x01 and 0x7F and the two-byte U+0085 fall in the replaced ranges. The two-byte
  // U+00A0 lies just past the C1 range and is kept.
  EXPECT_EQ(sanitize_component("a\x01" "b\x7F" "c\xC2\x85" "d\xC2\xA0" "e"), "a_b_c_d\xC2\xA0" "e");
  // Three-byte characters outside the replaced set pass through byte for byte.
  EXPECT_EQ(sanitize_component("\xE2\x80\x9C" "ok" "\xE2\x80\x9D"), "\xE2\x80\x9C" "ok" "\xE2\x80\x9D");
}

TEST(SanitizeComponent, CutsLongNamesKeepingAShortExtension) {
  std::string title(300, 'a');
  auto cut = sanitize_component(title + ".flac");
  EXPECT_EQ(cut, std::string(195, 'a') + ".flac");
  EXPECT_EQ(cut.size(), 200u);

  auto long_ext = title + "." + std::string(16, 'x');  // 17 bytes with the dot
  // The extension with its dot is 17 bytes, one over the 16 kept, so the name is cut at 200 bytes
  // with no extension.
  EXPECT_EQ(sanitize_component(long_ext), std::string(200, 'a'));

  // A two-byte character straddling byte 200 is dropped whole.
  auto wide = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'b');
  EXPECT_EQ(sanitize_component(wide), std::string(199, 'a'));
  auto wide_ext = std::string(194, 'a') + "\xE2\x82\xAC" + std::string(50, 'b') + ".flac";
  // Keeping ".flac" puts the cut at 195, the second byte of the three-byte character at index 194.
  // Stepping back stops at 194, so the whole character and every 'b' go.
  EXPECT_EQ(sanitize_component(wide_ext), std::string(194, 'a') + ".flac");
}

TEST(SanitizeComponent, TrimsAndAvoidsEmptyAndReservedNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // " name. " loses its trailing space and dot and its leading space, while ". name" keeps its
  // leading dot. " aux" is caught as reserved only after its leading space is trimmed.
  const Case cases[] = {
      {" name. ", "name"},    {". name", ". name"}, {"..", "_"},           {"", "_"},
      {"   ", "_"},           {"a. . .", "a"},      {"con", "con_"},       {"Con.flac", "Con_.flac"},
      {"LPT9.txt", "LPT9_.txt"}, {"nul", "nul_"},   {"com1.tar.gz", "com1_.tar.gz"},
      {"console.flac", "console.flac"},             {"com10", "com10"},    {".con", ".con"},
      {"COM0", "COM0"},       {" aux", "aux_"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_component(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace core::template_
