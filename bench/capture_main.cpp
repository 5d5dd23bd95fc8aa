// The capture callback's cost per period while a recording runs: 192 kHz stereo 32-bit blocks of
// 20 ms (3840 frames) go through the data callback into the writer's queue, with the real
// writer thread writing a 24-bit file behind it. Prints the median, the 99.9th percentile and the
// maximum time per call, and the 99.9th percentile as a share of the period (goal: under 5 %).
//
//   capture_main [PERIODS]     default 5000 periods, one every millisecond
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "player/recorder.h"
#include "player/wav_writer.h"

int main(int argc, char** argv) {
  using namespace player::recorder;
  const std::size_t periods = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  constexpr std::size_t kFrames = 3840;
  constexpr double kPeriodUs = 20000.0;

  char dir_template[] = "/tmp/platterhand-capture-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = std::string(dir) + "/bench.wav";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  auto writer = WavWriter::start(fd, 192000, 2, 24);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  auto shared = std::make_shared<Shared>();
  shared->first_clip = kNoClip;
  auto channels = std::make_shared<Channels>();
  shared->sink = std::make_unique<Sink>(channels);
  std::thread writing([&] {
    WriterSetup setup{192000, 24, 2, false, frame_limit(2, 24)};
    (void)write_loop(*channels, *writer, setup, *shared);
  });

  auto callback = build(shared, player::SampleFormat::I32, 2, 2);
  std::vector<std::int32_t> block(kFrames * 2);
  std::vector<double> us;
  std::vector<double> cpu_us;
  us.reserve(periods);
  cpu_us.reserve(periods);
  auto thread_cpu = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  };
  auto next = std::chrono::steady_clock::now();
  for (std::size_t p = 0; p < periods; ++p) {
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<std::int32_t>((p * kFrames * 2 + i) * 2654435761u);
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
    const double c0 = thread_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    callback(std::span<const std::int32_t>(block));
    const auto t1 = std::chrono::steady_clock::now();
    cpu_us.push_back(thread_cpu() - c0);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  {
    std::lock_guard lock(shared->sink_mutex);
    shared->sink.reset();
  }
  writing.join();
  ::unlink(path.c_str());
  ::rmdir(dir);

  fmt::print("capture callback, 192 kHz stereo 32-bit, {} periods of {} frames (20 ms):\n", periods, kFrames);
  // Wall time includes whatever else the machine runs; thread CPU time is the callback's own.
  double p999 = 0;
  for (auto* times : {&us, &cpu_us}) {
    std::sort(times->begin(), times->end());
    const double median = (*times)[times->size() / 2];
    const double q = (*times)[std::min(times->size() - 1, times->size() * 999 / 1000)];
    if (times == &cpu_us) p999 = q;
    fmt::print("  {}: median {:.1f} us, 99.9th percentile {:.1f} us ({:.2f} % of the period), max {:.1f} us\n",
               times == &us ? "wall time " : "thread CPU", median, q, 100.0 * q / kPeriodUs, times->back());
  }
  fmt::print("  dropped frames {}, frames written {}\n", shared->dropped_frames.load(), shared->frames.load());
  return p999 < 0.05 * kPeriodUs ? 0 : 2;
}
