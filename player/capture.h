// What runs on the audio thread while an input device is open: the data callback that measures
// peaks and clips and hands blocks to the recording's writer without ever waiting, the error
// callback that sorts stream errors, and the state they share with the recorder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/audio/envelope.h"
#include "player/device_layer.h"
#include "player/spsc.h"

namespace player::recorder {

// A sample is clipped when its magnitude reaches 32767/32768 (exact in f32).
inline constexpr float kClipThreshold = 32767.0f / 32768.0f;
// Blocks the writer's queue holds before the audio thread drops rather than waits.
inline constexpr std::size_t kQueueBlocks = 1024;
inline constexpr std::uint64_t kNoClip = std::numeric_limits<std::uint64_t>::max();

using Block = std::vector<float>;

// The two queues between the audio thread and the writer of one recording.
struct Channels {
  Channels() : blocks(kQueueBlocks), recycle(kQueueBlocks) {}
  SpscQueue<Block> blocks;   // audio thread -> writer
  SpscQueue<Block> recycle;  // writer -> audio thread (emptied buffers)
};

// The audio thread's end of a recording's queues. Dropping it closes the block queue, so the
// writer writes what is queued, finishes the file and ends.
class Sink {
 public:
  explicit Sink(std::shared_ptr<Channels> channels) : channels_(std::move(channels)) {}
  ~Sink() {
    if (channels_) channels_->blocks.close();
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  Channels& channels() { return *channels_; }

 private:
  std::shared_ptr<Channels> channels_;
};

// Shared by the recorder, the stream's callbacks and the writer thread of one open device.
struct Shared {
  std::mutex failure_mutex;
  std::optional<std::string> failure;  // the first failure; never cleared
  std::array<std::atomic<std::uint32_t>, 2> peaks{};  // bits of non-negative f32 peaks
  std::mutex sink_mutex;
  std::unique_ptr<Sink> sink;  // present while a recording runs
  std::atomic<std::uint64_t> dropped_frames{0};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> clipped_samples{0};
  std::atomic<std::uint64_t> first_clip{0};
  std::atomic<std::uint64_t> xruns{0};
  std::mutex envelope_mutex;
  std::optional<core::audio::envelope::Builder> envelope;
  std::array<std::atomic<bool>, 2> clip_flags{};
  std::atomic<bool> full{false};
  std::atomic<bool> rerouted{false};
  // While a take runs the device must keep delivering: `watching` is set by the recorder for the
  // take, and `last_delivery` holds when (steady clock, in ms) the device was last seen moving:
  // the last block with a frame, or the first overrun after it.
  std::atomic<bool> watching{false};
  std::atomic<std::int64_t> last_delivery{0};
  std::atomic<bool> overran{false};  // an overrun came after the last block with a frame
  // Set with the first failure: from then on no block reaches the take, so a device that comes
  // back after its stall adds nothing behind the point where the take was said to stop.
  std::atomic<bool> failed{false};

  // Stores `text` unless a failure is stored already: the first failure wins. Answers whether
  // `text` was stored.
  bool fail(std::string text);
  std::optional<std::string> failure_text();
};

// Measures one block of interleaved f32 samples with `channels` per frame, keeps the first `kept`
// (at most 2) of each whole frame and offers them to the writer when a recording runs and has not
// failed. An empty block is the reader's word that it looked and the device had not moved: the
// stall rule is applied then (see `check_stall`). Never waits; allocates only when no emptied
// buffer has come back.
void take(Shared& shared, std::span<const float> samples, std::uint16_t channels,
          std::uint16_t kept);

// The data callback of a capture stream in `format`: converts each block to f32 in a scratch
// buffer that lives from block to block, then `take`s it.
InputCallback build(std::shared_ptr<Shared> shared, SampleFormat format, std::uint16_t channels,
                    std::uint16_t kept);

// The error callback: busy and real-time refusals are ignored, a route change sets `rerouted`,
// an xrun is counted (the first after a frame shows the device moving; later ones without a frame
// between are looks that found nothing), anything else stores "the input device stopped: {}".
ErrorCallback error_callback(std::shared_ptr<Shared> shared);

// Milliseconds of the steady clock, as `Shared::last_delivery` holds them.
std::int64_t steady_ms();

// How long the device may stand still while the reader waits for it before a running take
// fails, and its reason. Only the reader's own looks count: a reader that was held up (a busy or
// swapping machine, the whole program stopped) and wakes to find frames waiting carries on, since
// the 2 s capture buffer kept them.
inline constexpr std::int64_t kStallMs = 1000;
inline constexpr const char* kStalledText = "the input device stopped delivering audio";
// A stream that has delivered nothing since it opened (a sound server starts its streams only
// after a second or so) gets this much longer for its first frame.
inline constexpr std::int64_t kFirstFrameGraceMs = 2000;

// Called on a look of the reader that found the device standing still: fails the take when the
// device has not moved for more than `kStallMs`. Answers whether it failed it now.
bool check_stall(Shared& shared, std::int64_t now_ms);

// A peak magnitude in dBFS, never below -120 (0 and NaN give -120).
float peak_db(float peak);

}  // namespace player::recorder
