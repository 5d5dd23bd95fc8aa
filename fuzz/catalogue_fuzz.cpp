// Feeds arbitrary bytes to the catalogue answer readers, and whatever reads on through the
// release model, the album layout and the search hits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/discogs/model.h"
#include "core/discogs/search.h"
#include "core/release/layout.h"
#include "core/release/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto raw = core::discogs::model::read_release(text)) {
    auto release = core::release::Release::from(std::move(*raw));
    auto layout = core::layout::AlbumLayout::from_release(release);
    std::size_t laid = 0;
    for (const auto* side : layout.sides()) laid += side->tracks.size();
    if (laid != release.tracks.size()) std::abort();
    std::vector<std::string> positions;
    for (const auto& t : release.tracks) positions.push_back(t.position);
    for (const auto& c : release.credits) {
      for (const auto& p : positions) (void)c.applies_to(p, positions);
    }
  } else if (raw.error().line == 0 || raw.error().message().empty()) {
    std::abort();
  }

  if (auto page = core::discogs::model::read_search_page(text)) {
    auto hits = core::discogs::search::hits(std::move(*page));
    if (hits.size() > core::discogs::search::max_hits) std::abort();
  } else if (page.error().line == 0) {
    std::abort();
  }
  return 0;
}
