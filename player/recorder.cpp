#include "player/recorder.h"

#include <algorithm>
#include <bit>
#include <tuple>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <fmt/format.h>

#include "player/wav_writer.h"

namespace player::recorder {

const char* const kServerAdvice =
    "This device goes through the sound server, which may resample and mix. For a bit-exact "
    "recording, choose the card's direct device (\"without any conversions\") in Settings; other "
    "programs can't use the card while recording.";

namespace {

std::string os_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

bool accepted(SampleFormat f) {
  return f == SampleFormat::I16 || f == SampleFormat::I32 || f == SampleFormat::F32;
}

bool starts_with_hw(const std::optional<std::string>& pcm) {
  return pcm && pcm->size() >= 3 && pcm->compare(0, 3, "hw:") == 0;
}

std::vector<std::uint32_t> covered(const std::vector<ConfigRange>& ranges) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t r : RATES) {
    for (const auto& c : ranges) {
      if (accepted(c.format) && c.min_rate <= r && r <= c.max_rate) {
        out.push_back(r);
        break;
      }
    }
  }
  return out;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::string key_of(const Device& device) {
  if (auto id = device_id(device)) return *id;
  return device.name();
}

std::vector<std::uint32_t> rates_of(Device& device) {
  auto ranges = device.input_configs();
  if (!ranges) return {};
  return covered(*ranges);
}

std::optional<std::uint32_t> pick_rate(std::span<const std::uint32_t> rates, std::uint32_t wanted) {
  if (std::find(rates.begin(), rates.end(), wanted) != rates.end()) return wanted;
  std::optional<std::uint32_t> below;
  for (auto r : rates)
    if (r < wanted && (!below || r > *below)) below = r;
  if (below) return below;
  std::optional<std::uint32_t> top;
  for (auto r : rates)
    if (!top || r > *top) top = r;
  return top;
}

std::string rate_text(std::uint32_t rate) {
  const double khz = rate / 1000.0;
  if (khz == std::floor(khz)) return fmt::format("{:.0f} kHz", khz);
  return fmt::format("{:.1f} kHz", khz);
}

std::vector<InputDevice> input_devices() { return input_devices(*default_host()); }

std::vector<InputDevice> input_devices(Host& host, std::chrono::milliseconds wait) {
  std::optional<std::string> default_key;
  if (auto d = host.default_input()) default_key = key_of(*d);
  auto devices = host.devices();
  if (!devices) return {};
  // Each device's rates are asked on a thread of its own: a device behind a hung sound server
  // answers only after its own time-out, and must not hold up the list.
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::optional<std::vector<std::uint32_t>>> rates;
    std::size_t left = 0;
  };
  auto answers = std::make_shared<Answers>();
  std::vector<std::shared_ptr<Device>> asked;
  for (const auto& d : *devices) {
    if (d && d->supports_input()) asked.push_back(d);
  }
  answers->rates.resize(asked.size());
  answers->left = asked.size();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    auto ask = [answers, device = asked[i], i] {
      std::vector<std::uint32_t> r;
      try {
        r = rates_of(*device);
      } catch (...) {
      }
      std::lock_guard lock(answers->mutex);
      answers->rates[i] = std::move(r);
      --answers->left;
      answers->cv.notify_all();
    };
    try {
      std::thread(ask).detach();
    } catch (const std::system_error&) {
      ask();
    }
  }
  std::vector<std::optional<std::vector<std::uint32_t>>> rates;
  {
    std::unique_lock lock(answers->mutex);
    answers->cv.wait_for(lock, wait, [&] { return answers->left == 0; });
    rates = answers->rates;
  }
  std::vector<InputDevice> out;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const auto& d = asked[i];
    InputDevice e;
    e.key = key_of(*d);
    e.name = d->name();
    if (auto pcm = d->pcm()) e.direct = starts_with_hw(pcm);
    e.default_ = default_key && *default_key == e.key;
    if (rates[i]) e.rates = *rates[i];
    if (e.rates.empty() || e.key == "alsa:null") continue;
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const InputDevice& a, const InputDevice& b) { return a.default_ && !b.default_; });
  return out;
}

