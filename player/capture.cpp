#include "player/capture.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>

namespace player::recorder {

bool Shared::fail(std::string text) {
  std::lock_guard lock(failure_mutex);
  failed.store(true);
  if (failure) return false;
  failure = std::move(text);
  return true;
}

std::optional<std::string> Shared::failure_text() {
  std::lock_guard lock(failure_mutex);
  return failure;
}

std::vector<Gap> Shared::gap_list() const {
  const std::uint32_t n = std::min<std::uint32_t>(gap_count.load(std::memory_order_acquire), kMaxGaps);
  std::vector<Gap> out;
  out.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i)
    out.push_back(Gap{gap_at[i].load(std::memory_order_relaxed), gap_frames[i].load(std::memory_order_relaxed),
                      gap_late[i].load(std::memory_order_relaxed)});
  return out;
}

void Shared::lose(std::uint64_t at, std::uint64_t frames, bool late) {
  if (frames == 0 || !watching.load() || failed.load()) return;
  lost_frames.fetch_add(frames);
  const std::uint32_t n = gap_count.load(std::memory_order_relaxed);
  if (n < kMaxGaps) {
    gap_at[n].store(at, std::memory_order_relaxed);
    gap_frames[n].store(frames, std::memory_order_relaxed);
    gap_late[n].store(late, std::memory_order_relaxed);
  }
  gap_count.store(n + 1, std::memory_order_release);
}

std::int64_t Shared::silence_ms() const {
  if (!watching.load() || failed.load()) return 0;
  const std::int64_t since = stall_since.load();
  if (since == 0) return 0;
  return std::max<std::int64_t>(0, last_look.load() - since);
}

namespace {

// Follows one delivery of `frames` frames at `now` (see `Pace`). `late` says the reader had
// been away before this block.
void keep_pace(Shared& shared, std::uint64_t frames, std::int64_t now, bool late) {
  Pace& p = shared.pace;
  const double rate = shared.rate.load(std::memory_order_relaxed);
  if (rate <= 0) return;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  if (!p.started) {
    p = Pace{};
    p.started = true;
    p.origin_ms = now;
    p.floor_now = p.floor_before = kNone;
    p.floor_since_ms = now;
  } else if (now - p.last_block_ms > kLateLookMs) {
    // a hole: what comes next is held against the time that passed
    if (!p.checking) {
      p.checking = true;
      p.lag_before = std::min(p.floor_now, p.floor_before);
      p.lowest = p.marked = kNone;
      p.late = false;
    }
    p.late = p.late || late;
    p.hole_end_ms = now;
  }
  p.counted += static_cast<double>(frames);
  p.last_block_ms = now;
  const double offset = static_cast<double>(now - p.origin_ms) * rate / 1000.0 - p.counted;
  if (p.checking) {
    if (offset < p.lowest) {
      p.lowest = offset;
      // delivery caught up here; the frames that never came sit behind this block
      if (offset < p.marked - rate * 0.02) {
        p.marked = offset;
        p.caught_up_at = shared.queued_frames.load(std::memory_order_relaxed);
        p.improved_ms = now;
      }
    }
    if (now - p.hole_end_ms < kSettleMs || now - p.improved_ms < kSettleMs) return;
    p.checking = false;
    const double short_by = p.lowest - p.lag_before;
    if (std::isfinite(short_by) && short_by >= rate * kShortfallMs / 1000.0)
      shared.lose(p.caught_up_at, static_cast<std::uint64_t>(std::llround(short_by)), p.late);
    p.floor_now = p.floor_before = kNone;
    p.floor_since_ms = now;
  }
  if (now - p.floor_since_ms >= 1000) {
    p.floor_before = p.floor_now;
    p.floor_now = kNone;
    p.floor_since_ms = now;
  }
  p.floor_now = std::min(p.floor_now, offset);
}

// Hands the kept channels of the whole frames to the running take's writer.
void pass_on(Shared& shared, std::span<const float> samples, std::size_t frames,
             std::uint16_t channels, std::uint16_t kept) {
  if (shared.failed.load(std::memory_order_relaxed)) return;
  std::unique_lock lock(shared.sink_mutex, std::try_to_lock);
  if (!lock.owns_lock() || !shared.sink) return;
  Channels& ch = shared.sink->channels();
  Block buffer = ch.recycle.try_pop().value_or(Block{});
  buffer.clear();
  buffer.reserve(frames * kept);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    for (std::uint16_t c = 0; c < kept; ++c) buffer.push_back(frame[c]);
  }
  if (auto refused = ch.blocks.try_push(std::move(buffer))) {
    if (!ch.blocks.closed()) shared.dropped_frames.fetch_add(frames, std::memory_order_relaxed);
  } else {
    shared.queued_frames.fetch_add(frames, std::memory_order_relaxed);
  }
}

}  // namespace

