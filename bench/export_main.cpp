// Writing a whole album, timed against the command-line tools doing the same work: two generated
// sides of 22 minutes (96 kHz, 24-bit stereo, five tracks each) exported to FLAC with album gain
// on the true peak and verification, and (from 16-bit copies) to 16-bit WAV with sample-peak
// album gain and dither.
//
//   export_main [DIR]   generate into DIR (default: a temporary folder, removed afterwards), cut
//                       the ten tracks into WAV files for the tools, then time, in this order:
//                       our FLAC export and `flac -5 -V` per track, three times in turn, then
//                       our WAV export and `sox -b 16 vol GAIN dither` per 16-bit track (the
//                       same input, the same album gain and TPDF dither as ours; its output is
//                       then checked against ours: the same level, and differences no larger
//                       than two independent dithers make), three times in turn. Each export
//                       runs in a child process of its own so that its peak memory is its own.
//   export_main run DIR flac|wav   one export of files already generated (what the children do)
//
// The tools run as one process per track, as many at once as this process may use processors,
// the same number of workers the export uses. Prints per-phase times, the ratios the export is
// held to (writing <= flac; whole export <= 1.2 x flac; WAV writing <= sox) as medians of the
// paired runs, the commit's time over the tool's (what moving the files into place adds once
// they are written), processor time (the fairer figure on a busy machine) and peak memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/analysis/progress.h"
#include "core/audio/audio.h"
#include "core/export/export.h"
#include "core/export/pool.h"
#include "core/export/wav_out.h"
#include "core/export/write.h"
#include "testing/command.h"

extern char** environ;

namespace {

using core::export_::wav_out::WavWriter;

constexpr std::uint32_t kRate = 96000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint64_t kSideFrames = std::uint64_t{22} * 60 * kRate;
constexpr int kTracks = 5;
constexpr double kPi = 3.14159265358979323846;
constexpr int kRounds = 3;  // paired runs of each export and its tool

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using bench_support::median;
using bench_support::Rng;

// Track k of a side spans [bounds[k], bounds[k+1]); 3 s of near-silence separate them.
std::vector<std::uint64_t> bounds() {
  std::vector<std::uint64_t> b;
  for (int k = 0; k <= kTracks; ++k) b.push_back(kSideFrames * static_cast<std::uint64_t>(k) / kTracks);
  return b;
}

std::string side_path(const std::string& dir, int side, int bits) {
  return fmt::format("{}/side-{}-{}.wav", dir, side == 0 ? 'a' : 'b', bits);
}
std::string cut_path(const std::string& dir, int side, int track, int bits) {
  return fmt::format("{}/cut{}/{}{}.wav", dir, bits, side == 0 ? 'A' : 'B', track + 1);
}

// Music-like content: a few drifting partials over low-passed noise, louder on side B, quiet
// gaps between tracks. The same bytes on every run.
bool generate_side(const std::string& dir, int side) {
  // The writer takes no name something holds: a folder used before is generated into anew.
  std::filesystem::remove(side_path(dir, side, 24));
  std::filesystem::remove(side_path(dir, side, 16));
  auto w24 = WavWriter::create(side_path(dir, side, 24), kRate, kChannels, 24, false);
  auto w16 = WavWriter::create(side_path(dir, side, 16), kRate, kChannels, 16, false);
  if (!w24 || !w16) return false;
  Rng rng(0xA1B0 + static_cast<std::uint64_t>(side));
  const auto b = bounds();
  const double level = side == 0 ? 0.45 : 0.6;
  double lp_l = 0, lp_r = 0;
  core::audio::SampleBlock s24, s16;
  s24.kind = s16.kind = core::audio::SampleBlock::Kind::Int;
  constexpr std::uint64_t kBlock = 65536;
  for (std::uint64_t at = 0; at < kSideFrames; at += kBlock) {
    const std::uint64_t n = std::min(kBlock, kSideFrames - at);
    s24.ints.resize(n * kChannels);
    s16.ints.resize(n * kChannels);
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t f = at + k;
      const int track = static_cast<int>(std::upper_bound(b.begin(), b.end(), f) - b.begin()) - 1;
      const bool gap = f - b[static_cast<std::size_t>(track)] < 3 * kRate;
      const double t = static_cast<double>(f) / kRate;
      lp_l = 0.85 * lp_l + 0.15 * rng.signed_unit();
      lp_r = 0.85 * lp_r + 0.15 * rng.signed_unit();
      const double tone = 0.5 * std::sin(2 * kPi * (110.0 * (track + 1)) * t) + 0.3 * std::sin(2 * kPi * 523.25 * t + track) +
                          0.2 * std::sin(2 * kPi * 1760.0 * t * (1.0 + 0.001 * std::sin(t)));
      const double amp = gap ? 0.001 : level * (0.7 + 0.3 * std::sin(2 * kPi * t / 7.0));
      const double l = amp * (0.7 * tone + 0.8 * lp_l);
      const double r = amp * (0.7 * tone + 0.8 * lp_r);
      for (int c = 0; c < 2; ++c) {
        const double x = c == 0 ? l : r;
        s24.ints[k * 2 + c] = static_cast<std::int32_t>(std::clamp(std::round(x * 8388608.0), -8388608.0, 8388607.0));
        s16.ints[k * 2 + c] = static_cast<std::int32_t>(std::clamp(std::round(x * 32768.0), -32768.0, 32767.0));
      }
    }
    if (!w24->write(s24) || !w16->write(s16)) return false;
  }
  return std::move(*w24).finish({}).has_value() && std::move(*w16).finish({}).has_value();
}

