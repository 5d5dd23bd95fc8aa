// Glue around the core that the desktop shell calls: the catalogue clients built from the
// settings, the cover image for the export, and resuming or setting aside saved cuts when a
// review starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/config/paths.h"
#include "core/discogs/client.h"
#include "core/export/cover.h"
#include "core/release/release.h"
#include "core/review/review.h"
#include "core/review/saved.h"
#include "core/split/cuts.h"

namespace core::run {

// The catalogue client and whether a token is in use. Built whole and never changed; the shell
// builds new ones after the settings change.
struct Clients {
  discogs::client::DiscogsClient discogs;
  bool has_token = false;

  // Never fails. Takes the token from the environment before the configured one, the API base
  // from PLATTERHAND_DISCOGS_URL, and purges expired cache files even when `without_cache`
  // leaves the cache out. `clock` (null: the machine's) drives pacing, retries and cache ages.
  Clients(const config::Config& config, const config::AppPaths& paths, bool without_cache,
          base::Clock* clock = nullptr);

 private:
  struct Parts {
    discogs::client::ClientOptions options;
    bool has_token = false;
  };
  explicit Clients(Parts parts);
  static Parts parts(const config::Config& config, const config::AppPaths& paths,
                     bool without_cache, base::Clock* clock);
};

// The token in use: the environment's, else the configured one trimmed when not blank.
std::optional<std::string> token(const config::Config& config);
// How long cache entries stay fresh: "cache-ttl-hours" capped at 6 hours; 6 hours when unset.
std::chrono::seconds cache_lifetime(const config::Config& config);
// PLATTERHAND_DISCOGS_URL unchanged when it is UTF-8, else the public API address.
std::string api_base();

using export_::CoverImage;
using export_::ImageKind;
using export_::image_kind;

// Exactly one of the two is present: the cover, or a note for the user saying why there is none.
struct CoverAnswer {
  std::optional<CoverImage> cover;
  std::optional<std::string> note;
};

// Downloads the release's first image. Never fails: "Discogs has no image for this release",
// "couldn't download it: {error}" or "the Discogs image isn't a JPEG or PNG" in place of a cover.
CoverAnswer fetch_cover(const Clients& clients, const release::Release& release);

struct ResumeOutcome {
  // No saved-cuts file to use or to set aside.
  struct NothingSaved {};
  // The saved cuts fit: the restored review and its rebuilt analysis.
  struct Resumed {
    review::Review review;
    analyze::AlbumAnalysis analysis;
  };
  // A saved-cuts file exists but is not used; `fresh` is the caller's fresh-start flag.
  struct Ignored {
    std::string reason;
    bool fresh = false;
  };
  std::variant<NothingSaved, Resumed, Ignored> kind;
};

// Whether the saved cuts at `saved_path` can be resumed for this release and these recordings.
// Never fails: every reason not to resume becomes Ignored, a file gone meanwhile NothingSaved.
ResumeOutcome resume_saved(const std::string& saved_path, std::uint64_t release_id,
                           const std::vector<std::string>& recordings,
                           const analyze::AlbumAnalysis& analysis,
                           const split::cuts::CutOptions& options, bool fresh);

// Moves an ignored saved-cuts file aside. The note "Ignored the saved cuts ({reason}); they're
// kept as {name}", nothing when there was no file, or the I/O error of the move.
Result<std::optional<std::string>, saved::IoError> set_aside_ignored(const std::string& saved_path,
                                                                     const std::string& reason);

}  // namespace core::run