// ---- Closes and syncs --------------------------------------------------------------------------

namespace {

// A stream thread that was let go and has not closed its device yet: the device as the open asked
// for it (a key, or none for the default) and, once it was chosen, its own key.
struct Closing {
  const void* id = nullptr;
  std::optional<std::string> asked;
  std::optional<std::string> device;
};

struct Closes {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Closing> running;
};

// Never destroyed: a thread still closing a hung device may end after the program's exit began.
Closes& closes() {
  static Closes* c = new Closes;
  return *c;
}

// Whether `e` may be a close of the device with key `device`, asked for as `asked`; an open let
// go before it chose its device may have chosen the default (`is_default`: `device` is it).
bool closes_device(const Closing& e, const std::optional<std::string>& asked, const std::string& device,
                   bool is_default) {
  if (e.device) return *e.device == device;
  return e.asked == asked || e.asked == device || (!e.asked && is_default);
}

// Whether an open let go before it chose its device was asked for the default.
bool default_close_unchosen() {
  auto& c = closes();
  std::lock_guard lock(c.mutex);
  return std::any_of(c.running.begin(), c.running.end(),
                     [](const Closing& e) { return !e.device && !e.asked; });
}

bool wait_for_device(const std::optional<std::string>& asked, const std::string& device, bool is_default,
                     std::chrono::steady_clock::time_point deadline) {
  auto& c = closes();
  std::unique_lock lock(c.mutex);
  return c.cv.wait_until(lock, deadline, [&] {
    return std::none_of(c.running.begin(), c.running.end(),
                        [&](const Closing& e) { return closes_device(e, asked, device, is_default); });
  });
}

// The device a stream thread let go has now chosen: its close is that device's.
void close_chose(const void* id, const std::string& device) {
  auto& c = closes();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.running)
    if (e.id == id) e.device = device;
  c.cv.notify_all();
}

// The takes whose file is still being forced to disk, and the syncs that failed, not told yet.
struct Syncs {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
  std::vector<std::pair<std::string, std::string>> failed;  // path, text
  std::vector<std::string> discarded;  // takes deleted while their sync may still run
};

// Never destroyed, like the closes: a writer may still sync while the program ends.
Syncs& syncs() {
  static Syncs* s = new Syncs;
  return *s;
}

void sync_begins() {
  auto& s = syncs();
  std::lock_guard lock(s.mutex);
  ++s.running;
}

void sync_ends(const std::string& path, const core::Result<void, std::string>& synced) {
  auto& s = syncs();
  std::lock_guard lock(s.mutex);
  --s.running;
  // A take discarded meanwhile is no one's loss.
  const auto gone = std::find(s.discarded.begin(), s.discarded.end(), path);
  if (gone != s.discarded.end()) {
    s.discarded.erase(gone);
  } else if (!synced) {
    s.failed.emplace_back(path, fmt::format("couldn't save the recording {} to disk: {}", path, synced.error()));
  }
  s.cv.notify_all();
}

// The take at `path` was deleted: its sync, running or failed, is not to be told.
void sync_discarded(const std::string& path) {
  auto& s = syncs();
  std::lock_guard lock(s.mutex);
  const auto before = s.failed.size();
  std::erase_if(s.failed, [&](const auto& f) { return f.first == path; });
  if (s.failed.size() == before && s.running > 0) s.discarded.push_back(path);
}

}  // namespace

bool wait_for_closes(std::chrono::steady_clock::time_point deadline) {
  auto& c = closes();
  std::unique_lock lock(c.mutex);
  return c.cv.wait_until(lock, deadline, [&] { return c.running.empty(); });
}

std::vector<std::string> take_sync_failures() {
  auto& s = syncs();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (auto& f : s.failed) out.push_back(std::move(f.second));
  s.failed.clear();
  return out;
}

bool wait_for_syncs(std::chrono::steady_clock::time_point deadline) {
  auto& s = syncs();
  std::unique_lock lock(s.mutex);
  return s.cv.wait_until(lock, deadline, [&] { return s.running == 0; });
}

