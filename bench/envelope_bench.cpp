// The envelope is the hot loop of reading an album: one pass decoding every sample. Measured on
// a generated 96 kHz 24-bit stereo side (22 minutes by default; PLATTERHAND_BENCH_SECS changes
// it) that stays in the page cache, against `cat FILE > /dev/null`, a plain C loop and
// `sox FILE -n stats` on the same file. "x real time" is seconds of audio measured per second of
// work; "x cat" is the time of one pass over the time of `cat` (the median of 7 runs, taken
// beside each benchmark's own runs), the floor that reading the file sets. The hum's measure is
// timed against the plain squares pass (`Hum::Keep`) on that side, on a 44.1 kHz 16-bit one and
// on a 48 kHz float one. Float samples pushed while recording are timed too.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/audio/audio.h"
#include "core/audio/envelope.h"

namespace {

constexpr std::uint32_t kRate = 96000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kHeaderBytes = 44;

// One side of music-like audio: a slow tone with noise, and a quiet gap every few minutes.
class SideFile {
 public:
  explicit SideFile(std::uint32_t rate = kRate, std::uint16_t bits = 24) : rate_(rate), bits_(bits) {
    const char* env = std::getenv("PLATTERHAND_BENCH_SECS");
    secs_ = env ? std::atof(env) : 22 * 60;
    frames_ = static_cast<std::uint64_t>(secs_ * rate_);
    std::string dir_tmpl = (std::filesystem::temp_directory_path() / "platterhand-bench-XXXXXX").string();
    if (::mkdtemp(dir_tmpl.data()) == nullptr) std::abort();
    dir_ = dir_tmpl;
    path_ = dir_ + "/side.wav";
    write();
  }
  ~SideFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& path() const { return path_; }
  double secs() const { return static_cast<double>(frames_) / rate_; }
  std::uint64_t frames() const { return frames_; }
  std::uint64_t bytes() const { return frames_ * kChannels * (bits_ / 8) + kHeaderBytes; }
  double rate() const { return rate_; }

 private:
  void write() { bench_support::write_side_wav(path_, rate_, frames_, bits_); }

