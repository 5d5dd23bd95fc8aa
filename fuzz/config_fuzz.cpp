// Loads arbitrary bytes as config.toml with a known token on a line of its own at the end;
// whatever loads must save and load back equal, and no error may show the token.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/base/file.h"
#include "core/config/config.h"

namespace {
constexpr const char* kToken = "Zq7TokenThatMustNeverShow";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path =
      "/tmp/platterhand-config-fuzz-" + std::to_string(::getpid()) + ".toml";
  std::string text(reinterpret_cast<const char*>(data), size);
  // The token may show only where the input itself wrote it.
  if (text.find(kToken) != std::string::npos) return 0;
  text += "\ndiscogs-token = \"";
  text += kToken;
  text += "\"\n";
  if (!core::base::replace_file(path, text)) return 0;
  auto loaded = core::config::Config::load(path);
  if (!loaded) {
    auto message = loaded.error().message();
    if (message.empty() || message.find(kToken) != std::string::npos) std::abort();
    return 0;
  }
  if (!core::base::replace_file(path, loaded->to_toml())) return 0;
  auto again = core::config::Config::load(path);
  if (!again || !(*again == *loaded)) std::abort();
  return 0;
}