Opened opened(const Device& device, const StreamConfig& config) {
  Opened o;
  o.name = device.name();
  if (!starts_with_hw(device.pcm())) o.advice = kServerAdvice;
  o.rate = config.rate;
  o.channels = std::min<std::uint16_t>(config.channels, 2);
  o.bits = config.format == SampleFormat::I16 ? 16 : 24;
  return o;
}

Result<std::unique_ptr<Stream>, std::string> start_stream(Device& device, const StreamConfig& config,
                                                          std::shared_ptr<Shared> shared) {
  const std::uint16_t kept = std::min<std::uint16_t>(config.channels, 2);
  shared->rate.store(config.rate);
  StreamConfig build_config = config;
  auto stream = device.build_input(build_config, build(shared, config.format, config.channels, kept),
                                   error_callback(shared));
  if (!stream) return core::fail(fmt::format("couldn't open {}: {}", device.name(), stream.error()));
  if (auto started = (*stream)->play(); !started)
    return core::fail(fmt::format("couldn't start {}: {}", device.name(), started.error()));
  return std::move(*stream);
}

Result<Running, std::string> open_stream(
    Host& host, const std::optional<std::string>& key, std::uint32_t rate, std::uint16_t bits,
    std::shared_ptr<Shared> shared, std::optional<std::chrono::steady_clock::time_point> closes_deadline) {
  std::shared_ptr<Device> device;
  if (key) {
    auto devices = host.devices();
    if (!devices) return core::fail(devices.error());
    for (const auto& d : *devices) {
      if (d && d->supports_input() && (key_of(*d) == *key || d->name() == *key)) {
        device = d;
        break;
      }
    }
    if (!device)
      return core::fail(fmt::format(
          "the input device '{}' isn't connected: plug it in, or pick another in Settings", *key));
  } else {
    device = host.default_input();
    if (!device) return core::fail(std::string("no input device found: plug one in, or pick one in Settings"));
  }
  const std::string name = device->name();
  // A device let go a moment ago may still be closing (a hung sound server, a USB interface
  // stuck in its driver holds its close): it is free again only after that.
  if (closes_deadline) {
    bool is_default = !key;
    if (key && default_close_unchosen()) {
      const auto d = host.default_input();
      is_default = d && key_of(*d) == key_of(*device);
    }
    if (!wait_for_device(key, key_of(*device), is_default, *closes_deadline))
      return core::fail(std::string(kNoAnswerText));
  }

  auto ranges = device->input_configs();
  if (!ranges) return core::fail(fmt::format("{} can't record: {}", name, ranges.error()));
  std::vector<ConfigRange> kept;
  for (const auto& r : *ranges)
    if (accepted(r.format)) kept.push_back(r);
  if (kept.empty())
    return core::fail(fmt::format(
        "{} offers only sample formats Platterhand can't take: pick another input in Settings", name));

  const auto rates = covered(kept);
  const auto chosen_rate = pick_rate(rates, rate);
  if (!chosen_rate)
    return core::fail(
        fmt::format("{} can't record at any rate Platterhand uses (44.1 to 192 kHz)", name));

  auto rank = [bits](SampleFormat f) {
    switch (f) {
      case SampleFormat::I16: return bits == 16 ? 0 : 3;
      case SampleFormat::I32: return 1;
      default: return 2;
    }
  };
  const ConfigRange* best = nullptr;
  for (const auto& r : kept) {
    if (r.min_rate > *chosen_rate || *chosen_rate > r.max_rate) continue;
    if (!best) {
      best = &r;
      continue;
    }
    auto key_of_range = [&](const ConfigRange& c) {
      return std::tuple(c.channels != 2, c.channels, rank(c.format));
    };
    if (key_of_range(r) < key_of_range(*best)) best = &r;
  }
  StreamConfig config{best->channels, *chosen_rate, best->format, best->buffer};

  auto first = start_stream(*device, config, shared);
  if (first) return Running{std::move(*first), opened(*device, config), device};

  // The device's own default is worth a second try only when the analysis can take its rate:
  // a take at 8 or 384 kHz would be refused after the whole album was recorded.
  auto fallback = device->default_input_config();
  if (fallback && !(*fallback == config) && accepted(fallback->format) &&
      fallback->rate >= RATES.front() && fallback->rate <= RATES.back()) {
    if (auto second = start_stream(*device, *fallback, shared))
      return Running{std::move(*second), opened(*device, *fallback), device};
  }
  return core::fail(first.error());
}

