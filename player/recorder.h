// The live input recorder: lists the capture devices the settings offer, opens one on a stream
// thread of its own, meters it, and records one take at a time into a new WAV file through a
// writer thread that the audio thread never waits for.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/envelope.h"
#include "core/base/result.h"
#include "player/capture.h"
#include "player/device_layer.h"

namespace player::recorder {

// The rates Platterhand records at, in this order.
inline constexpr std::array<std::uint32_t, 6> RATES = {44100, 48000, 88200, 96000, 176400, 192000};

// One entry of the capture device list.
struct InputDevice {
  std::string key;                   // "alsa:" + PCM name; the configuration's input-device
  std::string name;                  // display name
  std::vector<std::uint32_t> rates;  // of RATES, in table order, never empty
  bool default_ = false;             // the host's default input
  std::optional<bool> direct;        // the PCM name begins with "hw:"; nothing without one
  bool operator==(const InputDevice&) const = default;
};

// The capture devices: the default first, then the host's order; devices that can record at no
// rate of RATES and the ALSA null device are left out. Never fails: problems shorten the list.
// Devices are asked in parallel, and one that doesn't answer within `kListWait` (a hung sound
// server) is left out too; its question finishes in the background.
inline constexpr std::chrono::milliseconds kListWait{1500};
std::vector<InputDevice> input_devices();
std::vector<InputDevice> input_devices(Host& host, std::chrono::milliseconds wait = kListWait);

std::string key_of(const Device& device);
// The rates of RATES that some configuration with an accepted format covers.
std::vector<std::uint32_t> rates_of(Device& device);
// `wanted` when offered, else the largest offered rate below it, else the largest offered.
std::optional<std::uint32_t> pick_rate(std::span<const std::uint32_t> rates, std::uint32_t wanted);
// "48 kHz", "44.1 kHz".
std::string rate_text(std::uint32_t rate);

// The report of a successful open.
struct Opened {
  std::string name;
  std::optional<std::string> advice;  // unless the PCM name begins with "hw:"
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;  // at most 2
  std::uint16_t bits = 0;      // device word length: 16 for i16, else 24
};

// The advice shown for devices that go through the sound server.
extern const char* const kServerAdvice;

Opened opened(const Device& device, const StreamConfig& config);

// A started capture stream with the report of its open. The device stays alive as long as its
// stream, which may close on a thread that outlives whoever let it go.
struct Running {
  std::unique_ptr<Stream> stream;
  Opened opened;
  std::shared_ptr<Device> device;
};

// Chooses the device (by key or display name; the default without a key), the rate and the
// configuration, and starts the capture stream. With `closes_deadline`, the chosen device is
// used only once its own closes still under way have ended (see `wait_for_closes`), and
// `kNoAnswerText` is the answer when they outlast the deadline; other devices' closes are not
// waited for. Fails with one of the open texts.
Result<Running, std::string> open_stream(
    Host& host, const std::optional<std::string>& key, std::uint32_t rate, std::uint16_t bits,
    std::shared_ptr<Shared> shared,
    std::optional<std::chrono::steady_clock::time_point> closes_deadline = std::nullopt);
// Builds and starts a capture stream on `device` with the callbacks bound to `shared`.
Result<std::unique_ptr<Stream>, std::string> start_stream(Device& device, const StreamConfig& config,
                                                          std::shared_ptr<Shared> shared);

// The thread "platterhand-inp" that owns the capture stream. Dropping it asks the thread to close
// the stream and goes on at once: the thread closes the device alone, counted among the closes
// that the next open of that device waits for.
class StreamThread {
 public:
  using Report = Result<Opened, std::string>;
  // Starts the thread; it opens the stream and calls `report` once with the outcome. Fails with
  // the operating system's text when the thread can't be created.
  // The open waits for the chosen device's own closes until `deadline`.
  static Result<std::unique_ptr<StreamThread>, std::string> start(
      std::shared_ptr<Host> host, std::optional<std::string> key, std::uint32_t rate,
      std::uint16_t bits, std::shared_ptr<Shared> shared, std::function<void(Report)> report,
      std::chrono::steady_clock::time_point deadline);
  ~StreamThread();
  StreamThread(const StreamThread&) = delete;
  StreamThread& operator=(const StreamThread&) = delete;

  // Asks the thread to close the stream and waits for it up to `wait`; answers whether it ended.
  // A thread that did not end is left to end by itself.
  bool release(std::chrono::milliseconds wait);

