// Reads arbitrary bytes as an export's commit record; whatever reads must write and read back
// equal, every path of it inside one of its folders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/base/path.h"
#include "core/export/commit.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto record = core::export_::CommitRecord::parse(bytes);
  if (!record) return 0;
  for (const auto& e : record->entries) {
    const auto folder = core::base::parent(e.final_path);
    check(folder && std::find(record->folders.begin(), record->folders.end(), *folder) != record->folders.end());
    check(core::base::parent(e.temp) == folder);
    check(e.backup.empty() || core::base::parent(e.backup) == folder);
  }
  check(core::export_::CommitRecord::parse(record->text()) == record);
  return 0;
}