// ---- Stream thread ---------------------------------------------------------------------------

struct StreamThread::Stop {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;  // the owner let the stream go
  bool ended = false;    // the thread is done, device closed
  bool counted = false;  // counted among the closes still running
  std::optional<std::string> asked;   // the device as the open asked for it
  std::optional<std::string> device;  // the key of the device opened
};

Result<std::unique_ptr<StreamThread>, std::string> StreamThread::start(
    std::shared_ptr<Host> host, std::optional<std::string> key, std::uint32_t rate,
    std::uint16_t bits, std::shared_ptr<Shared> shared, std::function<void(Report)> report,
    std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<StreamThread> t(new StreamThread());
  t->stop_ = std::make_shared<Stop>();
  t->stop_->asked = key;
  try {
    t->thread_ = std::thread([host = std::move(host), key = std::move(key), rate, bits,
                              shared = std::move(shared), report = std::move(report),
                              stop = t->stop_, deadline]() mutable {
      name_thread("platterhand-inp");
      auto end = [&] {
        std::lock_guard lock(stop->mutex);
        stop->ended = true;
        if (stop->counted) {
          auto& c = closes();
          std::lock_guard count(c.mutex);
          std::erase_if(c.running, [&](const Closing& e) { return e.id == stop.get(); });
          c.cv.notify_all();
        }
        stop->cv.notify_all();
      };
      Result<Running, std::string> running = core::fail(std::string("the input device stopped unexpectedly"));
      try {
        running = open_stream(*host, key, rate, bits, shared, deadline);
      } catch (...) {
      }
      if (!running) {
        report(core::fail(running.error()));
        end();
        return;
      }
      {
        std::lock_guard lock(stop->mutex);
        stop->device = key_of(*running->device);
        // let go while it was opening: the close waited for is now known to be this device's
        if (stop->counted) close_chose(stop.get(), *stop->device);
      }
      report(running->opened);
      {
        // A device that stops delivering is found by the reader's own looks (`check_stall`):
        // a watch from here could not tell a stalled device from a reader that was held up.
        std::unique_lock lock(stop->mutex);
        stop->cv.wait(lock, [&] { return stop->stopped; });
      }
      running->stream.reset();
      end();
    });
  } catch (const std::system_error& e) {
    return core::fail(os_error(e.code().value()));
  }
  return t;
}

bool StreamThread::release(std::chrono::milliseconds wait) {
  if (!thread_.joinable()) return true;
  std::unique_lock lock(stop_->mutex);
  stop_->stopped = true;
  if (!stop_->ended && !stop_->counted) {
    stop_->counted = true;
    auto& c = closes();
    std::lock_guard count(c.mutex);
    c.running.push_back(Closing{stop_.get(), stop_->asked, stop_->device});
  }
  stop_->cv.notify_all();
  const bool ended = stop_->cv.wait_for(lock, wait, [&] { return stop_->ended; });
  lock.unlock();
  if (ended) thread_.join();
  else thread_.detach();
  return ended;
}

StreamThread::~StreamThread() { release(std::chrono::milliseconds(0)); }

// ---- Recorder ---------------------------------------------------------------------------------

std::uint64_t frame_limit(std::uint16_t channels, std::uint16_t bits) {
  const std::uint64_t frame_bytes = static_cast<std::uint64_t>(channels) * bits / 8;
  if (frame_bytes == 0) return 0;
  return 4293918675ull / frame_bytes;
}

namespace {

// Triangular dither: xorshift64*, reseeded at every start so takes are reproducible.
struct Dither {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  float draw() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t out = state * 0x2545F4914F6CDD1Dull;
    return static_cast<float>(out >> 40) * (1.0f / 16777216.0f);
  }
};

}  // namespace

