#include "player/alsa/alsa.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace player::alsa {

namespace {

// The null and pulse PCMs report rates up to 4 GHz and 10^9 channels; nothing real goes beyond
// these, and sizing buffers from the raw figures would exhaust memory.
constexpr unsigned kMaxRate = 384000;
constexpr unsigned kMaxChannels = 32;
// The standard rates a recording may run at, which the device list asks a device for one by one.
constexpr unsigned kRecordRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

void no_messages(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&no_messages); });
}

std::string text_of(int err) { return snd_strerror(err); }

ErrorKind kind_of(int err) {
  switch (-err) {
    case EPIPE: return ErrorKind::Xrun;
    case EBUSY: return ErrorKind::DeviceBusy;
    case ENODEV:
    case EIO:
    case ENXIO:
    case EBADFD: return ErrorKind::DeviceNotAvailable;
    case EPERM:
    case EACCES: return ErrorKind::PermissionDenied;
    case ENOMEM: return ErrorKind::ResourceExhausted;
    default: return ErrorKind::Backend;
  }
}

struct PcmCloser {
  void operator()(snd_pcm_t* p) const { snd_pcm_close(p); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwFree {
  void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwFree>;

// Opens without waiting: a blocking open of a busy device would wait forever.
Result<Pcm, std::string> open_pcm(const std::string& name, snd_pcm_stream_t dir) {
  silence_alsa();
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), dir, SND_PCM_NONBLOCK);
  if (err < 0) return core::fail(text_of(err));
  return Pcm(pcm);
}

Result<HwParams, std::string> any_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int err = snd_pcm_hw_params_malloc(&raw); err < 0) return core::fail(text_of(err));
  HwParams hw(raw);
  if (int err = snd_pcm_hw_params_any(pcm, hw.get()); err < 0) return core::fail(text_of(err));
  return hw;
}

// The ALSA format a player format is captured in: 32-bit first, then 24-bit-only hardware,
// which the stream widens to 32 bits.
std::vector<snd_pcm_format_t> alsa_formats(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return {SND_PCM_FORMAT_S16_LE};
    case SampleFormat::I32: return {SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE};
    case SampleFormat::F32: return {SND_PCM_FORMAT_FLOAT_LE};
    case SampleFormat::Other: break;
  }
  return {};
}

Result<std::vector<ConfigRange>, std::string> probe(const std::string& name, snd_pcm_stream_t dir) {
  auto pcm = open_pcm(name, dir);
  if (!pcm) return core::fail(pcm.error());
  auto hw = any_params(pcm->get());
  if (!hw) return core::fail(hw.error());
  unsigned cmin = 0, cmax = 0, rmin = 0, rmax = 0;
  int sub = 0;
  snd_pcm_hw_params_get_channels_min(hw->get(), &cmin);
  snd_pcm_hw_params_get_channels_max(hw->get(), &cmax);
  snd_pcm_hw_params_get_rate_min(hw->get(), &rmin, &sub);
  snd_pcm_hw_params_get_rate_max(hw->get(), &rmax, &sub);
  cmax = std::min(cmax, kMaxChannels);
  rmax = std::min(rmax, kMaxRate);
  rmin = std::min(rmin, kMaxRate);
  std::optional<BufferBounds> buffer;
  snd_pcm_uframes_t bmin = 0, bmax = 0;
  if (snd_pcm_hw_params_get_buffer_size_min(hw->get(), &bmin) == 0 &&
      snd_pcm_hw_params_get_buffer_size_max(hw->get(), &bmax) == 0)
    buffer = BufferBounds{static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(bmin, UINT32_MAX)),
                          static_cast<std::uint32_t>(std::min<snd_pcm_uframes_t>(bmax, UINT32_MAX))};

  std::vector<SampleFormat> formats;
  for (auto f : {SampleFormat::I16, SampleFormat::I32, SampleFormat::F32}) {
    for (auto af : alsa_formats(f)) {
      if (snd_pcm_hw_params_test_format(pcm->get(), hw->get(), af) == 0) {
        formats.push_back(f);
        break;
      }
    }
  }
  // Cards take a fixed list of rates and report only its ends: ask for each rate Platterhand
  // records at, so a card of 44.1, 48, 96 and 192 kHz is not offered 88.2 or 176.4. A device that
  // takes every one of them (a continuous range) keeps its range.
  std::vector<std::pair<unsigned, unsigned>> rate_ranges;
  bool every_rate = true;
  for (unsigned r : kRecordRates) {
    if (r < rmin || r > rmax) continue;
    if (snd_pcm_hw_params_test_rate(pcm->get(), hw->get(), r, 0) == 0) rate_ranges.emplace_back(r, r);
    else every_rate = false;
  }
  if (every_rate) rate_ranges = {{rmin, rmax}};
  std::vector<ConfigRange> out;
  for (unsigned c = std::max(cmin, 1u); c <= cmax; ++c) {
    if (snd_pcm_hw_params_test_channels(pcm->get(), hw->get(), c) != 0) continue;
    for (auto f : formats)
      for (const auto& [lo, hi] : rate_ranges)
        out.push_back(ConfigRange{static_cast<std::uint16_t>(c), lo, hi, f, buffer});
  }
  return out;
}

