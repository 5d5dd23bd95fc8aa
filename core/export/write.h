// The seam through which tests watch the export driver (export_with, export.h) and make its
// folders fail; the commit has a seam of its own (commit_seam.h).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/export/export.h"

namespace core::export_ {

namespace detail {

// Failure injection for tests; production code never installs it.
struct WriteHooks {
  // After a track's temporary file is finished, before it is verified (job index, path).
  std::function<void(std::size_t, const std::string&)> after_write;
  // Before each folder the export creates; an errno makes that creation fail with it.
  std::function<std::optional<int>(const std::string&)> before_mkdir;
  // Seconds spent in a phase: "measure", "prepare" (plan, cover, folders), "write"
  // and "commit" once from the driver, "encode"
  // and "verify" once per track from its worker (for the benchmark).
  std::function<void(std::string_view, double)> phase;
};
// Installs `hooks` for the exports that start afterwards (nullptr removes them). The hooks must
// outlive those exports and may be called from several threads at once.
void set_write_hooks(const WriteHooks* hooks);
// The hooks installed, or nullptr.
const WriteHooks* write_hooks();

}  // namespace detail
}  // namespace core::export_
