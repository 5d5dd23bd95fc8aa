/*
 * Turns the text of a Discogs release answer or search answer into the raw records of model.h by
 * walking a base::json::Reader. Small readers for text, numbers, optionals and arrays feed
 * per-record readers, and each record reader hands read_record its key list. read_record calls
 * back with the key's position in that list, so each switch's cases must stay in the same order as
 * the keys. Records nest: a release reads artists, labels, formats, identifiers, images and
 * tracks, and a track reads further tracks. The two public functions wrap these readers in
 * read_document, and any error ends the read with no result.
 */
#include "core/discogs/model.h"

#include <utility>

namespace core::discogs::model {

namespace {

using base::json::Reader;
using base::json::Result;

// Only a JSON string fills the field; anything else, null included, fails with the reader's error,
// which is why a null track duration is refused.
Result<void> text(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return core::fail(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// read_optional is asked first: on null the field keeps its default absent state; otherwise a
// value is emplaced and read as text, so a present non-string still fails.
Result<void> optional_text(Reader& r, std::optional<std::string>& out) {
  auto present = r.read_optional();
  if (!present) return core::fail(std::move(present.error()));
  if (!*present) return {};
  out.emplace();
  return text(r, *out);
}

// The reader's u64 refuses negatives, strings and fractions, each with its own message.
Result<void> u64(Reader& r, std::uint64_t& out) {
  auto v = r.read_u64();
  if (!v) return core::fail(std::move(v.error()));
  out = *v;
  return {};
}

Result<void> optional_u64(Reader& r, std::optional<std::uint64_t>& out) {
  auto present = r.read_optional();
  if (!present) return core::fail(std::move(present.error()));
  if (!*present) return {};
  out.emplace();
  return u64(r, *out);
}

// Unlike optional_u64, the number is read before the field is set; the reader refuses negatives
// and anything above 4294967295.
Result<void> optional_u32(Reader& r, std::optional<std::uint32_t>& out) {
  auto present = r.read_optional();
  if (!present) return core::fail(std::move(present.error()));
  if (!*present) return {};
  auto v = r.read_u32();
  if (!v) return core::fail(std::move(v.error()));
  out = *v;
  return {};
}

// Reads a JSON array, appending one value-initialised T per element through read_one. "a sequence"
// is the name used in the reader's type errors, so null or an object in place of an array fails.
// Elements read before a failure stay in out, but the failure propagates and the whole document is
// refused.
template <class T, class F>
Result<void> list(Reader& r, std::vector<T>& out, F&& read_one) {
  if (auto ok = r.begin_array("a sequence"); !ok) return ok;
  for (;;) {
    auto more = r.next_element();
    if (!more) return core::fail(std::move(more.error()));
    // next_element gives false at the closing bracket, which ends the list normally.
    if (!*more) return {};
    T item{};
    if (auto ok = read_one(r, item); !ok) return ok;
    out.push_back(std::move(item));
  }
}

Result<void> text_list(Reader& r, std::vector<std::string>& out) { return list(r, out, text); }

// Only name is required; absent credit fields stay empty, and other keys, such as an artist's id,
// are read over by read_record.
Result<void> artist(Reader& r, RawArtist& a) {
  return base::json::read_record(
      r, "struct RawArtist", {{"name", true}, {"anv"}, {"join"}, {"role"}, {"tracks"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return text(r, a.name);
          case 1: return text(r, a.anv);
          case 2: return text(r, a.join);
          case 3: return text(r, a.role);
          default: return text(r, a.tracks);
        }
      });
}

Result<void> artists(Reader& r, std::vector<RawArtist>& out) { return list(r, out, artist); }

// The key "type_" is matched literally, so a track's plain "type" key is dropped. sub_tracks
// recurses into this same function; nesting depth is bounded by the reader's limit, as the tests
// show.
Result<void> track(Reader& r, RawTrack& t) {
  return base::json::read_record(
      r, "struct RawTrack",
      {{"position"}, {"type_"}, {"title"}, {"duration"}, {"artists"}, {"extraartists"}, {"sub_tracks"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return text(r, t.position);
          case 1: return text(r, t.type_);
          case 2: return text(r, t.title);
          case 3: return text(r, t.duration);
          case 4: return artists(r, t.artists);
          case 5: return artists(r, t.extraartists);
          default: return list(r, t.sub_tracks, track);
        }
      });
}

Result<void> label(Reader& r, RawLabel& l) {
  return base::json::read_record(r, "struct RawLabel", {{"name", true}, {"catno"}},
                                 [&](std::size_t field, Reader& r) -> Result<void> {
                                   // With two keys, index 0 is name and any other index is catno.
                                   return field == 0 ? text(r, l.name) : text(r, l.catno);
                                 });
}

Result<void> format(Reader& r, RawFormat& f) {
  return base::json::read_record(
      r, "struct RawFormat", {{"name", true}, {"qty"}, {"descriptions"}, {"text"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return text(r, f.name);
          case 1: return optional_text(r, f.qty);
          case 2: return text_list(r, f.descriptions);
          default: return optional_text(r, f.text);
        }
      });
}

Result<void> identifier(Reader& r, RawIdentifier& i) {
  // Both keys are required, so an identifier missing either one fails the whole release.
  return base::json::read_record(r, "struct RawIdentifier", {{"type", true}, {"value", true}},
                                 [&](std::size_t field, Reader& r) -> Result<void> {
                                   return field == 0 ? text(r, i.type) : text(r, i.value);
                                 });
}

Result<void> image(Reader& r, RawImage& i) {
  return base::json::read_record(
      r, "struct RawImage", {{"type", true}, {"uri"}, {"width"}, {"height"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return text(r, i.type);
          case 1: return text(r, i.uri);
          // Width and height may be null, which leaves them absent.
          case 2: return optional_u32(r, i.width);
          default: return optional_u32(r, i.height);
        }
      });
}

Result<void> release(Reader& r, RawRelease& rel) {
  // Only id is required. Case numbers follow the key list's order, with tracklist, the last key,
  // falling to default, so a new key needs its case at the same position.
  return base::json::read_record(
      r, "struct RawRelease",
      {{"id", true},
       {"title"},
       {"year"},
       {"released"},
       {"country"},
       {"uri"},
       {"master_id"},
       {"artists"},
       {"extraartists"},
       {"labels"},
       {"formats"},
       {"genres"},
       {"styles"},
       {"identifiers"},
       {"images"},
       {"tracklist"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return u64(r, rel.id);
          case 1: return text(r, rel.title);
          case 2: return optional_u32(r, rel.year);
          case 3: return optional_text(r, rel.released);
          case 4: return optional_text(r, rel.country);
          case 5: return optional_text(r, rel.uri);
          case 6: return optional_u64(r, rel.master_id);
          case 7: return artists(r, rel.artists);
          case 8: return artists(r, rel.extraartists);
          case 9: return list(r, rel.labels, label);
          case 10: return list(r, rel.formats, format);
          case 11: return text_list(r, rel.genres);
          case 12: return text_list(r, rel.styles);
          case 13: return list(r, rel.identifiers, identifier);
          case 14: return list(r, rel.images, image);
          default: return list(r, rel.tracklist, track);
        }
      });
}

Result<void> search_result(Reader& r, RawSearchResult& s) {
  return base::json::read_record(
      r, "struct RawSearchResult",
      {{"id", true}, {"type"}, {"title"}, {"year"}, {"country"}, {"format"}, {"label"}, {"catno"}},
      [&](std::size_t field, Reader& r) -> Result<void> {
        switch (field) {
          case 0: return u64(r, s.id);
          case 1: return text(r, s.type);
          case 2: return text(r, s.title);
          // The year is taken as any non-null JSON value and kept whole for search.cpp to
          // interpret; null leaves it absent.
          case 3: {
            auto present = r.read_optional();
            if (!present) return core::fail(std::move(present.error()));
            if (!*present) return {};
            auto v = r.read_value();
            if (!v) return core::fail(std::move(v.error()));
            s.year = std::move(*v);
            return {};
          }
          case 4: return optional_text(r, s.country);
          case 5: return text_list(r, s.format);
          case 6: return text_list(r, s.label);
          default: return optional_text(r, s.catno);
        }
      });
}

}  // namespace

base::json::Result<RawRelease> read_release(std::string_view text) {
  // The outer checks seen in the tests, such as empty input and trailing characters, come from
  // read_document; an inner failure is passed on, so no RawRelease is returned.
  return base::json::read_document<RawRelease>(text, [](Reader& r) -> Result<RawRelease> {
    RawRelease rel;
    if (auto ok = release(r, rel); !ok) return core::fail(std::move(ok.error()));
    return rel;
  });
}

base::json::Result<RawSearchPage> read_search_page(std::string_view text) {
  return base::json::read_document<RawSearchPage>(text, [](Reader& r) -> Result<RawSearchPage> {
    RawSearchPage page;
    // results is the page's one known key and is not required, so "{}" gives an empty page; the
    // callback ignores the index because only one is possible, and keys such as pagination are
    // dropped.
    auto ok = base::json::read_record(r, "struct RawSearchPage", {{"results"}},
                                      [&](std::size_t, Reader& r) -> Result<void> {
                                        return list(r, page.results, search_result);
                                      });
    if (!ok) return core::fail(std::move(ok.error()));
    return page;
  });
}

}  // namespace core::discogs::model