// A recording cares for no latency, only for never losing a frame while the machine is busy: the
// capture buffer is as large as the device allows up to about 4 s (at least 500 ms wherever the
// device can), so a reader held up for a second or two on a loaded machine still finds every
// frame, in periods of 20 to 50 ms so the meters still move smoothly.
int capture_buffer(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, unsigned rate,
                   snd_pcm_uframes_t& period, snd_pcm_uframes_t& buffer) {
  snd_pcm_hw_params_t* trial = nullptr;
  snd_pcm_hw_params_alloca(&trial);
  // Periods of 20 to 50 ms, when the device has such periods.
  snd_pcm_hw_params_copy(trial, hw);
  snd_pcm_uframes_t pmin = std::max<snd_pcm_uframes_t>(rate / 50, 32);
  snd_pcm_uframes_t pmax = std::max<snd_pcm_uframes_t>(rate / 20, pmin);
  int dmin = 0, dmax = 0;
  if (snd_pcm_hw_params_set_period_size_minmax(pcm, trial, &pmin, &dmin, &pmax, &dmax) == 0)
    snd_pcm_hw_params_copy(hw, trial);
  // The largest buffer up to 4 s.
  snd_pcm_uframes_t most = 0;
  if (snd_pcm_hw_params_get_buffer_size_max(hw, &most) < 0) most = rate / 2;
  buffer = std::min<snd_pcm_uframes_t>(most, static_cast<snd_pcm_uframes_t>(rate) * 4);
  if (int err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer); err < 0) return err;
  // Then the period nearest 20 ms that the buffer allows.
  period = std::max<snd_pcm_uframes_t>(rate / 50, 32);
  return snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
}

// A configured PCM and the thread that moves its samples.
class AlsaStream final : public Stream {
 public:
  AlsaStream(Pcm pcm, snd_pcm_stream_t dir, snd_pcm_format_t format, unsigned channels,
             unsigned rate, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer, InputCallback input,
             OutputCallback output, ErrorCallback error)
      : pcm_(std::move(pcm)),
        dir_(dir),
        format_(format),
        channels_(channels),
        rate_(rate),
        period_(period),
        buffer_(buffer),
        input_(std::move(input)),
        output_(std::move(output)),
        error_(std::move(error)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const std::size_t samples = period_ * channels_;
    if (dir_ == SND_PCM_STREAM_CAPTURE) {
      raw_.resize(samples * 4 + 16);
      wide_.resize(samples);
    } else {
      out_.resize(samples);
    }
  }

  ~AlsaStream() override {
    halt();
    if (wake_ >= 0) ::close(wake_);
  }

