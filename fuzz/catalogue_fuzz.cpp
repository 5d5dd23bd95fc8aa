// Feeds arbitrary bytes to the catalogue answer readers, and whatever reads on through the
// release model, the album layout and the search hits. Each stage is checked against a plain
// model of its rules: credits against a naive lookup, the layout by laying every track out once,
// the hits by filtering the page. Real answers run to tens of kilobytes, so run it with
// `-max_len=65536 -dict=fuzz/catalogue.dict`.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"
#include "core/discogs/model.h"
#include "core/discogs/search.h"
#include "core/release/layout.h"
#include "core/release/release.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The rule of a credit's track list, written as plainly as it is stated: every lookup scans
// the positions and compares lower-cased copies.
std::optional<std::size_t> naive_index(std::string_view text, const std::vector<std::string>& positions) {
  const std::string wanted = core::base::ascii_lower(core::base::trim(text));
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (core::base::ascii_lower(positions[i]) == wanted) return i;
  }
  return std::nullopt;
}

bool naive_applies(const core::release::Credit& c, std::string_view position,
                   const std::vector<std::string>& positions) {
  if (!c.tracks) return true;
  const auto track = naive_index(position, positions);
  if (!track) return false;
  std::string_view rest = *c.tracks;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (const auto to = piece.find(" to "); to != std::string_view::npos) {
      const auto first = naive_index(piece.substr(0, to), positions);
      const auto last = naive_index(piece.substr(to + 4), positions);
      if (first && last && *first <= *track && *track <= *last) return true;
    } else if (naive_index(piece, positions) == track) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

void check_credits(const std::vector<core::release::Credit>& credits,
                   const std::vector<std::string>& positions) {
  for (const auto& c : credits) {
    for (const auto& p : positions) check(c.applies_to(p, positions) == naive_applies(c, p, positions));
    // Positions that differ from every track's only in case or blanks, or name none at all.
    for (std::string_view p : {"a1", " B2 ", "", "zz9"}) {
      check(c.applies_to(p, positions) == naive_applies(c, p, positions));
    }
  }
}

// Every track is laid out exactly once, on numbered discs of one or two sides, numbered on from
// 1 across each disc, on the side its letters name.
void check_layout(const core::release::Release& release) {
  using core::layout::AlbumLayout;
  const AlbumLayout layout = AlbumLayout::from_release(release);
  const std::size_t n = release.tracks.size();
  bool any_letters = false;
  for (const auto& t : release.tracks) any_letters |= core::layout::parse_position(t.position).side.has_value();
  check(layout.lettered == any_letters);
  check(layout.discs.empty() == (n == 0));

  std::vector<int> seen(n, 0);
  std::set<std::string> names;
  for (std::size_t d = 0; d < layout.discs.size(); ++d) {
    const auto& disc = layout.discs[d];
    check(disc.number == d + 1);
    check(disc.sides.size() == 1 || disc.sides.size() == 2);
    check(disc.sides.size() == 2 || d + 1 == layout.discs.size());
    std::uint32_t number = 0;
    for (const auto& side : disc.sides) {
      check(!side.tracks.empty());
      check(names.insert(side.name).second);
      check(layout.lettered || side.name.empty());
      bool all_timed = true;
      unsigned __int128 sum = 0;
      for (const auto& laid : side.tracks) {
        check(laid.track < n);
        ++seen[laid.track];
        check(laid.disc == disc.number);
        check(laid.number == ++number);
        const auto& track = release.tracks[laid.track];
        if (auto letters = core::layout::parse_position(track.position).side) check(*letters == side.name);
        if (track.duration) {
          sum += *track.duration;
        } else {
          all_timed = false;
        }
      }
      if (!all_timed || sum > UINT64_MAX) {
        check(!side.duration);
      } else {
        check(side.duration == static_cast<std::uint64_t>(sum));
      }
    }
  }
  for (int count : seen) check(count == 1);
  std::size_t walked = 0;
  for (const auto* side : layout.sides()) walked += side->tracks.size();
  check(walked == n);
}

// A reading error names a place inside the text: a line that exists, a column within it.
void check_place(const core::base::json::Error& e, std::string_view text) {
  check(e.line >= 1);
  std::size_t line = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && line < e.line; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  check(line == e.line);
  const auto end = text.find('\n', start);
  const std::size_t length = (end == std::string_view::npos ? text.size() : end) - start;
  check(e.column <= length + 1);
  check(e.message().ends_with(" at line " + std::to_string(e.line) + " column " + std::to_string(e.column)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto raw = core::discogs::model::read_release(text)) {
    auto release = core::release::Release::from(std::move(*raw));
    check_layout(release);
    std::vector<std::string> positions;
    for (const auto& t : release.tracks) positions.push_back(t.position);
    check_credits(release.credits, positions);
    for (const auto& t : release.tracks) check_credits(t.credits, positions);
  } else {
    check_place(raw.error(), text);
  }

  if (auto page = core::discogs::model::read_search_page(text)) {
    std::vector<std::uint64_t> wanted;
    for (const auto& r : page->results) {
      if (r.type == "release" && wanted.size() < core::discogs::search::max_hits) wanted.push_back(r.id);
    }
    auto hits = core::discogs::search::hits(std::move(*page));
    std::vector<std::uint64_t> got;
    for (const auto& h : hits) got.push_back(h.id);
    check(got == wanted);
  } else {
    check_place(page.error(), text);
  }
  return 0;
}
