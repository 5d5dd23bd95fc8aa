/*
 * Stands in for a sound host, its devices and their streams so audio code can be driven without
 * hardware. FakeHost hands out FakeDevices; each device builds FakeStreams, which register
 * themselves with the device on construction and remove themselves on destruction. The test then
 * drives a stream by hand, through `push`, `pull` or `raise`, or lets `pace_i32` feed input blocks
 * on a timed thread. Hooks and error fields let the test make building, starting or pausing fail.
 * Callbacks reach the code under test only while the stream is playing, and always under
 * `callback_mutex_`.
 */
#include "testing/fake_sound.h"

#include <algorithm>
#include <pthread.h>

namespace testing_support {

using namespace player;

FakeDevice::FakeDevice(std::string name, std::optional<std::string> pcm)
    : name_(std::move(name)), pcm_(std::move(pcm)) {}

Result<std::vector<ConfigRange>, std::string> FakeDevice::input_configs() {
  // `on_configs` runs on every query of the input configs, before they are returned.
  if (on_configs) on_configs();
  return inputs;
}
Result<std::vector<ConfigRange>, std::string> FakeDevice::output_configs() { return outputs; }
Result<StreamConfig, std::string> FakeDevice::default_input_config() { return default_input; }

Result<std::unique_ptr<Stream>, std::string> FakeDevice::build_input(const StreamConfig& config,
                                                                     InputCallback data,
                                                                     ErrorCallback error) {
  // A `build_error` hook that returns text fails the build; in that case no stream is made and
  // `builds_` is not counted.
  if (build_error)
    if (auto e = build_error(config)) return core::fail(*e);
  builds_.fetch_add(1);
  return std::unique_ptr<Stream>(
      std::make_unique<FakeStream>(this, config, std::move(data), nullptr, std::move(error)));
}

Result<std::unique_ptr<Stream>, std::string> FakeDevice::build_output(const StreamConfig& config,
                                                                      OutputCallback data,
                                                                      ErrorCallback error) {
  if (build_error)
    if (auto e = build_error(config)) return core::fail(*e);
  builds_.fetch_add(1);
  return std::unique_ptr<Stream>(
      std::make_unique<FakeStream>(this, config, nullptr, std::move(data), std::move(error)));
}

std::vector<FakeStream*> FakeDevice::streams() {
  std::lock_guard lock(mutex_);
  // Returns a copy of the pointer list; the pointers become dangling once their streams are
  // destroyed.
  return streams_;
}

FakeStream* FakeDevice::wait_stream() {
  std::unique_lock lock(mutex_);
  // Waits at most 5 s for any stream to register. It returns the most recently registered stream,
  // or nullptr if none appears.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !streams_.empty(); });
  return streams_.empty() ? nullptr : streams_.back();
}

FakeStream::FakeStream(FakeDevice* device, StreamConfig config, InputCallback input,
                       OutputCallback output, ErrorCallback error)
    : config(config),
      device_(device),
      input_(std::move(input)),
      output_(std::move(output)),
      error_(std::move(error)) {
  {
    std::lock_guard lock(device_->mutex_);
    device_->streams_.push_back(this);
  }
  // The notify comes after the lock is released, and it wakes `wait_stream`.
  device_->cv_.notify_all();
}

FakeStream::~FakeStream() {
  // The pacer thread is stopped and joined first, so it cannot call into a stream that is being
  // destroyed.
  stop_pacing();
  if (device_->on_close) device_->on_close();
  std::lock_guard lock(device_->mutex_);
  auto& v = device_->streams_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

Result<void, std::string> FakeStream::play() {
  // The device's `start_error` hook is checked on every play.
  if (device_->start_error)
    if (auto e = device_->start_error(config)) return core::fail(*e);
  if (play_error) {
    // `play_error` fails only once: it is cleared as it is reported, so the next play succeeds.
    // `pause_error`, by contrast, fails every pause while it is set.
    auto e = *play_error;
    play_error.reset();
    return core::fail(e);
  }
  plays_.fetch_add(1);
  playing_.store(true);
  return {};
}

Result<void, std::string> FakeStream::pause() {
  if (pause_error) return core::fail(*pause_error);
  pauses_.fetch_add(1);
  playing_.store(false);
  return {};
}

void FakeStream::push(const InputBlock& block) {
  std::lock_guard lock(callback_mutex_);
  // Input reaches the callback only while the stream is playing; otherwise the block is dropped.
  if (playing_.load() && input_) input_(block);
}

std::vector<float> FakeStream::pull(std::size_t frames) {
  // The buffer holds `frames` × channels samples. Any sample the output callback leaves unwritten
  // keeps -7.0f, and a stream that is not playing returns the whole buffer at that value with
  // nothing counted in `pulled_`.
  std::vector<float> buffer(frames * config.channels, -7.0f);
  std::lock_guard lock(callback_mutex_);
  if (playing_.load() && output_) {
    output_(buffer);
    pulled_.fetch_add(frames);
  }
  return buffer;
}

void FakeStream::set_latency(std::uint64_t frames) {
  // The latency is stored as a signed value, so frame counts above INT64_MAX are clamped to fit.
  latency_.store(static_cast<std::int64_t>(std::min<std::uint64_t>(frames, INT64_MAX)));
}

std::optional<std::uint64_t> FakeStream::delay() const {
  const std::int64_t latency = latency_.load();
  if (latency < 0) return std::nullopt;
  // A negative stored latency means no delay is reported. Otherwise the delay is the smaller of
  // the frames pulled and the latency: with latency 512, 200 pulled frames give 200, and 1000 give
  // 512.
  return std::min(pulled_.load(), static_cast<std::uint64_t>(latency));
}

void FakeStream::raise(ErrorKind kind, std::string text) {
  raise(StreamError{kind, std::move(text)});
}

void FakeStream::raise(StreamError error) {
  // Taking the callback lock keeps error reports from overlapping with data callbacks from `push`,
  // `pull` or the pacer.
  std::lock_guard lock(callback_mutex_);
  if (error_) error_(error);
}

void FakeStream::pace_i32(std::size_t frames, std::chrono::nanoseconds period,
                          std::function<void(std::uint64_t, std::span<std::int32_t>)> fill) {
  // Any earlier pacer is stopped first, so each stream runs at most one pacer thread.
  stop_pacing();
  pacing_.store(true);
  pacer_ = std::thread([this, frames, period, fill = std::move(fill)] {
    pthread_setname_np(pthread_self(), "fake-audio");
    std::vector<std::int32_t> block(frames * config.channels);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; pacing_.load(); ++i) {
      // The deadlines are absolute, so time spent in `fill` and the callback does not add drift; a
      // tick that runs late makes the next sleep return at once.
      next += period;
      std::this_thread::sleep_until(next);
      // `fill` gets the tick index and the same reused block of `frames` × channels samples on
      // each tick.
      fill(i, block);
      {
        std::lock_guard lock(callback_mutex_);
        if (playing_.load() && input_) input_(std::span<const std::int32_t>(block));
      }
      // Ticks are counted whether or not the block was delivered.
      paced_.fetch_add(1);
    }
  });
}

void FakeStream::stop_pacing() {
  pacing_.store(false);
  // Joining waits for the current tick to finish. With no pacer running, this only clears the
  // flag.
  if (pacer_.joinable()) pacer_.join();
}

std::shared_ptr<FakeDevice> FakeHost::add(std::string name, std::optional<std::string> pcm) {
  // The device is returned so the test can set its configs and hooks; the host keeps its own
  // reference.
  auto d = std::make_shared<FakeDevice>(std::move(name), std::move(pcm));
  std::lock_guard lock(mutex_);
  devices_.push_back(d);
  return d;
}

void FakeHost::set_devices_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  devices_error_ = std::move(text);
}