  Result<void, std::string> play() override {
    if (thread_.joinable()) return {};
    if (wake_ < 0) return core::fail(std::string(std::strerror(EMFILE)));
    const auto state = snd_pcm_state(pcm_.get());
    if (state != SND_PCM_STATE_PREPARED) {
      if (int err = snd_pcm_prepare(pcm_.get()); err < 0) return core::fail(text_of(err));
    }
    if (dir_ == SND_PCM_STREAM_CAPTURE) {
      if (int err = snd_pcm_start(pcm_.get()); err < 0) return core::fail(text_of(err));
    }
    delay_.store(-1, std::memory_order_relaxed);  // a dropped queue is measured afresh
    read_ = 0;
    seen_pos_ = 0;
    seen_at_ = Clock::now();
    stop_.store(false);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return core::fail(std::string(std::strerror(e.code().value())));
    }
    return {};
  }

  Result<void, std::string> pause() override {
    halt();
    if (int err = snd_pcm_drop(pcm_.get()); err < 0 && err != -EBADFD) return core::fail(text_of(err));
    return {};
  }

  std::optional<std::uint64_t> delay() const override {
    const std::int64_t d = delay_.load(std::memory_order_relaxed);
    if (d < 0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }

 private:
  void halt() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    std::uint64_t drained = 0;
    (void)!::read(wake_, &drained, sizeof drained);
  }

  using Clock = std::chrono::steady_clock;

  void report(int err) {
    if (error_) error_(StreamError{kind_of(err), text_of(err)});
  }

  // The device's position as the reader sees it: `avail` frames wait beyond those read.
  void note_position(snd_pcm_uframes_t avail) {
    seen_at_ = Clock::now();
    seen_pos_ = read_ + avail;
  }

  // An overrun detected at `detected` and recovered from at `restarted`: every frame the device
  // captured from the reader's position until the restart is gone, the buffered ones included.
  // The clock measures them, from the last position seen to the restart (seconds, so the
  // difference between the device's clock and the computer's does not matter).
  void report_overrun(Clock::time_point detected, Clock::time_point restarted) {
    StreamError e{ErrorKind::Xrun, text_of(-EPIPE)};
    if (dir_ == SND_PCM_STREAM_CAPTURE) {
      const double away = std::chrono::duration<double>(restarted - seen_at_).count();
      const double waiting = seen_pos_ > read_ ? static_cast<double>(seen_pos_ - read_) : 0.0;
      const double lost = std::max(0.0, away * rate_ + waiting);
      e.lost_frames = static_cast<std::uint64_t>(std::llround(lost));
      // A reader that looked within half a buffer could not have let the buffer fill up.
      const double buffer_secs = rate_ ? static_cast<double>(buffer_) / rate_ : 0.0;
      e.reader_late = std::chrono::duration<double>(detected - seen_at_).count() > buffer_secs / 2;
      seen_at_ = restarted;
      seen_pos_ = read_;
    }
    if (error_) error_(e);
  }

  // Widens one period of captured frames to what the callback takes.
  void deliver(snd_pcm_uframes_t frames) {
    const std::size_t n = frames * channels_;
    switch (format_) {
      case SND_PCM_FORMAT_S16_LE:
        input_(std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(raw_.data()), n));
        return;
      case SND_PCM_FORMAT_FLOAT_LE:
        input_(std::span<const float>(reinterpret_cast<const float*>(raw_.data()), n));
        return;
      case SND_PCM_FORMAT_S32_LE:
        input_(std::span<const std::int32_t>(reinterpret_cast<const std::int32_t*>(raw_.data()), n));
        return;
      case SND_PCM_FORMAT_S24_LE: {
        const auto* in = reinterpret_cast<const std::uint32_t*>(raw_.data());
        for (std::size_t i = 0; i < n; ++i) wide_[i] = static_cast<std::int32_t>(in[i] << 8);
        input_(std::span<const std::int32_t>(wide_.data(), n));
        return;
      }
      case SND_PCM_FORMAT_S24_3LE: {
        const auto* in = raw_.data();
        for (std::size_t i = 0; i < n; ++i) {
          const std::uint32_t v = static_cast<std::uint32_t>(in[3 * i]) |
                                  static_cast<std::uint32_t>(in[3 * i + 1]) << 8 |
                                  static_cast<std::uint32_t>(in[3 * i + 2]) << 16;
          wide_[i] = static_cast<std::int32_t>(v << 8);
        }
        input_(std::span<const std::int32_t>(wide_.data(), n));
        return;
      }
      default: return;
    }
  }

  void run() {
    pthread_setname_np(pthread_self(), "platterhand-snd");
    const int count = std::max(0, snd_pcm_poll_descriptors_count(pcm_.get()));
    std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
    const int got = snd_pcm_poll_descriptors(pcm_.get(), fds.data() + 1, static_cast<unsigned>(count));
    fds[0] = pollfd{wake_, POLLIN, 0};
    const bool capture = dir_ == SND_PCM_STREAM_CAPTURE;
    while (!stop_.load(std::memory_order_relaxed)) {
      const int ready = ::poll(fds.data(), static_cast<nfds_t>(got > 0 ? got + 1 : 1), 200);
      if (ready < 0) {
        if (errno == EINTR) continue;
        report(-errno);
        return;
      }
      if (fds[0].revents & POLLIN) return;
      unsigned short revents = 0;
      int err = 0;
      if (got > 0 && ready > 0)
        err = snd_pcm_poll_descriptors_revents(pcm_.get(), fds.data() + 1, static_cast<unsigned>(got), &revents);
      const bool wanted = revents & (POLLERR | (capture ? POLLIN : POLLOUT));
      if (err < 0) {
        // the plugin (the pulse one) reports a lost server here
      } else if (got > 0 && !wanted) {
        // Nothing to move: on a time-out or a wake-up that was not for us, ask the PCM directly,
        // since a server that went away may say nothing on the poll descriptors.
        if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_DISCONNECTED) {
          err = -ENODEV;
        } else if (const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get()); avail < 0) {
          err = static_cast<int>(avail);
        } else {
          const auto waiting = static_cast<snd_pcm_uframes_t>(avail);
          if (capture) note_position(waiting);
          if (waiting < period_) {
            if (capture) look(waiting);
            continue;
          }
          // a wake-up the descriptors missed: move the period now
          err = capture ? read_period() : write_period();
        }
      } else {
        err = capture ? read_period() : write_period();
      }
      if (err == 0 || err == -EAGAIN) continue;
      if (err == -EPIPE || err == -ESTRPIPE) {
        const auto detected = Clock::now();
        const int r = snd_pcm_recover(pcm_.get(), err, 1);
        if (r >= 0 && capture) snd_pcm_start(pcm_.get());
        if (err == -EPIPE) report_overrun(detected, Clock::now());
        if (r < 0) {
          report(r);
          return;
        }
        continue;
      }
      report(err);
      return;
    }
  }

  int read_period() {
    const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail < 0) return static_cast<int>(avail);
    note_position(static_cast<snd_pcm_uframes_t>(avail));
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), raw_.data(), period_);
    if (n == -EAGAIN) {
      // woken for nothing: nothing is waiting, so this look found the device standing still
      look(0);
      return 0;
    }
    if (n < 0) return static_cast<int>(n);
    if (n > 0) {
      read_ += static_cast<std::uint64_t>(n);
      deliver(static_cast<snd_pcm_uframes_t>(n));
    }
    seen_ = 0;
    return 0;
  }

  // The reader woke and found less than a period waiting. Frames that grew since its last look
  // show the device moving; none tell the callback, with an empty block, that the device stands
  // still while the reader waits for it (a reader that was held up finds frames instead).
  void look(snd_pcm_uframes_t avail) {
    if (avail > seen_) {
      seen_ = avail;
      return;
    }
    deliver(0);
  }

  int write_period() {
    snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_.get());
    if (avail < 0) return static_cast<int>(avail);
    const snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(static_cast<snd_pcm_uframes_t>(avail), period_);
    if (frames == 0) return -EAGAIN;
    std::span<float> buffer(out_.data(), frames * channels_);
    output_(buffer);
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), out_.data(), frames);
    if (n < 0) return static_cast<int>(n);
    // Measured here, on the thread that writes, so that no other thread calls into the PCM; a
    // failed measure keeps the last one. The sound server's plugin tells less than what still
    // waits in the buffer while the server has not begun to take from its stream (and soon 0 for
    // a stream the server never starts, as one opened just when a held-up server went on): the
    // frames not yet taken from the buffer are never counted played.
    snd_pcm_sframes_t queued = 0;
    if (snd_pcm_delay(pcm_.get(), &queued) == 0) {
      if (const snd_pcm_sframes_t room = snd_pcm_avail_update(pcm_.get()); room >= 0) {
        const auto size = static_cast<snd_pcm_sframes_t>(buffer_);
        queued = std::max(queued, size > room ? size - room : 0);
      }
      delay_.store(std::max<snd_pcm_sframes_t>(queued, 0), std::memory_order_relaxed);
    }
    return 0;
  }

  Pcm pcm_;
  snd_pcm_stream_t dir_;
  snd_pcm_format_t format_;
  unsigned channels_;
  unsigned rate_;
  snd_pcm_uframes_t period_;
  snd_pcm_uframes_t buffer_;
  InputCallback input_;
  OutputCallback output_;
  ErrorCallback error_;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::uint8_t> raw_;
  std::vector<std::int32_t> wide_;
  std::vector<float> out_;
  std::atomic<std::int64_t> delay_{-1};  // of playback, in frames; -1 until measured
  snd_pcm_uframes_t seen_ = 0;  // frames waiting at the reader's last look since its last read
  std::uint64_t read_ = 0;      // frames read since the start
  std::uint64_t seen_pos_ = 0;  // the device's position (counted like `read_`) when last seen
  Clock::time_point seen_at_{};  // and when
};

