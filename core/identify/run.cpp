/*
 * Builds the catalogue client from configuration and the environment, fetches a release's cover
 * image, and handles resuming or setting aside saved cuts. Clients::parts gathers the client
 * options: token, disk cache with a capped lifetime, base URL, retry, wait and size limits. The
 * Clients constructor then builds the client from them. resume_saved either restores a review from
 * the saved file or yields a reason for ignoring it. set_aside_ignored then moves an ignored file
 * aside and words the message shown to the user.
 */
#include "core/identify/run.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/discogs/endpoints.h"

namespace core::run {

namespace {

using discogs::client::ClientOptions;

// Upper bound on the configured cache lifetime, in hours.
constexpr std::uint64_t longest_ttl_hours = 6;
// 50 MiB cap on a single response.
constexpr std::uint64_t response_size_limit = 50ull * 1024 * 1024;

}  // namespace

// A token from the environment wins, as config::env_token returns it. A configured token is
// trimmed, and one that is blank after trimming counts as none.
std::optional<std::string> token(const config::Config& config) {
  if (auto from_env = config::env_token()) return from_env;
  if (config.discogs_token) {
    const std::string_view t = base::trim(*config.discogs_token);
    if (!t.empty()) return std::string(t);
  }
  return std::nullopt;
}

// An absent setting means 6 hours, and anything larger is clamped down, so 24 gives 6 hours, or
// 21600 s. The clamp also keeps the multiplication by 3600 far from overflow.
std::chrono::seconds cache_lifetime(const config::Config& config) {
  const std::uint64_t hours =
      std::min(config.cache_ttl_hours.value_or(longest_ttl_hours), longest_ttl_hours);
  return std::chrono::seconds(static_cast<std::int64_t>(hours * 3600));
}

// The environment override is used only when it is valid UTF-8; any other value falls back to the
// built-in API base.
std::string api_base() {
  if (auto url = config::env_var("PLATTERHAND_DISCOGS_URL")) {
    if (base::is_valid_utf8(*url)) return *url;
  }
  return std::string(discogs::endpoints::api_base);
}

Clients::Parts Clients::parts(const config::Config& config, const config::AppPaths& paths,
                              bool without_cache, base::Clock* clock) {
  Parts p;
  p.options.token = token(config);
  p.has_token = p.options.token.has_value();
  cache::DiskCache disk(paths.cache_dir, cache_lifetime(config),
                        clock ? *clock : base::system_clock());
  // Expired files go even when this client runs without the cache, so the folder never grows
  // stale entries without bound.
  disk.purge_expired();
  // Without the cache, the purged disk cache is simply dropped, and the client gets no cache
  // option.
  if (!without_cache) p.options.cache = std::move(disk);
  p.options.base_url = api_base();
  p.options.first_retry_delay = std::chrono::seconds(2);
  p.options.longest_wait = std::chrono::seconds(60);
  p.options.pacing_interval = std::nullopt;
  p.options.response_size_limit = response_size_limit;
  p.options.clock = clock;
  return p;
}

// A token the client cannot send (control characters) is not in use, whatever was configured.
Clients::Clients(Parts p)
    : discogs(std::move(p.options)), has_token(p.has_token && discogs.has_token()) {}

Clients::Clients(const config::Config& config, const config::AppPaths& paths, bool without_cache,
                 base::Clock* clock)
    : Clients(parts(config, paths, without_cache, clock)) {}

// Yields either the image with its detected kind or a reason string, with a distinct message for
// no image, a failed download and an unknown format.
CoverAnswer fetch_cover(const Clients& clients, const release::Release& release) {
  if (release.images.empty()) return {std::nullopt, "Discogs has no image for this release"};
  // Primary images come first, so this is the main one when the release marks one.
  auto bytes = clients.discogs.image(release.images.front().uri);
  if (!bytes) return {std::nullopt, "couldn't download it: " + bytes.error().message()};
  // The kind is decided from the downloaded bytes, not from the URI.
  auto kind = image_kind(*bytes);
  if (!kind) return {std::nullopt, "the Discogs image isn't a JPEG or PNG"};
  return {CoverImage{std::move(*bytes), *kind}, std::nullopt};
}

ResumeOutcome resume_saved(const std::string& saved_path, std::uint64_t release_id,
                           const std::vector<std::string>& recordings,
                           const analyze::AlbumAnalysis& analysis,
                           const split::cuts::CutOptions& options, bool fresh) {
  // The lambda returns either a finished outcome or the reason the saved cuts are ignored. The
  // checks run in order: fresh start, load error, nothing saved, release mismatch, recordings
  // mismatch, failed restore, failed build. The first failing check supplies the reason.
  auto reason = [&]() -> std::variant<std::string, ResumeOutcome> {
    if (fresh) return std::string("a fresh start was asked for");
    auto loaded = saved::SavedCuts::load(saved_path);
    if (!loaded) return std::move(loaded.error());
    if (!*loaded) return ResumeOutcome{ResumeOutcome::NothingSaved{}};
    saved::SavedCuts& record = **loaded;
    if (record.release_id != release_id) {
      return "they were made for Discogs release " + std::to_string(record.release_id);
    }
    if (auto checked = record.check_recordings(recordings); !checked) {
      return std::move(checked.error());
    }
    auto review = review::Review::restore(analysis, options, std::move(record.sides));
    if (!review) return std::move(review.error());
    // Building the restored review is part of the check, so cuts that restore but cannot be built
    // are ignored rather than resumed.
    auto built = review->build(false);
    if (!built) return built.error().message();
    return ResumeOutcome{ResumeOutcome::Resumed{std::move(*review), std::move(*built)}};
  }();

  if (auto* outcome = std::get_if<ResumeOutcome>(&reason)) return std::move(*outcome);
  struct stat st {};
  // A file removed meanwhile has nothing left to set aside.
  if (::stat(saved_path.c_str(), &st) != 0) return ResumeOutcome{ResumeOutcome::NothingSaved{}};
  // Ignored records whether the reason was a requested fresh start.
  return ResumeOutcome{ResumeOutcome::Ignored{std::move(std::get<std::string>(reason)), fresh}};
}

Result<std::optional<std::string>, saved::IoError> set_aside_ignored(const std::string& saved_path,
                                                                     const std::string& reason) {
  // An empty result means there was no file to move, which yields no message rather than an error.
  auto moved = saved::set_aside(saved_path);
  if (!moved) return fail(std::move(moved.error()));
  if (!*moved) return std::optional<std::string>{};
  // Only the file name goes into the message, converted lossily to UTF-8 so the text stays valid
  // for any name. A path without a file name gives an empty name.
  const std::string name = base::lossy_utf8(base::file_name(**moved).value_or(""));
  return std::optional<std::string>("Ignored the saved cuts (" + reason + "); they're kept as " +
                                    name);
}

}  // namespace core::run