void FakeHost::set_default_input(std::shared_ptr<FakeDevice> d) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(d);
}

void FakeHost::set_default_output(std::shared_ptr<FakeDevice> d) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(d);
}

void FakeHost::remove(const std::shared_ptr<FakeDevice>& d) {
  std::lock_guard lock(mutex_);
  devices_.erase(std::remove(devices_.begin(), devices_.end(), d), devices_.end());
  // Removing a device also clears it as the default input or default output.
  if (default_input_ == d) default_input_.reset();
  if (default_output_ == d) default_output_.reset();
}

Result<std::vector<std::shared_ptr<Device>>, std::string> FakeHost::devices() {
  std::lock_guard lock(mutex_);
  // While an error text is set, listing the devices fails, even if devices were added.
  if (devices_error_) return core::fail(*devices_error_);
  return std::vector<std::shared_ptr<Device>>(devices_.begin(), devices_.end());
}

std::shared_ptr<Device> FakeHost::default_input() {
  std::lock_guard lock(mutex_);
  return default_input_;
}

std::shared_ptr<Device> FakeHost::default_output() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

ConfigRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                  SampleFormat format) {
  // Builds a config range whose final field is left empty.
  return ConfigRange{channels, min_rate, max_rate, format, std::nullopt};
}

}  // namespace testing_support
