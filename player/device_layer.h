// The only seam between Platterhand and the sound system: a host lists devices, a device reports
// the stream configurations it supports and builds streams that call back with sample blocks on
// the layer's own audio thread. Implemented over alsa-lib (player/alsa/) and by a scriptable fake
// for tests (testing/fake_sound.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/base/result.h"

namespace player {

using core::Result;

// Sample formats as the rest of the player sees them. 24-bit-only hardware is offered as I32 by
// the ALSA layer (it converts), so `Other` covers only what Platterhand cannot take at all.
enum class SampleFormat { I16, I32, F32, Other };

// Buffer-size bounds in frames, when the device tells them.
struct BufferBounds {
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool operator==(const BufferBounds&) const = default;
};

// One supported configuration range: a channel count, a rate range (both ends included) and a
// sample format.
struct ConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::Other;
  std::optional<BufferBounds> buffer;
  bool operator==(const ConfigRange&) const = default;
};

// A concrete stream configuration. Streams are always built with the layer's default buffer size
// (playback: about 20 ms periods in a 100 ms buffer; capture: 20 to 50 ms periods in a buffer as
// large as the device allows up to about 4 s); `buffer` only reports the device's bounds.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::Other;
  std::optional<BufferBounds> buffer;
  bool operator==(const StreamConfig&) const = default;
};

// What went wrong on a running stream. Consumers decide per kind what is fatal.
enum class ErrorKind {
  DeviceBusy,
  RealtimeDenied,
  Rerouted,
  Xrun,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  Backend,
  Other,
};

struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::string text;
  // Of an overrun, told once the stream runs again: the frames the device captured that were
  // lost across it (0 when the layer can't tell), and whether the reader had been away longer
  // than the device's buffer lasts (the computer's fault rather than the device's).
  std::uint64_t lost_frames = 0;
  bool reader_late = false;
};

// One block of interleaved captured samples, valid only during the callback.
using InputBlock =
    std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>, std::span<const float>>;

// Called on the audio thread; must not wait. An empty block says that the layer woke, looked at
// the device and found it had not moved since its last look (no frame came, none is waiting).
using InputCallback = std::function<void(const InputBlock&)>;
// Fills one device buffer of interleaved f32 samples (frames x channels) on the audio thread.
using OutputCallback = std::function<void(std::span<float>)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A built stream. Dropping it stops the stream and joins the layer's audio thread, so no callback
// runs after the destructor returns.
class Stream {
 public:
  virtual ~Stream() = default;
  // Starts or resumes calling back. Fails with the layer's text.
  virtual Result<void, std::string> play() = 0;
  // Stops calling back until the next `play`. Fails with the layer's text.
  virtual Result<void, std::string> pause() = 0;
  // Of an output stream: the frames handed to the device that it has not played yet (a sound
  // server's queue and the hardware's own latency included), as the audio thread last measured
  // them right after a write. Nothing when the layer can't tell. Never waits.
  virtual std::optional<std::uint64_t> delay() const { return std::nullopt; }
};

class Device {
 public:
  virtual ~Device() = default;
  // The display name shown to the user.
  virtual std::string name() const = 0;
  // The ALSA PCM name ("hw:CARD=USB,DEV=0", "default"); nothing when the layer has none.
  virtual std::optional<std::string> pcm() const = 0;
  virtual bool supports_input() const = 0;
  virtual bool supports_output() const = 0;
  // Rates are capped at 384 kHz and channels at 32. Fail with the layer's text.
  virtual Result<std::vector<ConfigRange>, std::string> input_configs() = 0;
  virtual Result<std::vector<ConfigRange>, std::string> output_configs() = 0;
  virtual Result<StreamConfig, std::string> default_input_config() = 0;
  // Build a stream (not yet started). Fail with the layer's text.
  virtual Result<std::unique_ptr<Stream>, std::string> build_input(const StreamConfig& config,
                                                                   InputCallback data,
                                                                   ErrorCallback error) = 0;
  // Output streams always carry f32 samples; `config.format` is ignored.
  virtual Result<std::unique_ptr<Stream>, std::string> build_output(const StreamConfig& config,
                                                                    OutputCallback data,
                                                                    ErrorCallback error) = 0;
};

// The identifier the layer gives a device: the host name "alsa", a colon and the PCM name.
std::optional<std::string> device_id(const Device& device);

class Host {
 public:
  virtual ~Host() = default;
  // Every device in the host's order. Fails with the layer's text.
  virtual Result<std::vector<std::shared_ptr<Device>>, std::string> devices() = 0;
  virtual std::shared_ptr<Device> default_input() = 0;
  virtual std::shared_ptr<Device> default_output() = 0;
};

// The ALSA host of the process (made on first use).
std::shared_ptr<Host> default_host();

}  // namespace player
