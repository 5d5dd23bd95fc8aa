#include "player/alsa/alsa.h"

namespace player::alsa {

namespace {
class AlsaHost final : public Host {
 public:
  Result<std::vector<std::shared_ptr<Device>>, std::string> devices() override { return {}; }
  std::shared_ptr<Device> default_input() override { return nullptr; }
  std::shared_ptr<Device> default_output() override { return nullptr; }
};
}  // namespace

std::shared_ptr<Host> make_host() { return std::make_shared<AlsaHost>(); }

}  // namespace player::alsa

namespace player {
std::shared_ptr<Host> default_host() {
  static const std::shared_ptr<Host> host = alsa::make_host();
  return host;
}
}  // namespace player
