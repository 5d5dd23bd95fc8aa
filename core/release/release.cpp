/*
 * Builds the release model from a raw catalogue record. Release::from flattens the track list
 * through flatten_track, which recurses into sub-tracks and passes each index's length to
 * share_length. It then keeps labels, barcodes and images without repeats or blanks, and copies
 * the plain fields. Names pass through clean_name and join_artists, formats through
 * describe_format, and roles through credits. Credit::applies_to later matches a credit's track
 * text against the flattened positions.
 */
#include "core/release/release.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/base/decimal.h"
#include "core/base/text.h"
#include "core/config/duration.h"
#include "core/discogs/endpoints.h"

namespace core::release {

namespace {

using discogs::model::RawArtist;
using discogs::model::RawFormat;
using discogs::model::RawRelease;
using discogs::model::RawTrack;

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name variation wins when it is not blank. Either way the result is cleaned, so "Alice (2)"
// with no variation gives "Alice".
std::string display_name_of(const RawArtist& a) {
  return clean_name(base::is_blank(a.anv) ? a.name : a.anv);
}

// A medley or suite listed with its length, whose parts [first, end of `out`) are listed without
// theirs: the lengthless parts share what the listed parts leave of it equally, in whole seconds
// (the first ones get a second more where it does not divide), so that the side keeps a length
// to be planned and identified by.
void share_length(std::optional<std::uint64_t> whole, std::size_t first, std::vector<Track>& out) {
  if (!whole) return;
  std::uint64_t listed = 0;
  std::size_t lengthless = 0;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (out[i].duration) {
      // The listed lengths add up but saturate at UINT64_MAX, so an oversized sum reaches `whole`
      // and nothing is shared, instead of wrapping round to a small total.
      listed = *out[i].duration > UINT64_MAX - listed ? UINT64_MAX : listed + *out[i].duration;
    } else {
      ++lengthless;
    }
  }
  // When every part is listed, or the listed parts already fill the whole, the lengthless parts
  // stay without a duration.
  if (lengthless == 0 || listed >= *whole) return;
  const std::uint64_t left = *whole - listed;
  // For example, 370 s over 8 lengthless parts gives a share of 46 with 2 left over, so the first
  // two parts get 47 and the other six get 46.
  const std::uint64_t share = left / lengthless;
  std::uint64_t extra = left % lengthless;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (out[i].duration) continue;
    out[i].duration = share + (extra > 0 ? 1 : 0);
    if (extra > 0) --extra;
    out[i].duration_source = DurationSource::Discogs;
    // The group is the index in `out` of this entry's first part, which is the release track index
    // when `out` is the release's tracks. Listed parts get no group.
    out[i].estimate_group = first;
  }
}

}  // namespace

std::string_view display_name(DurationSource source) {
  return source == DurationSource::Discogs ? "Discogs" : "MusicBrainz";
}

// Linear in the positions and the tracks text, and allocation-free: the export asks once per
// credit and track, so a release of hundreds of tracks with long credit lists must stay cheap.
bool Credit::applies_to(std::string_view position, const std::vector<std::string>& positions) const {
  // A credit without a tracks text covers every track.
  if (!tracks) return true;
  const std::string_view wanted = base::trim(position);
  const std::size_t n = positions.size();
  std::size_t track = 0;
  while (track < n && !base::ascii_iequals(positions[track], wanted)) ++track;
  if (track == n) return false;
  // Positions are looked up by their first equal entry, so "found at or before the track" and
  // "found, but not before the track" answer the two ends of a range.
  auto first_at_or_before = [&](std::string_view name) {
    for (std::size_t i = 0; i <= track; ++i) {
      if (base::ascii_iequals(positions[i], name)) return true;
    }
    return false;
  };
  auto first_at_or_after = [&](std::string_view name) {
    for (std::size_t i = 0; i < n; ++i) {
      if (base::ascii_iequals(positions[i], name)) return i >= track;
    }
    return false;
  };
  std::string_view rest = *tracks;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    // Only a lower-case " to " splits a piece, so "A1 To A3" is compared whole as one position. A
    // reversed range fails because its start lies after the track.
    if (auto to = piece.find(" to "); to != std::string_view::npos) {
      if (first_at_or_before(base::trim(piece.substr(0, to))) &&
          first_at_or_after(base::trim(piece.substr(to + 4)))) {
        return true;
      }
    } else if (base::ascii_iequals(base::trim(piece), positions[track])) {
      // The first entry equal to the piece is the track's own exactly when the piece equals it.
      return true;
    }
    // The last piece has no comma after it. Each pass drops one piece and its comma, so the loop
    // runs once per piece.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::string clean_name(std::string_view name) {
  auto t = base::trim(name);
  auto open = t.rfind(" (");
  // The guard needs at least one character between " (" and ")", since all_ascii_digits accepts an
  // empty string; this keeps "Alice ()". Only the last " (" is examined, so "A (B) (3)" gives "A
  // (B)".
  if (open != std::string_view::npos && t.ends_with(')') && t.size() > open + 3) {
    auto inside = t.substr(open + 2, t.size() - open - 3);
    if (all_ascii_digits(inside)) return std::string(t.substr(0, open));
  }
  return std::string(t);
}

std::string join_artists(const std::vector<RawArtist>& artists) {
  std::string out;
  for (std::size_t i = 0; i < artists.size(); ++i) {
    out += display_name_of(artists[i]);
    if (i + 1 == artists.size()) break;
    auto join = base::trim(artists[i].join);
    // A blank or comma join gives ", ". Any other join is trimmed and set between single spaces,
    // so "&" and " & " both give " & ". The loop stops before the last artist's join is used.
    if (join.empty() || join == ",") {
      out += ", ";
    } else {
      out += ' ';
      out += join;
      out += ' ';
    }
  }
  return out;
}