class AlsaDevice final : public Device {
 public:
  AlsaDevice(std::string pcm, std::string desc, bool input, bool output)
      : pcm_(std::move(pcm)), desc_(std::move(desc)), input_(input), output_(output) {}

  std::string name() const override { return desc_.empty() ? pcm_ : desc_; }
  std::optional<std::string> pcm() const override { return pcm_; }
  bool supports_input() const override { return input_; }
  bool supports_output() const override { return output_; }

  Result<std::vector<ConfigRange>, std::string> input_configs() override {
    return probe(pcm_, SND_PCM_STREAM_CAPTURE);
  }
  Result<std::vector<ConfigRange>, std::string> output_configs() override {
    return probe(pcm_, SND_PCM_STREAM_PLAYBACK);
  }

  Result<StreamConfig, std::string> default_input_config() override {
    auto ranges = input_configs();
    if (!ranges) return core::fail(ranges.error());
    if (ranges->empty()) return core::fail(std::string("the device offers no configuration"));
    const ConfigRange* best = nullptr;
    for (const auto& r : *ranges) {
      auto score = [](const ConfigRange& c) {
        return std::tuple(c.channels == 2, c.format == SampleFormat::I32, c.format == SampleFormat::I16);
      };
      if (!best || score(r) > score(*best)) best = &r;
    }
    std::uint32_t rate = std::clamp<std::uint32_t>(48000, best->min_rate, best->max_rate);
    if (best->min_rate <= 44100 && 44100 <= best->max_rate && rate != 48000) rate = 44100;
    return StreamConfig{best->channels, rate, best->format, best->buffer};
  }

