// A scriptable sound host for tests of the recorder and the players: scripted devices with their
// configurations and failures, and streams that the test pumps by hand or that a timer thread
// paces like a real device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/device_layer.h"

namespace testing_support {

class FakeStream;

// One scripted device. Set the fields before the code under test uses the device.
class FakeDevice final : public player::Device {
 public:
  FakeDevice(std::string name, std::optional<std::string> pcm);

  std::string name_;
  std::optional<std::string> pcm_;
  bool input = true;
  bool output = false;
  player::Result<std::vector<player::ConfigRange>, std::string> inputs =
      std::vector<player::ConfigRange>{};
  player::Result<std::vector<player::ConfigRange>, std::string> outputs =
      std::vector<player::ConfigRange>{};
  player::Result<player::StreamConfig, std::string> default_input =
      core::fail(std::string("no default configuration"));
  // A text makes building a stream with that configuration fail.
  std::function<std::optional<std::string>(const player::StreamConfig&)> build_error;
  // A text makes starting a stream with that configuration fail.
  std::function<std::optional<std::string>(const player::StreamConfig&)> start_error;
  // Called when the configurations are read, and when a stream closes: a test makes the device
  // hang there, as a device behind a hung sound server does.
  std::function<void()> on_configs;
  std::function<void()> on_close;

  std::string name() const override { return name_; }
  std::optional<std::string> pcm() const override { return pcm_; }
  bool supports_input() const override { return input; }
  bool supports_output() const override { return output; }
  player::Result<std::vector<player::ConfigRange>, std::string> input_configs() override;
  player::Result<std::vector<player::ConfigRange>, std::string> output_configs() override;
  player::Result<player::StreamConfig, std::string> default_input_config() override;
  player::Result<std::unique_ptr<player::Stream>, std::string> build_input(
      const player::StreamConfig& config, player::InputCallback data,
      player::ErrorCallback error) override;
  player::Result<std::unique_ptr<player::Stream>, std::string> build_output(
      const player::StreamConfig& config, player::OutputCallback data,
      player::ErrorCallback error) override;

  // The live streams built on this device, oldest first (dropped ones leave the list).
  std::vector<FakeStream*> streams();
  // The newest live stream; waits up to 5 s for one to be built.
  FakeStream* wait_stream();
  // How many streams were ever built.
  int builds() const { return builds_.load(); }

 private:
  friend class FakeStream;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<FakeStream*> streams_;
  std::atomic<int> builds_{0};
};

class FakeStream final : public player::Stream {
 public:
  FakeStream(FakeDevice* device, player::StreamConfig config, player::InputCallback input,
             player::OutputCallback output, player::ErrorCallback error);
  ~FakeStream() override;

  player::Result<void, std::string> play() override;
  player::Result<void, std::string> pause() override;
  // Without `set_latency`, nothing: the fake can't tell.
  std::optional<std::uint64_t> delay() const override;

  const player::StreamConfig config;
  bool playing() const { return playing_.load(); }
  int pauses() const { return pauses_.load(); }
  int plays() const { return plays_.load(); }
  std::optional<std::string> play_error;  // the next play fails with it (once)
  std::optional<std::string> pause_error;

  // Delivers one captured block to the data callback as the audio thread would.
  void push(const player::InputBlock& block);
  // Asks the output callback for `frames` frames and answers them.
  std::vector<float> pull(std::size_t frames);
  // Makes the output a device that plays each frame `frames` frames after it was pulled (a sound
  // server with a long queue): its delay is then min(frames pulled so far, `frames`).
  void set_latency(std::uint64_t frames);
  // Reports an error on the stream.
  void raise(player::ErrorKind kind, std::string text);
  void raise(player::StreamError error);

  // Paces a capture stream like a device: every `period` a thread calls `fill` with the index of
  // the period and a block of `frames` x channels samples to fill (storage reused; `fill` runs on
  // that thread, right before the data callback), then hands the block to the data callback.
  // Runs until the stream is dropped or `stop_pacing`.
  void pace_i32(std::size_t frames, std::chrono::nanoseconds period,
                std::function<void(std::uint64_t, std::span<std::int32_t>)> fill);
  void stop_pacing();
  // Periods delivered by the pacing thread, and periods it was late by more than one period.
  std::uint64_t paced() const { return paced_.load(); }

 private:
  FakeDevice* device_;
  player::InputCallback input_;
  player::OutputCallback output_;
  player::ErrorCallback error_;
  std::atomic<bool> playing_{false};
  std::atomic<int> pauses_{0};
  std::atomic<int> plays_{0};
  std::atomic<std::uint64_t> pulled_{0};
  std::atomic<std::int64_t> latency_{-1};  // -1: no delay to tell
  std::mutex callback_mutex_;  // one callback at a time, as on a real audio thread
  std::thread pacer_;
  std::atomic<bool> pacing_{false};
  std::atomic<std::uint64_t> paced_{0};
};

class FakeHost final : public player::Host {
 public:
  std::shared_ptr<FakeDevice> add(std::string name, std::optional<std::string> pcm);
  void set_devices_error(std::optional<std::string> text);
  void set_default_input(std::shared_ptr<FakeDevice> d);
  void set_default_output(std::shared_ptr<FakeDevice> d);
  void remove(const std::shared_ptr<FakeDevice>& d);

  player::Result<std::vector<std::shared_ptr<player::Device>>, std::string> devices() override;
  std::shared_ptr<player::Device> default_input() override;
  std::shared_ptr<player::Device> default_output() override;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeDevice>> devices_;
  std::optional<std::string> devices_error_;
  std::shared_ptr<FakeDevice> default_input_;
  std::shared_ptr<FakeDevice> default_output_;
};

// A range of `channels` channels in `format` over [min_rate, max_rate].
player::ConfigRange range(std::uint16_t channels, std::uint32_t min_rate, std::uint32_t max_rate,
                          player::SampleFormat format);

}  // namespace testing_support
