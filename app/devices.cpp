// The sound devices behind the record step and the review's player.
#include "app/record.h"
#include "app/state.h"

namespace app {

namespace record {
RecorderOpener system_opener() {
  return [](const std::optional<std::string>&, std::uint32_t, std::uint16_t)
             -> core::Result<std::unique_ptr<Recorder>, std::string> {
    return core::fail(std::string("this build has no sound devices"));
  };
}
}  // namespace record

PlayerFactory system_player_factory() {
  return [](const std::vector<std::string>&)
             -> core::Result<std::unique_ptr<core::review::player::Player>, std::string> {
    return core::fail(std::string("this build has no sound devices"));
  };
}

}  // namespace app
