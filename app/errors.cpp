/*
 * Rewrites command-line hints in core error texts into the page's wording, applying each pair of a
 * fixed table in turn over the whole text.
 */
#include "app/errors.h"

#include <array>
#include <string_view>
#include <utility>

namespace app::errors {

std::string for_ui(std::string text) {
  // The rewrites run in table order, each over the output of the one before, so a later pattern
  // can match text a former one produced.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kRewrites{{
      {"Set a valid one with `platterhand config set discogs-token <token>`",
       "Set a valid one in Settings (Ctrl+,)"},
      {"and set it with `platterhand config set discogs-token <token>`",
       "and add it in Settings (Ctrl+,)"},
      {"(use --overwrite to replace them)", "(turn on Overwrite to replace them)"},
      {"use --search \"Artist - Title\", --barcode, --catno or --release",
       "enter a search, barcode, cat# or release above"},
      {"Try --search \"Artist - Title\", --barcode, or --release with the release ID",
       "Try a search, the barcode, or the release ID"},
  }};
  for (const auto& [from, to] : kRewrites) {
    std::string out;
    std::size_t at = 0;
    // The scan resumes just past each hit in the old text, so inserted text is never rescanned in
    // the same pass; for example "(use --overwrite to replace them)" becomes "(turn on Overwrite
    // to replace them)".
    for (std::size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
      out.append(text, at, hit - at);
      out.append(to);
    }
    // The tail after the last hit is copied; with no hit at all the whole text is copied
    // unchanged.
    out.append(text, at, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace app::errors