std::optional<std::string> write_loop(Channels& channels, WavWriter& writer, const WriterSetup& s,
                                      Shared& shared) {
  const std::size_t ch = s.channels;
  const float scale = std::ldexp(1.0f, s.bits - 1);
  const float lowest = -scale;
  const float highest = scale - 1.0f;
  // Buffers for the audio thread to fill before any block has come back, so that a late writer
  // never makes it allocate: a reader held up for as long as the capture buffer lasts (about
  // 4 s) hands over 200 periods of 20 ms at once, while the writer may have been held up too.
  // Each holds 25 ms; a buffer that must grow for a longer period keeps its size when it comes
  // back, so that happens only on the first rounds.
  for (int i = 0; i < 256; ++i) {
    Block spare;
    spare.reserve(static_cast<std::size_t>(s.rate / 40 + 1) * ch);
    if (channels.recycle.try_push(std::move(spare))) break;
  }
  Dither dither;
  auto last_flush = std::chrono::steady_clock::now();
  std::optional<std::string> error;

  auto failed = [&](const std::string& text) {
    error = "couldn't write the recording: " + text;
    // What reached the disk is all the take will hold: end the file there now, so that what the
    // take reports beside its failure (its length) is what the file holds.
    (void)writer.finish();
    shared.frames.store(writer.frames_kept());
    shared.fail(*error);
  };

  while (auto block = channels.blocks.pop_wait()) {
    if (!error && !shared.full.load()) {
      const std::uint64_t written = shared.frames.load();
      const std::size_t n = block->size();
      const std::uint64_t room = (s.frame_limit - std::min(written, s.frame_limit)) * ch;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
      bool ok = true;
      for (std::size_t j = 0; j < take; ++j) {
        const float x = (*block)[j];
        if (std::fabs(x) >= kClipThreshold) {
          if (shared.clipped_samples.fetch_add(1) == 0) shared.first_clip.store(written + j / ch);
        }
        float v = x * scale;
        if (s.dither) {
          const float d1 = dither.draw();
          const float d2 = dither.draw();
          v += d1 - d2;
        }
        v = std::round(v);
        v = v < lowest ? lowest : (v > highest ? highest : v);
        const std::int32_t sample = std::isnan(v) ? 0 : static_cast<std::int32_t>(v);
        if (auto r = writer.write_sample(sample); !r) {
          failed(r.error());
          ok = false;
          break;
        }
      }
      if (ok) {
        {
          std::lock_guard lock(shared.envelope_mutex);
          if (shared.envelope) shared.envelope->push(std::span<const float>(block->data(), take));
        }
        const std::uint64_t now_written = written + take / ch;
        shared.frames.store(now_written);
        if (now_written >= s.frame_limit) shared.full.store(true);
        const auto now = std::chrono::steady_clock::now();
        if (now - last_flush >= std::chrono::seconds(1)) {
          last_flush = now;
          if (auto r = writer.flush(); !r) failed(r.error());
        }
      }
    }
    channels.recycle.try_push(std::move(*block));
  }
  std::optional<std::string> finish_error;
  if (writer.open()) {
    if (auto r = writer.complete(); !r) finish_error = "couldn't finish the recording: " + r.error();
  }
  if (error) return error;
  return finish_error;
}

Result<std::unique_ptr<Recorder>, std::string> Recorder::open(std::optional<std::string> key,
                                                              std::uint32_t rate, std::uint16_t bits) {
  return open(default_host(), std::move(key), rate, bits);
}