  Result<std::unique_ptr<Stream>, std::string> build_input(const StreamConfig& config,
                                                           InputCallback data,
                                                           ErrorCallback error) override {
    return build(SND_PCM_STREAM_CAPTURE, config, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>, std::string> build_output(const StreamConfig& config,
                                                            OutputCallback data,
                                                            ErrorCallback error) override {
    StreamConfig f = config;
    f.format = SampleFormat::F32;
    return build(SND_PCM_STREAM_PLAYBACK, f, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::unique_ptr<Stream>, std::string> build(snd_pcm_stream_t dir, const StreamConfig& config,
                                                     InputCallback input, OutputCallback output,
                                                     ErrorCallback error) {
    if (config.channels == 0 || config.channels > kMaxChannels || config.rate == 0 ||
        config.rate > kMaxRate)
      return core::fail(std::string(text_of(-EINVAL)));
    auto pcm = open_pcm(pcm_, dir);
    if (!pcm) return core::fail(pcm.error());
    auto hw = any_params(pcm->get());
    if (!hw) return core::fail(hw.error());
    snd_pcm_t* p = pcm->get();
    int err = snd_pcm_hw_params_set_access(p, hw->get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    if (err == 0) {
      err = -EINVAL;
      for (auto af : alsa_formats(config.format)) {
        if (snd_pcm_hw_params_test_format(p, hw->get(), af) == 0) {
          format = af;
          err = snd_pcm_hw_params_set_format(p, hw->get(), af);
          break;
        }
      }
    }
    if (err == 0) err = snd_pcm_hw_params_set_channels(p, hw->get(), config.channels);
    if (err == 0) err = snd_pcm_hw_params_set_rate(p, hw->get(), config.rate, 0);
    snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.rate / 50, 32);
    snd_pcm_uframes_t buffer = period * 5;
    if (err == 0 && dir == SND_PCM_STREAM_CAPTURE) {
      err = capture_buffer(p, hw->get(), config.rate, period, buffer);
    } else {
      // Playback asks for ~20 ms periods in a ~100 ms buffer: left alone, some PCMs pick seconds.
      if (err == 0) err = snd_pcm_hw_params_set_period_size_near(p, hw->get(), &period, nullptr);
      if (err == 0) err = snd_pcm_hw_params_set_buffer_size_near(p, hw->get(), &buffer);
    }
    if (err == 0) err = snd_pcm_hw_params(p, hw->get());
    if (err == 0) err = snd_pcm_hw_params_get_period_size(hw->get(), &period, nullptr);
    if (err == 0) err = snd_pcm_hw_params_get_buffer_size(hw->get(), &buffer);
    if (err < 0) return core::fail(text_of(err));
    period = std::clamp<snd_pcm_uframes_t>(period, 1, config.rate);
    if (dir == SND_PCM_STREAM_PLAYBACK) {
      snd_pcm_sw_params_t* sw = nullptr;
      if (snd_pcm_sw_params_malloc(&sw) == 0) {
        if (snd_pcm_sw_params_current(p, sw) == 0) {
          snd_pcm_sw_params_set_start_threshold(p, sw, period);
          snd_pcm_sw_params_set_avail_min(p, sw, period);
          snd_pcm_sw_params(p, sw);
        }
        snd_pcm_sw_params_free(sw);
      }
    }
    if (int e = snd_pcm_prepare(p); e < 0) return core::fail(text_of(e));
    return std::unique_ptr<Stream>(std::make_unique<AlsaStream>(
        std::move(*pcm), dir, format, config.channels, config.rate, period, buffer, std::move(input),
        std::move(output), std::move(error)));
  }

  std::string pcm_;
  std::string desc_;
  bool input_;
  bool output_;
};

std::string hint_text(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (!v) return {};
  std::string s(v);
  std::free(v);
  return s;
}

class AlsaHost final : public Host {
 public:
  Result<std::vector<std::shared_ptr<Device>>, std::string> devices() override {
    silence_alsa();
    // Read the configuration afresh: the sound server's devices are defined by a hook that looks
    // for a running server while the configuration loads, and alsa-lib reloads it only when its
    // files change, so a server started after the first listing would stay unknown. Streams and
    // listings under way hold their own reference to the old configuration.
    snd_config_update_free_global();
    snd_config_update();
    void** hints = nullptr;
    if (int err = snd_device_name_hint(-1, "pcm", &hints); err < 0) return core::fail(text_of(err));
    std::vector<std::shared_ptr<Device>> out;
    for (void** h = hints; *h; ++h) {
      const std::string name = hint_text(*h, "NAME");
      // Probing the JACK plugin's PCM makes libjack try to start a JACK server, print to stderr
      // and leak; JACK users reach their cards through the cards' own PCMs.
      if (name.empty() || name == "jack") continue;
      std::string desc = hint_text(*h, "DESC");
      std::replace(desc.begin(), desc.end(), '\n', ' ');
      const std::string ioid = hint_text(*h, "IOID");
      out.push_back(std::make_shared<AlsaDevice>(name, desc, ioid.empty() || ioid == "Input",
                                                 ioid.empty() || ioid == "Output"));
    }
    snd_device_name_free_hint(hints);
    return out;
  }

  std::shared_ptr<Device> default_input() override { return find_default(SND_PCM_STREAM_CAPTURE); }
  std::shared_ptr<Device> default_output() override { return find_default(SND_PCM_STREAM_PLAYBACK); }

 private:
  // "default" as the hints list it; without a hint, the PCM still counts when it opens.
  std::shared_ptr<Device> find_default(snd_pcm_stream_t dir) {
    const bool capture = dir == SND_PCM_STREAM_CAPTURE;
    if (auto list = devices()) {
      for (auto& d : *list) {
        if (d->pcm() == "default" && (capture ? d->supports_input() : d->supports_output())) return d;
      }
    }
    if (!open_pcm("default", dir)) return nullptr;
    return std::make_shared<AlsaDevice>("default", "Default ALSA device", capture, !capture);
  }
};

}  // namespace

std::shared_ptr<Host> make_host() { return std::make_shared<AlsaHost>(); }

}  // namespace player::alsa

namespace player {
std::shared_ptr<Host> default_host() {
  static const std::shared_ptr<Host> host = alsa::make_host();
  return host;
}
}  // namespace player
