// Catalogue responses and images kept as files in the cache folder, fresh while the file's
// modification time is within the time to live.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/file.h"
#include "core/base/result.h"

namespace core::cache {

class DiskCache {
 public:
  // `clock` gives the current wall-clock time that ages are measured against; it must outlive
  // the cache.
  DiskCache(std::string dir, std::chrono::nanoseconds ttl,
            base::Clock& clock = base::system_clock());

  const std::string& dir() const { return dir_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

  // The entry file: the key with every character other than ASCII letters, digits and "-"
  // turned into "_", then "." and the extension. No disk access.
  std::string path_for(std::string_view key, std::string_view ext) const;
  // A fresh temporary name for one write of the entry: the entry's name, a part unique to the
  // write, then "." and the extension and ".tmp" (so a leftover is still purged).
  std::string temp_path_for(std::string_view key, std::string_view ext) const;
  // The entry's bytes when it exists, is fresh and can be read.
  std::optional<std::string> read(std::string_view key, std::string_view ext) const;
  // Stores the entry through a temporary file unique to this write, then a rename.
  Result<void, base::OsError> write(std::string_view key, std::string_view ext,
                                    std::string_view bytes) const;
  // Whether the file is older than the time to live; nothing when its age cannot be read.
  std::optional<bool> expired(const std::string& path) const;
  // Deletes expired "discogs_"/"musicbrainz_" entries and leftover temporary files. Never fails.
  void purge_expired() const;

 private:
  std::string dir_;
  std::chrono::nanoseconds ttl_;
  base::Clock* clock_;
};

}  // namespace core::cache