Result<std::unique_ptr<Recorder>, std::string> Recorder::open(std::shared_ptr<Host> host,
                                                              std::optional<std::string> key,
                                                              std::uint32_t rate, std::uint16_t bits) {
  // One deadline for all of it: the device let go a moment ago may still be closing (a hung
  // sound server holds its close), and opening it waits for that so it is free again; a close
  // that outlasts the open's time is a device that doesn't answer.
  const auto deadline = std::chrono::steady_clock::now() + kOpenWait;
  auto shared = std::make_shared<Shared>();
  // No recording has clipped yet, so progress must not report a first clip at frame 0.
  shared->first_clip.store(kNoClip);

  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<StreamThread::Report> report;
  };
  auto box = std::make_shared<Box>();
  auto thread = StreamThread::start(std::move(host), key, rate, bits, shared,
                                    [box](StreamThread::Report r) {
                                      {
                                        std::lock_guard lock(box->mutex);
                                        box->report = std::move(r);
                                      }
                                      box->cv.notify_all();
                                    },
                                    deadline);
  if (!thread) return core::fail(thread.error());
  StreamThread::Report report = core::fail(std::string());
  {
    std::unique_lock lock(box->mutex);
    if (!box->cv.wait_until(lock, deadline, [&] { return box->report.has_value(); })) {
      lock.unlock();
      // A hung device (or sound server): the thread closes whatever it opens, in the background.
      (*thread)->release(std::chrono::milliseconds(0));
      return core::fail(std::string(kNoAnswerText));
    }
    report = std::move(*box->report);
  }
  if (!report) return core::fail(report.error());

  std::unique_ptr<Recorder> rec(new Recorder());
  rec->stream_ = std::move(*thread);
  rec->name_ = report->name;
  rec->advice_ = report->advice;
  if (report->rate != rate)
    rec->note_ = fmt::format("{} can't record at {}; recording at {}", report->name, rate_text(rate),
                             rate_text(report->rate));
  rec->rate_ = report->rate;
  rec->channels_ = report->channels;
  rec->bits_ = bits;
  rec->dither_ = bits < report->bits;
  rec->shared_ = std::move(shared);
  return rec;
}

Recorder::~Recorder() {
  if (writing_) (void)stop();
  if (stream_) stream_->release(std::chrono::milliseconds(0));
}

Result<void, std::string> Recorder::start(const std::string& path) {
  if (writing_) return core::fail(std::string("already recording"));
  if (auto f = shared_->failure_text()) return core::fail(*f);

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail(fmt::format("can't create {}: {}", path, os_error(errno)));
  auto writer = WavWriter::start(fd, rate_, channels_, bits_);
  if (!writer) return core::fail(fmt::format("can't write {}: {}", path, writer.error()));

  {
    std::lock_guard lock(shared_->envelope_mutex);
    shared_->envelope.emplace(rate_, channels_);
  }
  shared_->frames.store(0);
  shared_->dropped_frames.store(0);
  shared_->clipped_samples.store(0);
  shared_->xruns.store(0);
  shared_->queued_frames.store(0);
  shared_->lost_frames.store(0);
  shared_->gap_count.store(0);
  shared_->first_clip.store(kNoClip);
  shared_->rerouted.store(false);
  shared_->full.store(false);
  shared_->clip_flags[0].store(false);
  shared_->clip_flags[1].store(false);
  {
    std::lock_guard lock(clip_mutex_);
    clip_stamps_ = {};
  }

  auto channels = std::make_shared<Channels>();
  WriterSetup setup{rate_, bits_, channels_, dither_,
                    frame_limit_override_.value_or(frame_limit(channels_, bits_))};
  auto end = std::make_shared<WriterEnd>();
  std::thread thread;
  sync_begins();
  try {
    thread = std::thread([channels, writer = std::move(*writer), setup, shared = shared_, end,
                          path]() mutable {
      name_thread("platterhand-rec");
      std::optional<std::string> result;
      bool panicked = false;
      try {
        result = write_loop(*channels, writer, setup, *shared);
      } catch (...) {
        panicked = true;
      }
      {
        std::lock_guard lock(end->mutex);
        end->result = std::move(result);
        end->panicked = panicked;
        end->answered = true;
      }
      end->cv.notify_all();
      // The file is whole for any reader now; the stop that waited for it has its answer.
      const auto synced = writer.sync_close();
      sync_ends(path, synced);
    });
  } catch (const std::system_error& e) {
    sync_ends(path, {});
    return core::fail(os_error(e.code().value()));
  }
  {
    std::lock_guard lock(shared_->sink_mutex);
    shared_->sink = std::make_unique<Sink>(channels);
  }
  // The stall clock starts with the reader's first empty look of the take; a stream that has
  // not delivered yet since it opened has longer for its first frame.
  shared_->grace_until.store(shared_->now() + kFirstFrameGraceMs);
  shared_->stall_since.store(0);
  shared_->watching.store(true);
  writing_ = Writing{path, std::move(thread), end};
  recording_.store(true);
  return {};
}

