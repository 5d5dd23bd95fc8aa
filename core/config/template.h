// Output-name templates such as "{albumartist}/{year} - {album}/{discprefix}{track} {title}.{ext}":
// parsing (refusing anything that could leave the output folder), rendering one track into a
// relative path, and making a path component safe as a file name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace core::template_ {

enum class Token {
  AlbumArtist, Artist, Album, Year, Disc, DiscPrefix, Track, Title, Side, Position, Label, Catno, Ext
};
// The names in Token order.
inline constexpr std::array<std::string_view, 13> token_names = {
    "albumartist", "artist", "album", "year",     "disc",  "discprefix", "track",
    "title",       "side",   "position", "label", "catno", "ext"};
std::string_view token_name(Token token);
// The token of an exact (case-sensitive) name.
std::optional<Token> token_from_name(std::string_view name);

struct Literal {
  std::string text;
  bool operator==(const Literal&) const = default;
};
using Part = std::variant<Literal, Token>;
using Component = std::vector<Part>;

struct TemplateError {
  enum class Kind { Unclosed, Empty, NotRelative, UnknownToken };
  Kind kind = Kind::Empty;
  std::string token;  // UnknownToken: the text between the braces
  std::string message() const;
  bool operator==(const TemplateError&) const = default;
};

// The values of one track.
struct PathValues {
  std::string album_artist;
  std::string artist;
  std::string album;
  std::string title;
  std::string side;
  std::string position;
  std::optional<std::string> label;
  std::optional<std::string> catno;
  std::string ext;  // without the dot
  std::optional<std::uint32_t> year;
  std::uint32_t disc = 1;
  std::uint32_t discs = 1;  // number of discs (the discprefix token)
  std::uint32_t track = 1;
};

struct Template {
  std::vector<Component> components;  // at least one, each non-empty

  // The first problem found: Empty, NotRelative, Unclosed or UnknownToken.
  static Result<Template, TemplateError> parse(std::string_view text);
  // One sanitized component per template component, joined with "/". Never fails.
  std::string render(const PathValues& values) const;

  bool operator==(const Template&) const = default;
};

// The text of one token for one track ("Unknown" for blank or absent texts).
std::string value(const PathValues& values, Token token);
// "{albumartist} {artist} ... {catno} {ext}".
std::string valid_tokens();
// The text made safe as one file or folder name: never empty, at most 201 bytes, and with the
// line and paragraph separators as spaces.
std::string sanitize_component(std::string_view text);

}  // namespace core::template_