std::string describe_format(const RawFormat& format) {
  std::uint32_t qty = 1;
  // A quantity that parse_unsigned rejects counts as 1. Only a quantity of 2 or more adds the "N×"
  // prefix.
  if (format.qty) qty = base::parse_unsigned<std::uint32_t>(*format.qty).value_or(1);
  std::string out = qty >= 2 ? std::to_string(qty) + "\u00d7" + format.name : format.name;
  // Descriptions are appended as they are, blank or padded ones included, while the free text is
  // trimmed and dropped when blank.
  for (const auto& d : format.descriptions) {
    out += ", ";
    out += d;
  }
  if (format.text) {
    auto t = base::trim(*format.text);
    if (!t.empty()) {
      out += ", ";
      out += t;
    }
  }
  return out;
}

std::vector<Credit> credits(const std::vector<RawArtist>& extra_artists) {
  std::vector<Credit> out;
  for (const auto& a : extra_artists) {
    auto role = base::trim(a.role);
    // Entries without a role are skipped, which keeps every Credit's role non-empty.
    if (role.empty()) continue;
    Credit c{display_name_of(a), std::string(role), std::nullopt};
    if (auto t = base::trim(a.tracks); !t.empty()) c.tracks = std::string(t);
    out.push_back(std::move(c));
  }
  return out;
}

void flatten_track(const RawTrack& entry, const std::vector<RawArtist>* inherited, std::vector<Track>& out) {
  // An entry's own artists replace the inherited ones. Nothing is inherited at the top level, so
  // tracks never take the release's artists.
  const std::vector<RawArtist>* in_force = entry.artists.empty() ? inherited : &entry.artists;
  if (!entry.sub_tracks.empty()) {
    // `first` marks where this entry's parts begin in `out`, so share_length sees only the parts
    // the recursion adds, nested ones included.
    const std::size_t first = out.size();
    for (const auto& sub : entry.sub_tracks) flatten_track(sub, in_force, out);
    share_length(duration::parse_duration(entry.duration), first, out);
    return;
  }
  // Headings, index entries without sub-tracks and any type other than exactly "track" add
  // nothing.
  if (entry.type_ != "track") return;
  Track t;
  t.position = std::string(base::trim(entry.position));
  t.title = std::string(base::trim(entry.title));
  if (in_force) {
    if (auto joined = join_artists(*in_force); !joined.empty()) t.artist = std::move(joined);
  }
  t.duration = duration::parse_duration(entry.duration);
  // A source is set only alongside a parsed duration, and a duration of 0 still counts as one.
  if (t.duration) t.duration_source = DurationSource::Discogs;
  t.credits = credits(entry.extraartists);
  out.push_back(std::move(t));
}

std::string release_page(std::uint64_t id) {
  return std::string(discogs::endpoints::public_site) + "/release/" + std::to_string(id);
}

std::string attribution(std::uint64_t id) { return "Data provided by Discogs. " + release_page(id); }

Release Release::from(RawRelease raw) {
  Release r;
  r.id = raw.id;
  for (const auto& entry : raw.tracklist) flatten_track(entry, nullptr, r.tracks);

  std::set<std::pair<std::string, std::optional<std::string>>> seen_labels;
  for (const auto& l : raw.labels) {
    Label label{clean_name(l.name), std::nullopt};
    if (auto catno = base::trim(l.catno); !catno.empty() && catno != "none") label.catno = std::string(catno);
    // Repeats are judged after cleaning, trimming and the "none" check, so "Acme (3)" with "  AC
    // 100 " repeats "Acme" with "AC 100".
    if (seen_labels.emplace(label.name, label.catno).second) r.labels.push_back(std::move(label));
  }

  std::unordered_set<std::string> seen_barcodes;
  for (const auto& id : raw.identifiers) {
    // Only the exact type "Barcode" counts. Values keep their digits alone, so "5 012 3" and
    // "50123" collapse into one barcode.
    if (id.type != "Barcode") continue;
    std::string digits;
    for (char c : id.value) {
      if (c >= '0' && c <= '9') digits += c;
    }
    if (!digits.empty() && seen_barcodes.insert(digits).second) r.barcodes.push_back(std::move(digits));
  }

  for (auto& img : raw.images) {
    if (img.uri.empty()) continue;
    r.images.push_back(Image{std::move(img.uri), img.type == "primary", img.width, img.height});
  }
  // stable_partition keeps record order within the primary images and within the rest.
  std::stable_partition(r.images.begin(), r.images.end(), [](const Image& i) { return i.primary; });

  r.artist = join_artists(raw.artists);
  // The comparison runs on the joined, cleaned line, so "Various (2)" becomes "Various Artists"
  // while "various" or a multi-artist credit is left as it is.
  if (r.artist == "Various") r.artist = "Various Artists";
  r.title = std::string(base::trim(raw.title));
  if (raw.year && *raw.year != 0) r.year = raw.year;
  if (raw.master_id && *raw.master_id != 0) r.master_id = raw.master_id;
  if (raw.released && !raw.released->empty()) r.released = std::move(raw.released);
  if (raw.country && !raw.country->empty()) r.country = std::move(raw.country);
  for (const auto& f : raw.formats) r.formats.push_back(describe_format(f));
  r.genres = std::move(raw.genres);
  r.styles = std::move(raw.styles);
  r.credits = release::credits(raw.extraartists);
  // The record's own uri is used when it is non-empty; otherwise the page address is built from
  // the id.
  r.url = raw.uri && !raw.uri->empty() ? std::move(*raw.uri) : release_page(raw.id);
  return r;
}

}  // namespace core::release
