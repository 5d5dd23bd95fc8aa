// The one tag list both output formats are tagged from.
#include <array>
#include <string>

#include "core/base/text.h"
#include "core/export/tags.h"

namespace core::export_::tags {

namespace {

// The text without C0 and C1 control characters and DEL, tab excepted, and with the line and
// paragraph separators as spaces: readers show a title that holds a NUL as empty, and a terminal
// listing the tags would run an escape sequence.
std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Kept characters are copied as their own bytes, so their encoding is unchanged.
  base::for_each_char(text, [&](char32_t cp, std::string_view bytes) {
    const bool control = (cp <= 0x1F && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F);
    if (cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else if (!control) {
      out += bytes;
    }
  });
  return out;
}

// Appends (name, value without control characters, trimmed) unless the value is blank or the
// pair is already there.
void add(TagList& tags, std::string_view name, std::string_view value) {
  // Controls are removed before trimming, so a value of only controls and spaces counts as blank
  // and is dropped.
  const std::string cleaned = without_controls(value);
  const std::string_view v = base::trim(cleaned);
  if (v.empty()) return;
  // Only the exact same name and value counts as a duplicate; one name can carry several values,
  // as GENRE and STYLE do.
  for (const Tag& t : tags) {
    if (t.first == name && t.second == v) return;
  }
  tags.emplace_back(std::string(name), std::string(v));
}

struct Role {
  std::string_view role;
  std::string_view tag;
};

// Lower-case role texts and the tag each one fills; any other role becomes a DISCOGS_CREDIT value.
constexpr std::array<Role, 15> kRoles = {{
    {"remix", "REMIXER"},
    {"music by", "COMPOSER"},
    {"written-by", "COMPOSER"},
    {"songwriter", "COMPOSER"},
    {"composed by", "COMPOSER"},
    {"words by", "LYRICIST"},
    {"lyrics by", "LYRICIST"},
    {"producer", "PRODUCER"},
    {"produced by", "PRODUCER"},
    {"mixed by", "MIXER"},
    {"engineer", "ENGINEER"},
    {"recorded by", "ENGINEER"},
    {"recording engineer", "ENGINEER"},
    {"conductor", "CONDUCTOR"},
    {"arranged by", "ARRANGER"},
}};

// Splits the role on ", " and looks up each piece, cut at " [" and trimmed and lower-cased. For
// example "Producer [Executive], Mixed By" gives PRODUCER and MIXER; an unknown piece keeps its
// bracket text, as in DISCOGS_CREDIT "Bass [Electric]: " followed by the name.
void add_credit(TagList& tags, const release::Credit& credit) {
  std::string_view rest = credit.role;
  for (;;) {
    const auto comma = rest.find(", ");
    const std::string_view part = rest.substr(0, comma);
    std::string_view cut = part.substr(0, part.find(" ["));
    const std::string role = base::ascii_lower(base::trim(cut));
    std::string_view tag;
    for (const Role& r : kRoles) {
      if (r.role == role) {
        tag = r.tag;
        break;
      }
    }
    if (!tag.empty()) {
      add(tags, tag, credit.name);
    } else {
      std::string value(base::trim(part));
      value += ": ";
      value += credit.name;
      add(tags, "DISCOGS_CREDIT", value);
    }
    if (comma == std::string_view::npos) break;
    // Skips the two characters of ", " to reach the next role.
    rest = rest.substr(comma + 2);
  }
}

}  // namespace

TagList build(const release::Release& release, const release::Track* track, const Numbering& numbering) {
  TagList tags;
  // With no track the title is "Untitled" and the artist is the release artist.
  add(tags, "TITLE", track ? std::string_view(track->title) : std::string_view("Untitled"));
  add(tags, "ARTIST", track && track->artist ? *track->artist : release.artist);
  add(tags, "ALBUMARTIST", release.artist);
  add(tags, "ALBUM", release.title);
  // Numbers always produce non-blank text, so these four tags are always present, even for 0.
  add(tags, "TRACKNUMBER", std::to_string(numbering.track));
  add(tags, "TRACKTOTAL", std::to_string(numbering.track_total));
  add(tags, "DISCNUMBER", std::to_string(numbering.disc));
  add(tags, "DISCTOTAL", std::to_string(numbering.disc_total));
  if (release.year) add(tags, "DATE", std::to_string(*release.year));
  for (const auto& g : release.genres) add(tags, "GENRE", g);
  for (const auto& s : release.styles) add(tags, "STYLE", s);
  // Only the first label gives LABEL and CATALOGNUMBER.
  if (!release.labels.empty()) {
    const auto& label = release.labels.front();
    add(tags, "LABEL", label.name);
    if (label.catno) add(tags, "CATALOGNUMBER", *label.catno);
  }
  if (release.country) add(tags, "RELEASECOUNTRY", *release.country);
  add(tags, "DISCOGS_RELEASE_ID", std::to_string(release.id));
  if (release.master_id) add(tags, "DISCOGS_MASTER_ID", std::to_string(*release.master_id));

  if (track) {
    for (const auto& c : track->credits) add_credit(tags, c);
    std::vector<std::string> positions;
    positions.reserve(release.tracks.size());
    for (const auto& t : release.tracks) positions.push_back(t.position);
    // A release credit counts for this track when `applies_to` matches the track's position
    // against the positions of every track on the release.
    for (const auto& c : release.credits) {
      if (c.applies_to(track->position, positions)) add_credit(tags, c);
    }
  } else {
    // With no track, only release credits that list no tracks are added.
    for (const auto& c : release.credits) {
      if (!c.tracks) add_credit(tags, c);
    }
  }
  return tags;
}

// Values come back in list order, as views into `tags`, so they are valid only while `tags` is.
std::vector<std::string_view> values(const TagList& tags, std::string_view name) {
  std::vector<std::string_view> out;
  for (const Tag& t : tags) {
    if (t.first == name) out.push_back(t.second);
  }
  return out;
}

}  // namespace core::export_::tags
