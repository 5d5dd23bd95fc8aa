// The seam through which tests stop, fail or disguise the commit's file-system steps (commit.h):
// a step that fails or a process killed before it, a volume that has neither hard links nor an
// exclusive rename, device numbers that change between two runs.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::export_::detail {

// Production code never installs it.
struct CommitHooks {
  // Before each file-system step of the commit and its recovery: "try link", "create record",
  // "write record", "rename record", "sync folder", "link", "move aside" (where there are no
  // hard links), "rename", "mark record" (a copy with the way the work goes), "remove backup",
  // "remove record", "restore" (a previous file put back), "remove leftover" (a claimed
  // temporary file of a dead export), with the path it works on. An errno makes that step fail
  // with it ("try link" then finds no hard links; "remove record", "restore" and
  // "remove leftover" skip the step).
  std::function<std::optional<int>(std::string_view, const std::string&)> commit_step;
  // The volume refuses hard links (EPERM) and RENAME_NOREPLACE (EINVAL), as FUSE volumes do.
  bool no_links = false;
  // Added to every device number the commit and its recovery see: the volume came back as
  // another device.
  std::uint64_t device_shift = 0;
};
// Installs `hooks` for the commits and recoveries that start afterwards (nullptr removes them);
// they must outlive them.
void set_commit_hooks(const CommitHooks* hooks);
const CommitHooks* commit_hooks();

}  // namespace core::export_::detail
