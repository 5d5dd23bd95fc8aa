#include "player/device_player.h"

#include <cmath>
#include <limits>

#include "core/audio/audio.h"

namespace player::device_player {

namespace {

constexpr auto kIdlePause = std::chrono::seconds(10);
constexpr std::uint64_t kAliveMs = 1000;
// How soon the playhead is looked at again once a stalled clip is carried onto a new stream.
constexpr auto kReopenedLook = std::chrono::milliseconds(16);

std::uint64_t saturate(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace

DevicePlayer::DevicePlayer(std::vector<std::string> files)
    : DevicePlayer(std::move(files), default_host(), core::base::system_clock()) {}

DevicePlayer::DevicePlayer(std::vector<std::string> files, std::shared_ptr<Host> host,
                           core::base::Clock& clock)
    : files_(std::move(files)),
      host_(std::move(host)),
      clock_(clock),
      epoch_(clock.now()),
      slot_(std::make_shared<Slot>()) {
  if (files_.empty()) return;
  auto reader = core::audio::open(files_.front());
  if (!reader) return;
  const auto info = (*reader)->info();
  reader->reset();
  (void)output_for(info.sample_rate, info.channels);
}

DevicePlayer::~DevicePlayer() { output_.reset(); }

std::uint64_t DevicePlayer::now_ms() const {
  const auto since = clock_.now() - epoch_;
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool DevicePlayer::alive() const {
  const std::uint64_t now = now_ms();
  const std::uint64_t last = slot_->last_callback.load();
  return (now > last ? now - last : 0) <= kAliveMs;
}

Result<void, std::string> DevicePlayer::play(std::size_t recording, std::uint64_t from,
                                             std::uint64_t to) {
  stop();
  if (recording >= files_.size()) return core::fail(std::string("no such recording"));
  auto read = core::audio::read_f32(files_[recording], from, to);
  if (!read) return core::fail(read.error().message());
  auto ready = output_for(read->info.sample_rate, read->info.channels);
  if (!ready) return core::fail(ready.error());
  const auto [ratio, fill] = *ready;
  auto samples = device::convert(read->samples, read->info.channels, fill, ratio);
  const std::uint64_t frames = fill ? samples.size() / fill : 0;
  std::optional<Slot::Clip> old;
  {
    std::lock_guard lock(slot_->clip_mutex);
    slot_->frames_played.store(0);
    old = std::move(slot_->clip);
    slot_->clip = Slot::Clip{std::move(samples), 0};
  }
  playing_ = Playing{recording, from, ratio, frames, 0, fill, false};
  idle_since_.reset();
  return {};
}

void DevicePlayer::stop() {
  playing_.reset();
  std::optional<Slot::Clip> old;
  {
    std::lock_guard lock(slot_->clip_mutex);
    old = std::move(slot_->clip);
    slot_->clip.reset();
  }
  // `old` is freed here, outside the lock the callback tries.
}

std::uint64_t DevicePlayer::clip_frames_played() const {
  // Read in the order the callback writes in reverse: a clip frame counted means its start is
  // stored. A count of a later buffer than the delay measured may run ahead by a buffer, which
  // the caller's rule that the playhead never goes back absorbs.
  const std::uint64_t handed_of_clip = slot_->frames_played.load();
  if (handed_of_clip == 0) return 0;
  const std::uint64_t start = slot_->clip_start.load();
  const std::uint64_t handed = slot_->handed.load();
  const std::uint64_t queued = output_ ? output_->stream->delay().value_or(0) : 0;
  const std::uint64_t played = handed > queued ? handed - queued : 0;
  return std::min(played > start ? played - start : 0, handed_of_clip);
}

std::optional<Position> DevicePlayer::position() {
  if (!playing_ || !alive()) return std::nullopt;
  playing_->heard = std::max(playing_->heard, clip_frames_played());
  if (playing_->heard >= playing_->frames) return std::nullopt;
  const double played = static_cast<double>(playing_->heard) * playing_->ratio;
  const std::uint64_t offset = saturate(played);
  const std::uint64_t frame = playing_->start > std::numeric_limits<std::uint64_t>::max() - offset
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : playing_->start + offset;
  return Position{playing_->recording, frame};
}

std::optional<std::chrono::nanoseconds> DevicePlayer::idle() {
  if (position()) {
    idle_since_.reset();
    return kIdlePause;
  }
  if (reopen_stalled()) {
    idle_since_.reset();
    return kReopenedLook;
  }
  const auto now = clock_.now();
  if (!idle_since_) idle_since_ = now;
  if (!output_ || output_->paused) return std::nullopt;
  const auto passed = now - *idle_since_;
  if (passed < kIdlePause) return std::chrono::duration_cast<std::chrono::nanoseconds>(kIdlePause - passed);
  if (output_->stream->pause()) output_->paused = true;
  return std::nullopt;
}

// A stream that has taken nothing for over a second while the clip still waits to be heard: a
// sound server that was held up may never start a stream opened just as it went on, and would
// leave the clip unheard though the play was answered. The clip goes on once on a new stream,
// from the frame last heard; should that one stall too, the playhead stays gone until the next
// play. While the old stream is closed and the new one opened (a server still held up holds
// them up as well) the playhead shows nothing.
bool DevicePlayer::reopen_stalled() {
  if (!playing_ || playing_->reopened || !output_ || output_->paused || alive()) return false;
  playing_->reopened = true;
  playing_->heard = std::max(playing_->heard, clip_frames_played());
  if (playing_->heard >= playing_->frames) return false;
  const std::uint32_t rate = output_->source_rate;
  const std::uint16_t channels = output_->source_channels;
  output_.reset();  // no callback runs past this
  {
    std::lock_guard lock(slot_->clip_mutex);
    if (!slot_->clip) return false;
    const std::uint64_t heard = playing_->heard;
    slot_->clip->position = static_cast<std::size_t>(heard) * playing_->fill;
    slot_->frames_played.store(heard);
    // the clip's count goes on from the frame heard: the new stream's first frame is that one
    // (from the clip's start the callback stamps it itself)
    const std::uint64_t handed = slot_->handed.load();
    slot_->clip_start.store(handed > heard ? handed - heard : 0);
  }
  auto ready = output_for(rate, channels);
  if (!ready || ready->first != playing_->ratio || ready->second != playing_->fill) {
    // no output, or one that takes the clip in another form: it ends here
    stop();
    return false;
  }
  return true;
}

Result<std::pair<double, std::uint16_t>, std::string> DevicePlayer::output_for(
    std::uint32_t rate, std::uint16_t channels) {
  auto device = host_->default_output();
  if (!device) return core::fail(std::string("no audio output device"));
  const auto id = device_id(*device);

  if (output_) {
    const bool other_device = id && (!output_->device_id || *output_->device_id != *id);
    if (other_device || output_->broken->load() || (!output_->paused && !alive())) output_.reset();
  }
  if (output_) {
    bool reuse = rate == output_->source_rate && channels == output_->source_channels;
    if (!reuse) {
      auto choice = device::output_config(*device, rate, channels);
      if (!choice) return core::fail(choice.error());
      if (choice->config.channels == output_->config.channels &&
          choice->config.rate == output_->config.rate) {
        output_->source_rate = rate;
        output_->source_channels = channels;
        reuse = true;
      } else {
        output_.reset();
      }
    }
    if (reuse && output_->paused) {
      if (!output_->stream->play()) output_.reset();
    }
    if (output_) {
      output_->paused = false;
      slot_->last_callback.store(now_ms());
      return std::pair(static_cast<double>(rate) / output_->config.rate, output_->fill);
    }
  }
  return open(*device, id, rate, channels);
}

Result<std::pair<double, std::uint16_t>, std::string> DevicePlayer::open(
    Device& device, std::optional<std::string> id, std::uint32_t rate, std::uint16_t channels) {
  auto choice = device::output_config(device, rate, channels);
  if (!choice) return core::fail(choice.error());
  auto broken = std::make_shared<std::atomic<bool>>(false);
  const std::uint16_t device_channels = choice->config.channels;
  const std::uint16_t fill = choice->fill;
  const auto epoch = epoch_;
  core::base::Clock* clock = &clock_;
  auto data = [slot = slot_, device_channels, fill, epoch, clock](std::span<float> buffer) {
    const auto since = clock->now() - epoch;
    slot->last_callback.store(
        since.count() <= 0
            ? 0
            : static_cast<std::uint64_t>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    // Only this callback writes `handed`; it is stored after the clip's counts.
    const std::uint64_t before = slot->handed.load();
    const std::uint64_t frames =
        device_channels ? (buffer.size() + device_channels - 1) / device_channels : 0;
    std::unique_lock lock(slot->clip_mutex, std::try_to_lock);
    if (lock.owns_lock() && slot->clip && fill != 0 && device_channels != 0) {
      auto& clip = *slot->clip;
      const std::size_t len = clip.samples.size();
      if (clip.position == 0 && fill <= len) slot->clip_start.store(before);
      for (std::size_t at = 0; at < buffer.size(); at += device_channels) {
        if (clip.position + fill > len) break;
        const std::size_t room = std::min<std::size_t>(fill, buffer.size() - at);
        for (std::size_t c = 0; c < room; ++c) buffer[at + c] = clip.samples[clip.position + c];
        clip.position += fill;
      }
      slot->frames_played.store(clip.position / fill);
    }
    slot->handed.store(before + frames);
  };
  auto error = [broken](const StreamError& e) {
    if (e.kind == ErrorKind::DeviceNotAvailable || e.kind == ErrorKind::HostUnavailable ||
        e.kind == ErrorKind::StreamInvalidated)
      broken->store(true);
  };
  auto stream = device.build_output(choice->config, std::move(data), std::move(error));
  if (!stream) return core::fail(stream.error());
  if (auto started = (*stream)->play(); !started) return core::fail(started.error());
  slot_->last_callback.store(now_ms());
  auto out = std::make_unique<Output>();
  out->stream = std::move(*stream);
  out->config = choice->config;
  out->broken = std::move(broken);
  out->device_id = std::move(id);
  out->source_rate = rate;
  out->source_channels = channels;
  out->fill = fill;
  output_ = std::move(out);
  return std::pair(static_cast<double>(rate) / output_->config.rate, fill);
}

}  // namespace player::device_player