void take(Shared& shared, std::span<const float> samples, std::uint16_t channels,
          std::uint16_t kept) {
  if (samples.empty()) {
    check_stall(shared, shared.now());
    return;
  }
  if (channels == 0) return;
  kept = std::min<std::uint16_t>(std::min<std::uint16_t>(kept, channels), 2);
  const std::size_t frames = samples.size() / channels;
  std::int64_t now = 0;
  bool late = false;
  if (frames > 0) {
    now = shared.now();
    late = now - shared.last_look.exchange(now, std::memory_order_relaxed) > kLateLookMs;
    shared.stall_since.store(0, std::memory_order_relaxed);
    shared.overran.store(false, std::memory_order_relaxed);
    shared.delivered.store(true, std::memory_order_relaxed);
  }

  float block_peak[2] = {0.0f, 0.0f};
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    for (std::uint16_t c = 0; c < kept; ++c) {
      // fmax skips NaN, so a NaN sample never raises a peak
      block_peak[c] = std::fmax(block_peak[c], std::fabs(frame[c]));
    }
  }
  for (std::uint16_t c = 0; c < kept; ++c) {
    if (block_peak[c] >= kClipThreshold) shared.clip_flags[c].store(true, std::memory_order_relaxed);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(block_peak[c]);
    std::uint32_t seen = shared.peaks[c].load(std::memory_order_relaxed);
    while (bits > seen &&
           !shared.peaks[c].compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
    }
  }

  pass_on(shared, samples, frames, channels, kept);
  if (frames > 0) keep_pace(shared, frames, now, late);
}

namespace {

template <class T>
InputCallback make(std::shared_ptr<Shared> shared, std::uint16_t channels, std::uint16_t kept) {
  return [shared = std::move(shared), channels, kept,
          scratch = std::vector<float>()](const InputBlock& block) mutable {
    const auto* span = std::get_if<std::span<const T>>(&block);
    if (!span) return;
    scratch.clear();
    scratch.resize(span->size());
    for (std::size_t i = 0; i < span->size(); ++i) {
      if constexpr (std::is_same_v<T, std::int16_t>) {
        scratch[i] = static_cast<float>((*span)[i]) * (1.0f / 32768.0f);
      } else if constexpr (std::is_same_v<T, std::int32_t>) {
        scratch[i] = static_cast<float>((*span)[i]) * (1.0f / 2147483648.0f);
      } else {
        scratch[i] = (*span)[i];
      }
    }
    take(*shared, scratch, channels, kept);
  };
}

}  // namespace

InputCallback build(std::shared_ptr<Shared> shared, SampleFormat format, std::uint16_t channels,
                    std::uint16_t kept) {
  switch (format) {
    case SampleFormat::I16: return make<std::int16_t>(std::move(shared), channels, kept);
    case SampleFormat::I32: return make<std::int32_t>(std::move(shared), channels, kept);
    case SampleFormat::F32: return make<float>(std::move(shared), channels, kept);
    case SampleFormat::Other: break;
  }
  return [](const InputBlock&) {};
}

ErrorCallback error_callback(std::shared_ptr<Shared> shared) {
  return [shared = std::move(shared)](const StreamError& error) {
    switch (error.kind) {
      case ErrorKind::DeviceBusy:
      case ErrorKind::RealtimeDenied: return;
      case ErrorKind::Rerouted: shared->rerouted.store(true); return;
      case ErrorKind::Xrun: {
        shared->xruns.fetch_add(1);
        const std::int64_t now = shared->now();
        if (shared->overran.exchange(true)) {
          check_stall(*shared, now);
        } else {
          // the device filled the buffer, so it moves (the reader was late)
          shared->last_look.store(now);
          shared->stall_since.store(0);
        }
        // told lost here, so not again by the pace
        if (shared->pace.started) shared->pace.counted += static_cast<double>(error.lost_frames);
        shared->lose(shared->queued_frames.load(), error.lost_frames, error.reader_late);
        return;
      }
      default: shared->fail("the input device stopped: " + error.text); return;
    }
  };
}

std::int64_t Shared::now() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.load(std::memory_order_relaxed)->now().time_since_epoch())
      .count();
}

bool check_stall(Shared& shared, std::int64_t now_ms) {
  const std::int64_t previous = shared.last_look.exchange(now_ms);
  if (!shared.watching.load()) return false;
  if (!shared.delivered.load() && now_ms < shared.grace_until.load()) return false;
  const std::int64_t since = shared.stall_since.load();
  if (since == 0) {
    // the first look that found nothing
    shared.stall_since.store(now_ms);
    return false;
  }
  if (now_ms - previous > kLateLookMs) {
    // The reader was held up: the device had no chance meanwhile to show that it moves, so the
    // time away is no silence heard. What was heard before stays counted, so a device that is
    // silent on a loaded machine, whose reader often wakes late, still ends the take.
    shared.stall_since.store(since + (now_ms - previous));
    return false;
  }
  if (now_ms - since <= kSilenceLimitMs) return false;
  // the flag, not the text: a device that stays still is looked at again and again, and the
  // audio thread must neither wait for the text's lock nor copy it
  if (shared.failed.load(std::memory_order_relaxed)) return false;
  return shared.fail(kStalledText);
}

float peak_db(float peak) {
  if (!(peak > 0.0f)) return -120.0f;
  const float db = 20.0f * std::log10(peak);
  return db >= -120.0f ? db : -120.0f;
}

}  // namespace player::recorder
