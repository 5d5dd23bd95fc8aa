// Loads arbitrary bytes as config.toml with a known token on a line of its own at the end;
// whatever loads must save and load back equal, and no error may show the token. The file lives
// in memory, so a run leaves nothing behind. Run with `-dict=fuzz/config.dict`.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/text.h"
#include "core/config/config.h"

namespace {

constexpr const char* kToken = "Zq7TokenThatMustNeverShow";

void check(bool ok) {
  if (!ok) std::abort();
}

// Loads `text` through a memory file.
std::optional<core::Result<core::config::Config, core::config::ConfigError>> load(const std::string& text) {
  const int fd = ::memfd_create("config.toml", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  std::optional<core::Result<core::config::Config, core::config::ConfigError>> out;
  if (written == text.size()) out = core::config::Config::load("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The token may show only where the input itself wrote it.
  if (text.find(kToken) != std::string::npos) return 0;
  text += "\ndiscogs-token = \"";
  text += kToken;
  text += "\"\n";
  auto loaded = load(text);
  if (!loaded) return 0;
  if (!*loaded) {
    check((*loaded).error().message().find(kToken) == std::string::npos);
    return 0;
  }
  const core::config::Config& config = **loaded;
  // The token line comes last: when the input names no token of its own, it is the value,
  // unless a table header in the input has put it inside that table.
  const std::string input = text.substr(0, size);
  if (core::base::ascii_lower(input).find("token") == std::string::npos &&
      input.find('[') == std::string::npos) {
    check(config.discogs_token == kToken);
  }
  auto again = load(config.to_toml());
  if (!again) return 0;
  check(*again && **again == config);
  return 0;
}
