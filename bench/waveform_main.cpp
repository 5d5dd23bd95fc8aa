// The review waveform at every zoom level the page uses, on a generated 96 kHz 24-bit stereo side
// (22 minutes by default; PLATTERHAND_BENCH_SECS changes it) held in the page cache: the time of
// the first picture at a cut and of the pictures after each next cut, drawn as the review draws
// them (sample peaks, shape, flags, bytes), once through the 30-second peak caches alone and
// once through the whole-recording index built in the background. Columns: 2000, or
// PLATTERHAND_BENCH_COLUMNS.
#include <fmt/format.h>
#include <stdlib.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/review.h"
#include "bench/bench_support.h"
#include "core/analysis/waveform.h"
#include "core/audio/audio.h"
#include "core/audio/envelope.h"
#include "core/review/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using core::review::session::PeakReader;
using core::review::session::Peaks;

constexpr std::uint32_t kRate = 96000;
constexpr int kRuns = 5;     // runs of the whole walk; the first picture's figure is their median
constexpr int kCuts = 12;    // cuts visited at each zoom level

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Processor time of this thread in ms: on a busy machine the wall time of a few milliseconds
// also holds however long the thread waited for a processor.
double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Side {
  std::string path;
  std::uint64_t frames = 0;
  core::audio::Envelope envelope;
  std::vector<core::audio::gaps::Gap> gaps;
};

// One waveform request as the review answers it: peaks when zoomed in to 10 s or less, then the
// columns, the flags and the bytes.
std::size_t picture(const Side& side, const PeakReader* reader, std::uint64_t from,
                    std::uint64_t to, std::size_t n) {
  std::optional<Peaks> got;
  std::vector<core::audio::peaks::Peak> peaks;
  if (reader) {
    got = (*reader)(0, from, to, n);
    if (!got) {
      std::fprintf(stderr, "no peaks\n");
      std::exit(1);
    }
    for (const auto& [lo, hi] : *got) peaks.push_back({lo, hi});
  }
  auto cols = core::waveform::shape(side.envelope, kRate, from, to, n, reader ? &peaks : nullptr);
  auto flags = core::waveform::column_flags(side.gaps, kRate, 0, side.frames, from, to, n);
  std::vector<std::pair<float, float>> pairs;
  pairs.reserve(cols.size());
  for (const auto& c : cols) pairs.emplace_back(c.low, c.high);
  return app::review::encode_waveform(pairs, flags).size();
}

// The analysis of the side that the readers need: its format, one file.
core::analyze::AlbumAnalysis analysis_of(const Side& side) {
  core::analyze::AlbumAnalysis a;
  core::analyze::FileReport file;
  file.path = side.path;
  file.info.frames = side.frames;
  file.info.sample_rate = kRate;
  file.info.channels = 2;
  file.info.bits = 24;
  a.files.push_back(std::move(file));
  return a;
}

struct Figures {
  std::vector<double> first;  // one per run
  std::vector<double> next;   // every next-cut picture of every run
  std::vector<double> cpu;    // the thread's processor time of every picture
};

}  // namespace