 private:
  StreamThread() = default;
  struct Stop;
  std::shared_ptr<Stop> stop_;
  std::thread thread_;
};

// Waits until `deadline` for every stream thread that was let go to close its device; answers
// whether none is left. Opening a device waits for the closes of that device alone, so a device
// just let go is free again and a hung one holds up no other.
bool wait_for_closes(std::chrono::steady_clock::time_point deadline);

// Forcing a finished take to disk goes on after its stop has answered. A sync that failed is told
// once, by the first call that takes it: "the recording {path} may not be safe on disk: {error}".
std::vector<std::string> take_sync_failures();
// Waits until `deadline` for the syncs still running; answers whether none is left. The
// program's exit waits for this, a few seconds at most.
bool wait_for_syncs(std::chrono::steady_clock::time_point deadline);

// Per kept channel: the peak since the last reading in dBFS (at least -120) and the clip light.
struct RecorderMeter {
  std::vector<float> peak_db;
  std::vector<bool> clipped;
  bool operator==(const RecorderMeter&) const = default;
};

struct RecorderProgress {
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;  // frames x channels x (bits / 8) + 44
  std::uint64_t dropped_frames = 0;
  std::uint64_t xruns = 0;
  std::uint64_t clipped_samples = 0;
  std::optional<std::uint64_t> first_clip;
  std::optional<std::string> failure;
  bool recording = false;
  bool rerouted = false;
  bool full = false;
  std::uint64_t lost_frames = 0;  // captured by the device but lost across overruns
  std::vector<Gap> gaps;          // where, and how long (the first kMaxGaps)
  std::uint64_t stretches = 0;    // every lost stretch, also those past the kept ones
  std::uint64_t silence_ms = 0;   // how long the device has delivered nothing, while it does
  bool operator==(const RecorderProgress&) const = default;
};

struct Stopped {
  std::string path;
  std::uint64_t frames = 0;
  std::uint64_t dropped_frames = 0;
  std::uint64_t xruns = 0;
  std::uint64_t clipped_samples = 0;
  std::optional<std::uint64_t> first_clip;
  std::optional<std::string> failure;
  bool rerouted = false;
  bool full = false;
  std::uint64_t lost_frames = 0;
  std::vector<Gap> gaps;
  std::uint64_t stretches = 0;
  bool operator==(const Stopped&) const = default;
};

// The most frames a file of this layout takes: its RIFF sizes stay below 4 GiB with room for the
// write buffer.
std::uint64_t frame_limit(std::uint16_t channels, std::uint16_t bits);

class WavWriter;

inline constexpr std::chrono::milliseconds kOpenWait{5000};
inline constexpr const char* kNoAnswerText =
    "the input device didn't answer within 5 seconds: check that it is connected and that its "
    "sound server is running, then try again";

// What the writer thread of one recording works with.
struct WriterSetup {
  std::uint32_t rate = 0;
  std::uint16_t bits = 16;
  std::uint16_t channels = 2;
  bool dither = false;  // triangular dither of up to one LSB each way, reseeded per recording
  std::uint64_t frame_limit = 0;
};

// The writer thread's body: writes every queued block until the queue is closed and drained,
// then finishes the file. Answers the first write failure (also stored as the shared failure),
// else the finishing failure.
std::optional<std::string> write_loop(Channels& channels, WavWriter& writer, const WriterSetup& setup,
                                      Shared& shared);

// The live input recorder of one capture device. `start`, `stop` and `discard` need exclusive
// access; `progress`, `meter` and `envelope` may be called alongside each other.
class Recorder {
 public:
  // Opens the device (by key; the default without one) for `rate` Hz and `bits` 16 or 24. Fails
  // with the open texts, "the input device stopped unexpectedly", or `kNoAnswerText` when the
  // device's own closes still running and the open together took more than `kOpenWait`
  // (whatever it opens then is closed in the background).
  static Result<std::unique_ptr<Recorder>, std::string> open(std::optional<std::string> key,
                                                             std::uint32_t rate, std::uint16_t bits);
  static Result<std::unique_ptr<Recorder>, std::string> open(std::shared_ptr<Host> host,
                                                             std::optional<std::string> key,
                                                             std::uint32_t rate, std::uint16_t bits);
  // Ends a running recording like `stop` (the file stays, finished) and lets the device go: the
  // stream thread closes it on its own, and the next `open` waits for that (see `open`).
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Starts recording into the new file `path` (never an existing one). Fails with "already
  // recording", the stored device failure, "can't create {}: {}", "can't write {}: {}" or the
  // operating system's text.
  Result<void, std::string> start(const std::string& path);
  // Finishes the file: answers once every block is written and the header is final, so a reader
  // of the file finds all of it; forcing it to disk goes on on the writer's thread, whose failure
  // `take_sync_failures` tells. Fails with "not recording", "the recorder stopped unexpectedly" or the writer's
  // text (the file stays).
  Result<Stopped, std::string> stop();
  // Stops and deletes the file; without a recording nothing happens. Fails with
  // "couldn't delete {}: {}".
  Result<void, std::string> discard();

  RecorderProgress progress() const;
  RecorderMeter meter();
  RecorderMeter meter_at(std::chrono::steady_clock::time_point now);
  // The envelope of the current or last recording; nothing before the first start.
  std::optional<core::audio::Envelope> envelope() const;

  const std::string& name() const { return name_; }
  const std::optional<std::string>& note() const { return note_; }
  const std::optional<std::string>& advice() const { return advice_; }
  std::uint32_t rate() const { return rate_; }
  std::uint16_t bits() const { return bits_; }
  std::uint16_t channels() const { return channels_; }
  bool dither() const { return dither_; }
  bool recording() const { return recording_.load(); }

  // Lowers the frame limit of the next recordings, so tests reach it without 4 GB files.
  void set_frame_limit(std::uint64_t frames) { frame_limit_override_ = frames; }
  // The shared state of the open device (tests drive the callbacks through it).
  const std::shared_ptr<Shared>& shared() const { return shared_; }

 private:
  Recorder() = default;
  // What the writer thread tells the recorder: it answers once the file is complete (every
  // block written, the final header in place), then forces the file to disk on its own.
  struct WriterEnd {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool panicked = false;
    std::optional<std::string> result;  // the writer's answer
  };
  struct Writing {
    std::string path;
    std::thread thread;
    std::shared_ptr<WriterEnd> end;
  };

  std::unique_ptr<StreamThread> stream_;
  std::string name_;
  std::optional<std::string> note_;
  std::optional<std::string> advice_;
  std::optional<Writing> writing_;
  std::shared_ptr<Shared> shared_;
  std::uint32_t rate_ = 0;
  std::uint16_t bits_ = 16;
  std::uint16_t channels_ = 2;
  std::mutex clip_mutex_;
  std::array<std::optional<std::chrono::steady_clock::time_point>, 2> clip_stamps_;
  bool dither_ = false;
  std::atomic<bool> recording_{false};  // read by progress and meter beside start and stop
  std::optional<std::uint64_t> frame_limit_override_;
};

}  // namespace player::recorder