// The ten tracks as separate WAV files, for the tools.
bool cut(const std::string& dir, int bits) {
  std::filesystem::create_directories(fmt::format("{}/cut{}", dir, bits));
  const auto b = bounds();
  for (int side = 0; side < 2; ++side) {
    auto reader = core::audio::open(side_path(dir, side, bits));
    if (!reader) return false;
    for (int t = 0; t < kTracks; ++t) {
      std::filesystem::remove(cut_path(dir, side, t, bits));
      auto w = WavWriter::create(cut_path(dir, side, t, bits), kRate, kChannels, static_cast<std::uint16_t>(bits), false);
      if (!w) return false;
      std::uint64_t left = b[static_cast<std::size_t>(t) + 1] - b[static_cast<std::size_t>(t)];
      while (left > 0) {
        auto block = (*reader)->read(std::min<std::uint64_t>(left, 65536));
        if (!block || block->is_end()) return false;
        left -= block->size() / kChannels;
        if (!w->write(*block)) return false;
      }
      if (!std::move(*w).finish({})) return false;
    }
  }
  return true;
}

core::release::Release release() {
  core::release::Release r;
  r.id = 1;
  r.artist = "Generated";
  r.title = "Album";
  r.year = 2026;
  r.genres = {"Electronic"};
  for (const char* side : {"A", "B"})
    for (int t = 0; t < kTracks; ++t) {
      core::release::Track track;
      track.position = fmt::format("{}{}", side, t + 1);
      track.title = "Track " + track.position;
      r.tracks.push_back(track);
    }
  return r;
}

core::analyze::AlbumAnalysis analysis(const std::string& dir, int bits) {
  core::analyze::AlbumAnalysis a;
  const auto b = bounds();
  for (int side = 0; side < 2; ++side) {
    core::analyze::FileReport f;
    f.path = side_path(dir, side, bits);
    f.info = {kSideFrames, kRate, kChannels, static_cast<std::uint16_t>(bits), core::audio::Container::Wav, false};
    a.files.push_back(f);
    core::analyze::SideReport s;
    s.name.assign(1, side == 0 ? 'A' : 'B');
    s.disc = 1;
    s.file = static_cast<std::size_t>(side);
    s.end_frame = kSideFrames;
    for (int t = 0; t < kTracks; ++t) {
      core::analyze::TrackReport tr;
      tr.index = static_cast<std::size_t>(side * kTracks + t);
      tr.start_frame = b[static_cast<std::size_t>(t)];
      tr.end_frame = b[static_cast<std::size_t>(t) + 1];
      s.tracks.push_back(tr);
    }
    a.sides.push_back(s);
  }
  return a;
}

