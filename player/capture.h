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
#include "core/base/clock.h"
#include "player/device_layer.h"
#include "player/spsc.h"

namespace player::recorder {

// A sample is clipped when its magnitude reaches 32767/32768 (exact in f32).
inline constexpr float kClipThreshold = 32767.0f / 32768.0f;
// Blocks the writer's queue holds before the audio thread drops rather than waits.
inline constexpr std::size_t kQueueBlocks = 1024;
inline constexpr std::uint64_t kNoClip = std::numeric_limits<std::uint64_t>::max();

using Block = std::vector<float>;

// A stretch an overrun lost: `at` frames into the take, `frames` long; `late` when the reader
// had been away longer than the device could hold (the computer's fault), else the device lost it.
struct Gap {
  std::uint64_t at = 0;
  std::uint64_t frames = 0;
  bool late = false;
  bool operator==(const Gap&) const = default;
};
// The lost stretches a take keeps by place; later ones are only counted, with their frames.
inline constexpr std::size_t kMaxGaps = 16;

// How far the device's delivery has kept up with the clock, followed on the audio thread alone
// (the data and the error callback): a stretch a sound server dropped without a word (its queue
// overflowed while the program was held up, or its own source lost time) shows only as fewer
// frames than the time that passed. Offsets are in frames: the clock's frames since the first
// delivery minus the frames delivered or told lost by overruns.
struct Pace {
  bool started = false;
  std::int64_t origin_ms = 0;         // the first delivery
  std::int64_t last_block_ms = 0;     // when the previous block of at least one frame came
  double counted = 0;                 // frames delivered or told lost since the first delivery
  // The smallest offset of the current and of the previous second of steady delivery: the
  // device's usual lag behind the clock, without the drift of hours between the two clocks.
  double floor_now = 0;
  double floor_before = 0;
  std::int64_t floor_since_ms = 0;
  // After a hole in the delivery (no frame for longer than a late look), until delivery has
  // kept pace for `kSettleMs`: the usual lag before the hole, the smallest offset since, where
  // in the take delivery last caught up, and whether the reader was away (the computer's fault).
  bool checking = false;
  double lag_before = 0;
  double lowest = 0;
  double marked = 0;
  std::uint64_t caught_up_at = 0;
  std::int64_t improved_ms = 0;
  std::int64_t hole_end_ms = 0;
  bool late = false;
};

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
  // take. The stall clock runs only while the reader itself looks and finds nothing:
  // `stall_since` (steady clock, in ms; 0 while it stands) is set by the first empty look after a
  // delivery, after an overrun that showed the device moving, or after a look that came late
  // (the reader, or the whole program, was held up). `last_look` is when the reader last called.
  std::atomic<bool> watching{false};
  std::atomic<std::int64_t> stall_since{0};
  std::atomic<std::int64_t> last_look{0};
  // A take started on a stream that has delivered nothing yet: empty looks before this instant
  // do not count (a sound server starts its streams only after a second or so).
  std::atomic<std::int64_t> grace_until{0};
  std::atomic<bool> delivered{false};  // a frame came since the device opened
  std::atomic<bool> overran{false};    // an overrun came after the last block with a frame
  // Frames of the take handed to the writer, which is where a stretch lost next would sit.
  std::atomic<std::uint64_t> queued_frames{0};
  // Frames the device captured that overruns lost during the take, and where: the first
  // `kMaxGaps` stretches are kept (written by the audio thread only, then counted).
  std::atomic<std::uint64_t> lost_frames{0};
  std::array<std::atomic<std::uint64_t>, kMaxGaps> gap_at{};
  std::array<std::atomic<std::uint64_t>, kMaxGaps> gap_frames{};
  std::array<std::atomic<bool>, kMaxGaps> gap_late{};
  std::atomic<std::uint32_t> gap_count{0};  // every stretch of the take, also those not kept
  // Set with the first failure: from then on no block reaches the take, so a device that comes
  // back after its stall adds nothing behind the point where the take was said to stop.
  std::atomic<bool> failed{false};
  // The stream's rate, for the pace; the clock every instant here is read from (tests set
  // their own before the stream delivers).
  std::atomic<std::uint32_t> rate{0};
  std::atomic<core::base::Clock*> clock{&core::base::system_clock()};
  Pace pace;  // the audio thread's alone

  // Stores `text` unless a failure is stored already: the first failure wins. Answers whether
  // `text` was stored.
  bool fail(std::string text);
  std::optional<std::string> failure_text();
  // The kept lost stretches of the take, in order.
  std::vector<Gap> gap_list() const;
  // Milliseconds of `clock`'s steady time, as `stall_since` and `last_look` hold them.
  std::int64_t now() const;
  // Counts a stretch the take lost (while a take runs and has not failed), keeping its place
  // when it is among the first `kMaxGaps`. Audio thread only.
  void lose(std::uint64_t at, std::uint64_t frames, bool late);
  // How long the reader has looked and found nothing, while a take runs; 0 otherwise.
  std::int64_t silence_ms() const;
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
// an xrun is counted with the stretch it lost (the first after a frame shows the device moving;
// later ones without a frame between are looks that found nothing), anything else stores "the
// input device stopped: {}".
ErrorCallback error_callback(std::shared_ptr<Shared> shared);

// A device may fall silent for a while and come back (a sound server held up, a USB bus
// resetting): the take waits for it and tells what was lost. The reader's own looks that find
// nothing count: once for `kStallMs` the record screen tells the silence, and a silence past
// `kSilenceLimitMs` ends the take. The time a reader was held up (a busy or swapping machine, the
// whole program stopped) does not count when it wakes, since the capture buffer kept the frames,
// or the sound server's own thread, stopped too, hands them over a moment later.
inline constexpr std::int64_t kStallMs = 1000;
inline constexpr std::int64_t kSilenceLimitMs = 10000;
inline constexpr const char* kStalledText = "the input device stopped delivering audio";
// A look that comes this long after the reader's previous call means the reader was held up; the
// layer looks at least every 200 ms while the device stands still. No frame for this long is a
// hole in the delivery, after which the frames delivered are held against the time that passed.
inline constexpr std::int64_t kLateLookMs = 500;
// A hole's reckoning is closed once delivery kept pace this long after it...
inline constexpr std::int64_t kSettleMs = 1000;
// ...and tells a shortfall from this long on (smaller ones are the jitter of a busy machine).
inline constexpr std::int64_t kShortfallMs = 100;
// A stream that has delivered nothing since it opened (a sound server starts its streams only
// after a second or so) gets this much longer for its first frame.
inline constexpr std::int64_t kFirstFrameGraceMs = 2000;

// Called on a look of the reader at `now_ms` that found the device standing still: starts the
// stall clock, or fails the take when the clock has run for more than `kSilenceLimitMs`.
// Answers whether it failed it now.
bool check_stall(Shared& shared, std::int64_t now_ms);

// A peak magnitude in dBFS, never below -120 (0 and NaN give -120).
float peak_db(float peak);

}  // namespace player::recorder
