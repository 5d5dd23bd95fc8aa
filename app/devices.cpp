// The sound devices behind the record step and the review's player.
#include "app/record.h"
#include "app/state.h"
#include "player/recorder.h"
#include "player/thread.h"

namespace app {

namespace {
// Declared here so that input_devices in namespace record can use it before it is defined below.
nlohmann::ordered_json devices_json(const std::vector<player::recorder::InputDevice>& devices);
}  // namespace

namespace record {

namespace {

// The device layer's recorder behind the record step's interface. Dropping it finishes a running
// take (so its file is whole even when the program ends now) and lets the device go: the device
// layer closes it in the background, and its next open waits for that.
class DeviceRecorder final : public Recorder {
 public:
  // Takes sole ownership of the device recorder. Each query forwards to it, and writing() reports
  // the device's recording().
  explicit DeviceRecorder(std::unique_ptr<player::recorder::Recorder> r) : r_(std::move(r)) {}

  std::string device_name() const override { return r_->name(); }
  std::optional<std::string> note() const override { return r_->note(); }
  std::optional<std::string> advice() const override { return r_->advice(); }
  bool dither() const override { return r_->dither(); }
  std::uint32_t rate() const override { return r_->rate(); }
  std::uint16_t bits() const override { return r_->bits(); }
  std::uint16_t channels() const override { return r_->channels(); }
  bool writing() const override { return r_->recording(); }

  // Results and error texts from the device layer are passed through unchanged.
  core::Result<void, std::string> start(const std::string& path) override { return r_->start(path); }
  core::Result<Stopped, std::string> stop() override { return r_->stop(); }
  core::Result<void, std::string> discard() override { return r_->discard(); }
  RecorderProgress progress() override { return r_->progress(); }
  RecorderMeter meter() override { return r_->meter(); }
  std::optional<core::audio::Envelope> envelope() override { return r_->envelope(); }

 private:
  std::unique_ptr<player::recorder::Recorder> r_;
};

}  // namespace

// Each call of the returned opener opens a new device recorder with the given device, rate and
// bits. A failure's text is passed on unchanged, and a success is wrapped in DeviceRecorder and
// returned as the record step's Recorder.
RecorderOpener system_opener() {
  return [](const std::optional<std::string>& device, std::uint32_t rate, std::uint16_t bits)
             -> core::Result<std::unique_ptr<Recorder>, std::string> {
    auto r = player::recorder::Recorder::open(device, rate, bits);
    if (!r) return core::fail(r.error());
    return std::unique_ptr<Recorder>(std::make_unique<DeviceRecorder>(std::move(*r)));
  };
}

// The lambda holds its own copy of the host pointer, so the host stays alive for as long as the
// opener does. Each open is made through that host.
RecorderOpener host_opener(std::shared_ptr<player::Host> host) {
  return [host](const std::optional<std::string>& device, std::uint32_t rate, std::uint16_t bits)
             -> core::Result<std::unique_ptr<Recorder>, std::string> {
    auto r = player::recorder::Recorder::open(host, device, rate, bits);
    if (!r) return core::fail(r.error());
    return std::unique_ptr<Recorder>(std::make_unique<DeviceRecorder>(std::move(*r)));
  };
}

nlohmann::ordered_json input_devices() { return devices_json(player::recorder::input_devices()); }

std::vector<std::string> sync_failures() { return player::recorder::take_sync_failures(); }

// The relative limit is turned into an absolute deadline, now plus most. Whether the syncs
// finished in time is not reported.
void wait_for_syncs(std::chrono::steady_clock::duration most) {
  (void)player::recorder::wait_for_syncs(std::chrono::steady_clock::now() + most);
}

nlohmann::ordered_json input_devices(player::Host& host) {
  return devices_json(player::recorder::input_devices(host));
}

}  // namespace record

namespace {

// Each device becomes an object with the keys id, name, direct, is_default and rates, in that
// order. An empty device list gives an empty JSON array.
nlohmann::ordered_json devices_json(const std::vector<player::recorder::InputDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = d.key;
    j["name"] = d.name;
    // Both branches are wrapped in ordered_json so the conditional has a single type. A device
    // without a direct value gets null.
    j["direct"] = d.direct ? nlohmann::ordered_json(*d.direct) : nlohmann::ordered_json(nullptr);
    j["is_default"] = d.default_;
    j["rates"] = d.rates;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace

// The returned factory builds a PlayerThread over the given paths and has no path that returns an
// error text.
PlayerFactory system_player_factory() {
  return [](const std::vector<std::string>& paths)
             -> core::Result<std::unique_ptr<core::review::player::Player>, std::string> {
    return std::unique_ptr<core::review::player::Player>(std::make_unique<player::thread::PlayerThread>(paths));
  };
}

}  // namespace app