double cpu_secs(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double max_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// One export in this process; prints "key value" lines for the parent.
int run_export(const std::string& dir, bool flac) {
  const double baseline = max_rss_mb();
  std::mutex lock;
  std::map<std::string, double> phases;
  core::export_::detail::WriteHooks hooks;
  // The processor time when the writing phase starts and ends (the driver's laps "prepare" and
  // "write" end just then).
  double cpu_before_writing = 0.0, cpu_after_writing = 0.0;
  hooks.phase = [&](std::string_view name, double secs) {
    std::lock_guard hold(lock);
    phases[std::string(name)] += secs;
    if (name == "prepare") cpu_before_writing = cpu_secs(RUSAGE_SELF);
    if (name == "write") cpu_after_writing = cpu_secs(RUSAGE_SELF);
  };
  core::export_::detail::set_write_hooks(&hooks);
  core::export_::ExportSettings s;
  s.out_dir = dir + (flac ? "/out-flac" : "/out-wav");
  s.template_ = *core::template_::Template::parse("{side}/{track} {title}.{ext}");
  s.format = flac ? core::config::OutputFormat::Flac : core::config::OutputFormat::Wav;
  s.normalize = true;
  s.true_peak = flac;
  s.overwrite = true;
  core::progress::Silent silent;
  const auto a = analysis(dir, flac ? 24 : 16);
  const auto r = release();
  const auto t0 = Clock::now();
  auto report = core::export_::export_with(a, r, s, silent);
  const double total = since(t0);
  core::export_::detail::set_write_hooks(nullptr);
  if (!report) {
    std::fprintf(stderr, "export failed: %s\n", report.error().message().c_str());
    return 1;
  }
  std::printf("total %.3f\n", total);
  for (const auto& [name, secs] : phases) std::printf("%s %.3f\n", name.c_str(), secs);
  std::printf("gain_db %.2f\n", report->gain_db.value_or(0.0));
  std::printf("peak_mb %.1f\n", max_rss_mb() - baseline);
  std::printf("cpu %.2f\n", cpu_secs(RUSAGE_SELF));
  std::printf("write_cpu %.2f\n", cpu_after_writing - cpu_before_writing);
  std::printf("workers %zu\n", std::min<std::size_t>(core::export_::available_threads(), 2 * kTracks));
  return 0;
}

struct PoolTimes {
  double wall = -1;  // -1: a command failed
  double cpu = 0;    // user + system seconds of all the commands
};

// Runs the commands, at most `parallel` at once.
PoolTimes run_pool(const std::vector<std::vector<std::string>>& commands, std::size_t parallel) {
  const auto t0 = Clock::now();
  const double cpu0 = cpu_secs(RUSAGE_CHILDREN);
  std::size_t next = 0;
  std::size_t running = 0;
  bool ok = true;
  while (next < commands.size() || running > 0) {
    while (running < parallel && next < commands.size()) {
      std::vector<char*> argv;
      for (const auto& a : commands[next]) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid;
      if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
      ++next;
      ++running;
    }
    int status = 0;
    if (::wait(&status) < 0) return {};
    --running;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
  }
  if (!ok) return {};
  return {since(t0), cpu_secs(RUSAGE_CHILDREN) - cpu0};
}

// Runs this program's `run` in a child and reads its figures.
std::map<std::string, double> child_export(const char* self, const std::string& dir, bool flac) {
  std::map<std::string, double> out;
  auto r = testing_support::run_command({self, "run", dir, flac ? "flac" : "wav"});
  if (!r.started || r.status != 0) {
    std::fprintf(stderr, "%s%s", r.err.c_str(), r.err.ends_with('\n') ? "" : "\n");
    return out;
  }
  std::size_t at = 0;
  while (at < r.out.size()) {
    const auto eol = r.out.find('\n', at);
    const std::string line = r.out.substr(at, eol - at);
    at = eol == std::string::npos ? r.out.size() : eol + 1;
    const auto space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

void print_export(const char* title, std::map<std::string, double>& f) {
  std::printf("%s, %g workers: whole export %.2f s (measure %.2f, plan and folders %.2f, writing %.2f, commit %.3f);\n"
              "  per track, summed over workers: encode %.2f s, verify %.2f s; album gain %.2f dB;\n"
              "  processor time %.2f s (writing %.2f s); peak memory %.1f MB above start\n",
              title, f["workers"], f["total"], f["measure"], f["prepare"], f["write"], f["commit"], f["encode"], f["verify"],
              f["gain_db"], f["cpu"], f["write_cpu"], f["peak_mb"]);
}

// Our WAV tracks against sox's, sample by sample: with the same gain and independent TPDF
// dither each, the difference has a mean near 0 and an RMS near 0.71 LSB (two dithers of
// variance 1/6 plus two roundings of 1/12), and the levels agree.
bool same_statistically(const std::string& dir) {
  std::vector<std::string> ours;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/out-wav"))
    if (e.is_regular_file() && e.path().extension() == ".wav") ours.push_back(e.path().string());
  std::sort(ours.begin(), ours.end());  // A/01 .. A/05, B/01 .. B/05
  if (ours.size() != 2 * kTracks) {
    std::fprintf(stderr, "expected %d WAV tracks, found %zu\n", 2 * kTracks, ours.size());
    return false;
  }
  double n = 0, sum_d = 0, sum_dd = 0, sum_a = 0, sum_b = 0;
  for (int side = 0; side < 2; ++side)
    for (int k = 0; k < kTracks; ++k) {
      auto a = core::audio::open(ours[static_cast<std::size_t>(side * kTracks + k)]);
      auto b = core::audio::open(fmt::format("{}/tool-sox/{}{}.wav", dir, side ? 'B' : 'A', k + 1));
      if (!a || !b || (*a)->info().frames != (*b)->info().frames) {
        std::fprintf(stderr, "track %c%d: missing or of different lengths\n", side ? 'B' : 'A', k + 1);
        return false;
      }
      for (;;) {
        auto x = (*a)->read(65536);
        auto y = (*b)->read(65536);
        if (!x || !y || x->size() != y->size()) return false;
        if (x->is_end()) break;
        for (std::size_t i = 0; i < x->ints.size(); ++i) {
          const double p = x->ints[i], q = y->ints[i];
          sum_d += p - q;
          sum_dd += (p - q) * (p - q);
          sum_a += p * p;
          sum_b += q * q;
        }
        n += static_cast<double>(x->ints.size());
      }
    }
  const double mean = sum_d / n, rms = std::sqrt(sum_dd / n);
  const double level = 10.0 * std::log10(sum_a / sum_b);
  const bool same = std::fabs(mean) < 0.05 && rms < 1.0 && std::fabs(level) < 0.001;
  std::printf("ours - sox over %.0f samples: mean %+.4f LSB, RMS %.3f LSB (two dithers: about 0.71), level "
              "%+.5f dB: %s\n",
              n, mean, rms, level, same ? "the same output, statistically" : "DIFFERENT OUTPUT");
  return same;
}

struct Ratios {
  // Ours over the tool's: writing phase, whole export, processor time of the whole export and of
  // the writing phase, and the commit (which moves the files into place after the writing).
  double writing, whole, cpu, write_cpu, commit;
};

// kRounds paired runs, ours and the tool's (ours first in odd rounds, the tool's first in even
// ones, so that a machine whose speed drifts weighs on both alike), each into an empty folder;
// prints every run and answers the medians of the pairs' ratios.
std::optional<Ratios> paired_runs(const char* self, const std::string& dir, bool flac, const char* title,
                                  const std::vector<std::vector<std::string>>& commands, const std::string& tool_dir,
                                  const std::string& tool_title, std::size_t workers) {
  std::vector<double> writing, whole, cpu, write_cpu, commit;
  for (int round = 0; round < kRounds; ++round) {
    std::map<std::string, double> ours;
    PoolTimes tool;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        std::filesystem::remove_all(dir + (flac ? "/out-flac" : "/out-wav"));
        ours = child_export(self, dir, flac);
        if (ours.empty()) return std::nullopt;
      } else {
        std::filesystem::remove_all(dir + "/" + tool_dir);
        std::filesystem::create_directories(dir + "/" + tool_dir);
        tool = run_pool(commands, workers);
      }
    }
    if (tool.wall < 0) {
      std::fprintf(stderr, "%s failed\n", commands.front().front().c_str());
      return std::nullopt;
    }
    std::printf("round %d of %d\n", round + 1, kRounds);
    print_export(title, ours);
    std::printf("%s, one process per track, %zu at once: %.2f s, processor time %.2f s\n", tool_title.c_str(), workers,
                tool.wall, tool.cpu);
    writing.push_back(ours["write"] / tool.wall);
    whole.push_back(ours["total"] / tool.wall);
    cpu.push_back(ours["cpu"] / tool.cpu);
    write_cpu.push_back(ours["write_cpu"] / tool.cpu);
    commit.push_back(ours["commit"] / tool.wall);
  }
  return Ratios{median(writing), median(whole), median(cpu), median(write_cpu), median(commit)};
}

int bench(const char* self, const std::string& dir) {
  const std::size_t workers = std::min<std::size_t>(core::export_::available_threads(), 2 * kTracks);
  std::printf("album: 2 sides x 22 min, 96 kHz stereo, %d tracks a side; %zu workers\n", kTracks, workers);
  auto t = Clock::now();
  if (!generate_side(dir, 0) || !generate_side(dir, 1) || !cut(dir, 24) || !cut(dir, 16)) {
    std::fprintf(stderr, "could not generate the album in %s\n", dir.c_str());
    return 1;
  }
  std::printf("generated and cut in %.1f s\n\n", since(t));

  // Paired runs, ours and the tool's in turn; the ratios are the medians of the pairs'.
  std::vector<std::vector<std::string>> flac_cmds;
  for (int side = 0; side < 2; ++side)
    for (int k = 0; k < kTracks; ++k)
      flac_cmds.push_back({"flac", "-5", "-V", "-s", "-f", "-o", fmt::format("{}/tool-flac/{}{}.flac", dir, side ? 'B' : 'A', k + 1),
                           cut_path(dir, side, k, 24)});
  const auto flac = paired_runs(self, dir, true, "FLAC 24-bit, true-peak album gain, verified", flac_cmds, "tool-flac",
                                "flac -5 -V", workers);
  if (!flac) return 1;
  std::printf("ratios, medians of %d paired runs (ours forces every file to disk before it answers; the tool "
              "leaves its files to the kernel):\n  writing / flac = %.2f (goal <= 1); whole export / flac = %.2f "
              "(goal <= 1.2; FLAC export with album gain and verification over flac -5 -V);\n"
              "  commit / flac = %.3f (the moves into place, once the files are written);\n"
              "  processor time, whole export / flac = %.2f, writing / flac = %.2f\n\n",
              kRounds, flac->writing, flac->whole, flac->commit, flac->cpu, flac->write_cpu);

  // The album gain the export applies, unrounded, for sox's `vol`.
  double factor = 1.0;
  {
    core::export_::ExportSettings gs;
    gs.format = core::config::OutputFormat::Wav;
    gs.normalize = true;
    gs.true_peak = false;
    core::progress::Silent silent;
    auto g = core::export_::album_gain_db(analysis(dir, 16), gs, silent);
    if (!g) {
      std::fprintf(stderr, "album gain failed: %s\n", g.error().message().c_str());
      return 1;
    }
    if (*g) factor = (*g)->factor;
  }
  std::vector<std::vector<std::string>> sox_cmds;
  for (int side = 0; side < 2; ++side)
    for (int k = 0; k < kTracks; ++k)
      sox_cmds.push_back({"sox", cut_path(dir, side, k, 16), "-b", "16",
                          fmt::format("{}/tool-sox/{}{}.wav", dir, side ? 'B' : 'A', k + 1), "vol",
                          fmt::format("{:.17g}", factor), "dither"});
  const auto sox = paired_runs(self, dir, false, "WAV 16-bit from 16-bit sources, sample-peak album gain with dither, verified",
                               sox_cmds, "tool-sox", fmt::format("sox in16.wav -b 16 out.wav vol {:.6f} dither", factor),
                               workers);
  if (!sox) return 1;
  if (!same_statistically(dir)) return 1;
  std::printf("ratios, medians of %d paired runs: writing / sox = %.2f (goal <= 1); whole export / sox = %.2f;\n"
              "  commit / sox = %.3f; processor time, whole export / sox = %.2f, writing / sox = %.2f\n",
              kRounds, sox->writing, sox->whole, sox->commit, sox->cpu, sox->write_cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "run") return run_export(argv[2], std::string(argv[3]) == "flac");
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [DIR] | run DIR flac|wav\n", argv[0]);
    return 2;
  }
  std::string dir;
  const bool temporary = argc < 2;
  if (temporary) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "platterhand-export-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
  } else {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  }
  const int rc = bench(argv[0], dir);
  if (temporary) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return rc;
}