  std::uint32_t rate_;
  std::uint16_t bits_;
  double secs_;
  std::uint64_t frames_;
  std::string dir_;
  std::string path_;
};

const SideFile& side() {
  static SideFile file;
  return file;
}

// The same music on a CD-quality side.
const SideFile& cd_side() {
  static SideFile file(44100, 16);
  return file;
}

// The same music as 32-bit floats at 48 kHz, as some programs record.
const SideFile& float_side() {
  static SideFile file(48000, 32);
  return file;
}

void report(benchmark::State& state, const SideFile& f) {
  state.counters["x real time"] =
      benchmark::Counter(f.secs() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(f.bytes()) * state.iterations());
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The median wall time of 7 runs of `cat FILE > /dev/null` (one more first, not counted).
double cat_seconds(const SideFile& f) {
  const std::string cmd = "cat '" + f.path() + "' > /dev/null";
  std::vector<double> t;
  for (int i = 0; i < 8; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return std::nan("");
    if (i > 0) t.push_back(seconds_since(t0));
  }
  return bench_support::median(t);
}

// Times the loop and reports its mean time per pass against `cat` measured right after it.
class VersusCat {
 public:
  explicit VersusCat(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~VersusCat() {
    if (state_.iterations() == 0) return;
    const double pass = seconds_since(start_) / static_cast<double>(state_.iterations());
    state_.counters["x cat"] = pass / cat_seconds(side());
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

// The envelope as loading computes it, the hum measured and taken out (`hum` Hum::TakeOut), or
// the plain squares pass alone (Hum::Keep): the two side by side show what the hum's measure costs.
void envelope_of(benchmark::State& state, const SideFile& f, core::audio::envelope::Hum hum) {
  for (auto _ : state) {
    auto reader = core::audio::open(f.path());
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    auto env = core::audio::envelope::compute_with(**reader, [](std::uint64_t) { return true; }, hum);
    if (!env) {
      state.SkipWithError(env.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(env->db.data());
  }
  report(state, f);
}

void BM_Envelope(benchmark::State& state) {
  VersusCat versus(state);
  envelope_of(state, side(), core::audio::envelope::Hum::TakeOut);
}
BENCHMARK(BM_Envelope)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

void BM_EnvelopeKeepHum(benchmark::State& state) {
  VersusCat versus(state);
  envelope_of(state, side(), core::audio::envelope::Hum::Keep);
}
BENCHMARK(BM_EnvelopeKeepHum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

void BM_EnvelopeCd(benchmark::State& state) { envelope_of(state, cd_side(), core::audio::envelope::Hum::TakeOut); }
BENCHMARK(BM_EnvelopeCd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

void BM_EnvelopeCdKeepHum(benchmark::State& state) {
  envelope_of(state, cd_side(), core::audio::envelope::Hum::Keep);
}
BENCHMARK(BM_EnvelopeCdKeepHum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

void BM_EnvelopeFloat(benchmark::State& state) {
  envelope_of(state, float_side(), core::audio::envelope::Hum::TakeOut);
}
BENCHMARK(BM_EnvelopeFloat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

void BM_EnvelopeFloatKeepHum(benchmark::State& state) {
  envelope_of(state, float_side(), core::audio::envelope::Hum::Keep);
}
BENCHMARK(BM_EnvelopeFloatKeepHum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

// While recording: three minutes of 48 kHz stereo floats (the float side's music) pushed in
// blocks of 50 ms, as a capture hands them over, with the levels asked for once at the end.
void BM_EnvelopeBuilder(benchmark::State& state) {
  constexpr std::uint32_t kPushRate = 48000;
  constexpr double kPushSecs = 180;
  static const std::vector<float> samples = [] {
    const SideFile& f = float_side();
    auto r = core::audio::read_f32(f.path(), 0, std::min<std::uint64_t>(f.frames(), kPushSecs * kPushRate));
    return r ? std::move(r->samples) : std::vector<float>{};
  }();
  if (samples.empty()) {
    state.SkipWithError("the float side could not be read");
    return;
  }
  const std::size_t block = kPushRate / 20 * kChannels;
  for (auto _ : state) {
    core::audio::envelope::Builder b(kPushRate, kChannels);
    for (std::size_t i = 0; i < samples.size(); i += block)
      b.push(std::span(samples).subspan(i, std::min(block, samples.size() - i)));
    const auto env = b.envelope();
    benchmark::DoNotOptimize(env.db.data());
  }
  state.counters["x real time"] = benchmark::Counter(
      static_cast<double>(samples.size()) / kChannels / kPushRate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeBuilder)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(3);

// The floor: the file's bytes copied out of the page cache and thrown away, by `cat`.
void BM_Cat(benchmark::State& state) {
  const SideFile& f = side();
  const std::string cmd = "cat '" + f.path() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("cat failed");
      return;
    }
  }
  report(state, f);
}
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Reading and decoding alone, to show what the envelope's own arithmetic costs on top.
void BM_ReadOnly(benchmark::State& state) {
  const SideFile& f = side();
  VersusCat versus(state);
  for (auto _ : state) {
    auto reader = core::audio::open(f.path());
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    core::audio::SampleBlock block;
    for (;;) {
      if (!(*reader)->read_into(65536, block) || block.is_end()) break;
      benchmark::DoNotOptimize(block.ints.data());
    }
  }
  report(state, f);
}
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The whole side as floats in one list, as playback and the export ask for stretches of it. One
// pass takes longer than the minimum time, and the first is dominated by the kernel handing over
// fresh memory: repeated, with the median printed.
void BM_ReadF32(benchmark::State& state) {
  const SideFile& f = side();
  for (auto _ : state) {
    auto r = core::audio::read_f32(f.path(), 0, f.frames());
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->samples.data());
  }
  report(state, f);
}
BENCHMARK(BM_ReadF32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0)->Repetitions(5);

// The straightforward way: stdio reads, one sample at a time, a double sum per window.
void BM_PlainCLoop(benchmark::State& state) {
  const SideFile& f = side();
  std::vector<unsigned char> buf(65536 * kChannels * 3);
  std::vector<float> db;
  for (auto _ : state) {
    db.clear();
    std::FILE* in = std::fopen(f.path().c_str(), "rb");
    std::fseek(in, kHeaderBytes, SEEK_SET);
    const std::size_t per_window = 960 * kChannels;
    double sum = 0, peak = 0;
    std::size_t count = 0;
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
      for (std::size_t i = 0; i + 3 <= got; i += 3) {
        std::int32_t s = static_cast<std::int32_t>((buf[i] << 8) | (buf[i + 1] << 16) |
                                                   (static_cast<unsigned>(buf[i + 2]) << 24)) >> 8;
        double x = s / 8388608.0;
        sum += x * x;
        if (std::fabs(x) > peak) peak = std::fabs(x);
        if (++count == per_window) {
          double m = sum / count;
          db.push_back(m > 0 ? std::max(-120.0f, static_cast<float>(10 * std::log10(m))) : -120.0f);
          sum = 0;
          count = 0;
        }
      }
    }
    std::fclose(in);
    benchmark::DoNotOptimize(db.data());
    benchmark::DoNotOptimize(peak);
  }
  report(state, f);
}
BENCHMARK(BM_PlainCLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SoxStats(benchmark::State& state) {
  const SideFile& f = side();
  if (std::system("command -v sox >/dev/null 2>&1") != 0) {
    state.SkipWithError("sox is not installed");
    return;
  }
  const std::string cmd = "sox '" + f.path() + "' -n stats 2>/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
  }
  report(state, f);
}
BENCHMARK(BM_SoxStats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
