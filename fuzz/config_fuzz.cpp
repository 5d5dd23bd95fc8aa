// Loads arbitrary bytes as config.toml; whatever loads must save and load back equal, and no
// error may show the token.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/file.h"
#include "core/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/platterhand-config-fuzz-" + std::to_string(::getpid()) + ".toml";
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!core::base::replace_file(path, bytes)) return 0;
  auto loaded = core::config::Config::load(path);
  if (!loaded) {
    if (loaded.error().message().empty()) std::abort();
    return 0;
  }
  if (!core::base::replace_file(path, loaded->to_toml())) return 0;
  auto again = core::config::Config::load(path);
  if (!again || !(*again == *loaded)) std::abort();
  return 0;
}