int main() {
  const char* secs_env = std::getenv("PLATTERHAND_BENCH_SECS");
  const char* cols_env = std::getenv("PLATTERHAND_BENCH_COLUMNS");
  const double secs = secs_env ? std::atof(secs_env) : 22 * 60;
  const std::size_t columns = cols_env ? std::strtoul(cols_env, nullptr, 10) : 2000;

  std::string dir = (std::filesystem::temp_directory_path() / "platterhand-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  Side side;
  side.path = dir + "/side.wav";
  side.frames = static_cast<std::uint64_t>(secs * kRate);
  bench_support::write_side_wav(side.path, kRate, side.frames);
  {
    auto reader = core::audio::open(side.path);
    if (!reader) return 1;
    auto env = core::audio::envelope::compute_with(**reader, [](std::uint64_t) { return true; });
    if (!env) return 1;
    side.envelope = std::move(*env);
  }
  for (double t = 236; t + 4 <= secs; t += 240) side.gaps.emplace_back(t, t + 4, 40.0f);
  const auto analysis = analysis_of(side);
  const double file_mb = static_cast<double>(side.frames * 6 + 44) / 1e6;

  // The background index: how long it takes and what it holds.
  double build_ms = 0;
  std::size_t index_bytes = 0;
  {
    auto t = Clock::now();
    auto built = core::waveform::BucketPeaks::read(side.path, [] { return true; });
    build_ms = ms_since(t);
    if (!built || !*built) return 1;
    index_bytes = (*built)->buckets().size() * sizeof(core::audio::peaks::Peak);
  }
  fmt::print("Review waveform of a {:.0f} s 96 kHz 24-bit stereo side ({:.0f} MB), {} columns\n",
             secs, file_mb, columns);
  fmt::print("index: built in {:.0f} ms in the background, {:.1f} MB = 1/{:.0f} of the file\n",
             build_ms, static_cast<double>(index_bytes) / 1e6,
             file_mb * 1e6 / static_cast<double>(index_bytes));

  // The review's window over the side (the side with 2 % on either end) and its cuts.
  const std::uint64_t window = side.frames;
  std::vector<std::uint64_t> cuts;
  for (int k = 0; k < kCuts; ++k) cuts.push_back(side.frames / (kCuts + 1) * (k + 1) + 4321);

  // The index reader, waited for until its index is ready (a view answered while the cache is
  // still the only source shows as slow first pictures).
  PeakReader indexed = app::review::indexed_peak_reader({side.path}, analysis);
  {
    auto t = Clock::now();
    for (int k = 0;; ++k) {
      // The index answers the same columns as the caches; once it is built a view at one end of
      // the side and then one at the other come back fast, where the cache reads each afresh.
      auto t0 = Clock::now();
      const std::uint64_t from = k % 2 == 0 ? 0 : side.frames - kRate;
      indexed(0, from, from + kRate, columns);
      if (ms_since(t0) < 1.0 || ms_since(t) > 60000) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  fmt::print("Wall times in ms: first picture at a cut (median of {} runs), pictures after next cut\n"
             "(median / max); then the largest processor time any one picture took.\n",
             kRuns);
  fmt::print("{:>4} {:>8}  {:>36}  {:>36}\n", "zoom", "width s", "caches only: first  next med/max  cpu max",
             "with index: first  next med/max  cpu max");
  bool held = true;
  bool held_cpu = true;
  for (std::uint32_t zoom = 0;; ++zoom) {
    const std::uint64_t width = window >> zoom;
    if (width < kRate / 2) break;
    const bool peaks = static_cast<double>(width) <= kRate * 10.0;
    Figures old_way, new_way;
    for (int run = 0; run < kRuns; ++run) {
      // A fresh set of caches for each run, as a review zooming in to this level meets them.
      PeakReader caches = core::review::session::peak_reader({side.path}, analysis);
      for (int which = 0; which < 2; ++which) {
        const PeakReader* reader = !peaks ? nullptr : which == 0 ? &caches : &indexed;
        Figures& f = which == 0 ? old_way : new_way;
        for (int k = 0; k < kCuts; ++k) {
          const std::uint64_t from =
              std::min(cuts[k] > width / 2 ? cuts[k] - width / 2 : 0, window - width);
          const double cpu0 = thread_ms();
          auto t = Clock::now();
          std::size_t bytes = picture(side, reader, from, from + width, columns);
          const double ms = ms_since(t);
          f.cpu.push_back(thread_ms() - cpu0);
          if (bytes != 4 + 9 * columns) return 1;
          (k == 0 ? f.first : f.next).push_back(ms);
        }
      }
    }
    auto row = [](const Figures& f) {
      return fmt::format("{:7.2f}  {:6.2f} / {:6.2f}  {:7.2f}", bench_support::median(f.first),
                         bench_support::median(f.next),
                         *std::max_element(f.next.begin(), f.next.end()),
                         *std::max_element(f.cpu.begin(), f.cpu.end()));
    };
    const double worst = std::max(*std::max_element(new_way.first.begin(), new_way.first.end()),
                                  *std::max_element(new_way.next.begin(), new_way.next.end()));
    const double worst_cpu = *std::max_element(new_way.cpu.begin(), new_way.cpu.end());
    std::vector<double> all = new_way.first;
    all.insert(all.end(), new_way.next.begin(), new_way.next.end());
    if (bench_support::median(all) > 4.0 || worst > 8.0) held = false;
    if (bench_support::median(all) > 4.0 || worst_cpu > 8.0) held_cpu = false;
    fmt::print("{:>4} {:>8.2f}  {:>36}  {:>36}{}\n", zoom, static_cast<double>(width) / kRate,
               row(old_way), row(new_way), peaks ? "  sample peaks" : "  envelope");
  }
  fmt::print("target (with index, every picture: median <= 4 ms, worst <= 8 ms): {} in wall time, {} in "
             "processor time (on a busy machine the wall-time worst holds waits for a processor)\n",
             held ? "held" : "missed", held_cpu ? "held" : "missed");
  indexed = nullptr;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