Result<Stopped, std::string> Recorder::stop() {
  if (!writing_) return core::fail(std::string("not recording"));
  Writing w = std::move(*writing_);
  writing_.reset();
  recording_.store(false);
  shared_->watching.store(false);
  std::unique_ptr<Sink> sink;
  {
    std::lock_guard lock(shared_->sink_mutex);
    sink = std::move(shared_->sink);
  }
  sink.reset();
  {
    std::unique_lock lock(w.end->mutex);
    w.end->cv.wait(lock, [&] { return w.end->answered; });
  }
  // The writer forces the file to disk and ends by itself: on a slow disk that takes seconds,
  // which neither the stop nor the window waits for.
  w.thread.detach();
  if (w.end->panicked) return core::fail(std::string("the recorder stopped unexpectedly"));
  const RecorderProgress p = progress();
  if (w.end->result) return core::fail(*w.end->result);
  Stopped stopped;
  stopped.path = w.path;
  stopped.frames = p.frames;
  stopped.dropped_frames = p.dropped_frames;
  stopped.xruns = p.xruns;
  stopped.lost_frames = p.lost_frames;
  stopped.gaps = p.gaps;
  stopped.stretches = p.stretches;
  stopped.clipped_samples = p.clipped_samples;
  stopped.first_clip = p.first_clip;
  stopped.failure = p.failure;
  stopped.rerouted = p.rerouted;
  stopped.full = p.full;
  return stopped;
}

Result<void, std::string> Recorder::discard() {
  if (!writing_) return {};
  const std::string path = writing_->path;
  (void)stop();
  sync_discarded(path);
  if (::unlink(path.c_str()) != 0)
    return core::fail(fmt::format("couldn't delete {}: {}", path, os_error(errno)));
  return {};
}

RecorderProgress Recorder::progress() const {
  RecorderProgress p;
  // The failure first: a writer that fails sets the frames the file holds before its failure, so
  // a snapshot with a failure has those frames.
  p.failure = shared_->failure_text();
  p.frames = shared_->frames.load();
  p.bytes = p.frames * channels_ * (bits_ / 8) + 44;
  p.dropped_frames = shared_->dropped_frames.load();
  p.xruns = shared_->xruns.load();
  p.lost_frames = shared_->lost_frames.load();
  p.gaps = shared_->gap_list();
  p.stretches = std::max<std::uint64_t>(shared_->gap_count.load(), p.gaps.size());
  p.silence_ms = static_cast<std::uint64_t>(shared_->silence_ms());
  p.clipped_samples = shared_->clipped_samples.load();
  const std::uint64_t first = shared_->first_clip.load();
  if (first != kNoClip) p.first_clip = first;
  p.recording = recording_.load();
  p.rerouted = shared_->rerouted.load();
  p.full = shared_->full.load();
  return p;
}

RecorderMeter Recorder::meter() { return meter_at(std::chrono::steady_clock::now()); }

RecorderMeter Recorder::meter_at(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(clip_mutex_);
  const bool recording = recording_.load();
  RecorderMeter m;
  const std::size_t n = std::min<std::size_t>(channels_, 2);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = shared_->peaks[i].exchange(0);
    m.peak_db.push_back(peak_db(std::bit_cast<float>(bits)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (shared_->clip_flags[i].exchange(false)) clip_stamps_[i] = now;
    bool lit = false;
    if (clip_stamps_[i]) {
      const auto passed = now > *clip_stamps_[i] ? now - *clip_stamps_[i]
                                                 : std::chrono::steady_clock::duration::zero();
      lit = recording || passed < std::chrono::seconds(5);
    }
    m.clipped.push_back(lit);
  }
  return m;
}

std::optional<core::audio::Envelope> Recorder::envelope() const {
  std::lock_guard lock(shared_->envelope_mutex);
  if (!shared_->envelope) return std::nullopt;
  return shared_->envelope->envelope();
}

}  // namespace player::recorder
