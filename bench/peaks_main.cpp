// The export's peak measures on one side of a record, timed against peers on the same file: a
// generated 22-minute side (96 kHz, 24-bit stereo WAV) with loud and quiet passages.
//   - true peak, one thread: samples::true_peak, libebur128's true-peak mode (fed by our reader),
//     `ffmpeg -af ebur128=peak=true` (both of these oversample 2x here and measure loudness as
//     well) and `sox FILE -n rate -v 8x stats` (8x oversampling and peak statistics alone, the
//     same work as ours); each value in dBTP beside ours, as precisely as the peer prints it;
//   - sample peak: samples::peak against `sox FILE -n stats`.
// Prints seconds, times real time, the ratios peer / ours, and the values.
//
//   peaks_main                      generate into a temporary folder, measure, remove it
//   peaks_main generate FILE [MIN]  only write the side (MIN minutes, 22 by default)
//   peaks_main measure FILE         measure a file written by `generate`
//   peaks_main true-peak FILE       only our true peak of the whole file, printed in dBTP
//   peaks_main peak FILE            only our sample peak, in dBFS (to time whole processes)
//
// The side is the same on every run: every level comes from fixed seeds.
#include <ebur128.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/audio/audio.h"
#include "core/export/samples.h"

namespace {

constexpr std::uint32_t kRate = 96000;
constexpr std::uint16_t kChannels = 2;

using bench_support::put_le;
using bench_support::Rng;

// Music-like: three partials and coloured noise under a slow loudness contour that moves between
// passages near full scale and passages 30 dB down. The loud passages grow louder along the side,
// so the peak found so far keeps being overtaken and the true peak cannot skip most of them.
bool generate(const std::string& path, double minutes) {
  const std::uint64_t frames = static_cast<std::uint64_t>(minutes * 60.0 * kRate);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const std::uint64_t data = frames * kChannels * 3;
  const std::string head = bench_support::wav_header(kChannels, kRate, 24, data);
  std::fwrite(head.data(), 1, head.size(), f);

  Rng rng(0x5EED);
  const double freqs[3] = {110.0, 440.0 * 1.5, 3520.0 * 1.01};
  double c[3], s[3], x[3], y[3];
  for (int k = 0; k < 3; ++k) {
    const double w = 2.0 * M_PI * freqs[k] / kRate;
    c[k] = std::cos(w);
    s[k] = std::sin(w);
    x[k] = 1.0;
    y[k] = 0.0;
  }
  double lp_l = 0, lp_r = 0;
  std::string buf;
  buf.reserve(6 * 65536);
  for (std::uint64_t i = 0; i < frames; ++i) {
    // Contour: 40 s passages alternating loud and quiet, with a 7 s swell inside.
    const double t = static_cast<double>(i) / kRate;
    const bool loud = static_cast<std::uint64_t>(t / 40.0) % 2 == 0;
    const double swell = 0.5 + 0.5 * std::sin(2.0 * M_PI * t / 7.0);
    const double growth = 0.8 + 0.2 * static_cast<double>(i) / static_cast<double>(frames);
    const double gain = (loud ? 0.55 * growth : 0.018) * (0.6 + 0.4 * swell);
    double tone = 0;
    for (int k = 0; k < 3; ++k) {
      const double nx = x[k] * c[k] - y[k] * s[k];
      const double ny = x[k] * s[k] + y[k] * c[k];
      x[k] = nx;
      y[k] = ny;
      tone += y[k] * (k == 0 ? 0.6 : k == 1 ? 0.3 : 0.1);
    }
    lp_l = 0.9 * lp_l + 0.1 * rng.signed_unit();
    lp_r = 0.9 * lp_r + 0.1 * rng.signed_unit();
    const double l = std::clamp(gain * (tone + 0.8 * lp_l), -1.0, 1.0);
    const double r = std::clamp(gain * (0.9 * tone + 0.8 * lp_r), -1.0, 1.0);
    for (double v : {l, r}) {
      const auto q = static_cast<std::int32_t>(std::lround(v * 8388607.0));
      put_le(buf, static_cast<std::uint32_t>(q), 3);
    }
    if (buf.size() >= 6 * 65536) {
      std::fwrite(buf.data(), 1, buf.size(), f);
      buf.clear();
    }
  }
  std::fwrite(buf.data(), 1, buf.size(), f);
  return std::fclose(f) == 0;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double db(double linear) { return 20.0 * std::log10(linear); }

// libebur128's true peak, fed by our reader as floats (the decoding it would need anyway).
std::optional<double> ebur128_true_peak(const std::string& path) {
  auto reader = core::audio::open(path);
  if (!reader) return std::nullopt;
  const auto& info = (*reader)->info();
  ebur128_state* st = ebur128_init(info.channels, info.sample_rate, EBUR128_MODE_TRUE_PEAK);
  if (!st) return std::nullopt;
  std::vector<float> f;
  const float scale = 1.0f / 8388608.0f;
  for (;;) {
    auto b = (*reader)->read(65536);
    if (!b || b->is_end()) break;
    f.resize(b->ints.size());
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(b->ints[i]) * scale;
    ebur128_add_frames_float(st, f.data(), f.size() / info.channels);
  }
  double peak = 0;
  for (unsigned ch = 0; ch < info.channels; ++ch) {
    double p = 0;
    ebur128_true_peak(st, ch, &p);
    peak = std::max(peak, p);
  }
  ebur128_destroy(&st);
  return peak;
}

// Runs a fixed command on our own temporary file and answers its output and wall time.
std::pair<std::string, double> run(const std::string& cmd) {
  const double t0 = now();
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return {out, now() - t0};
}

// The number after the last occurrence of `key` in `text` (also after "=").
std::optional<double> number_after(const std::string& text, const std::string& key) {
  const auto at = text.rfind(key);
  if (at == std::string::npos) return std::nullopt;
  const char* p = text.c_str() + at + key.size();
  while (*p == ' ' || *p == ':' || *p == '=') ++p;
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end == p) return std::nullopt;
  return v;
}

int measure(const std::string& path) {
  auto reader = core::audio::open(path);
  if (!reader) {
    fmt::print(stderr, "{}\n", reader.error().message());
    return 1;
  }
  const auto info = (*reader)->info();
  reader->reset();  // the measures open the file themselves
  const double secs = static_cast<double>(info.frames) / info.sample_rate;
  fmt::print("{}: {}, {:.1f} min\n", path, info.describe(), secs / 60.0);

  double t0 = now();
  const auto tp = core::export_::samples::true_peak(path, 0, info.frames);
  const double t_tp = now() - t0;
  t0 = now();
  const auto sp = core::export_::samples::peak(path, 0, info.frames);
  const double t_sp = now() - t0;
  if (!tp || !sp) {
    fmt::print(stderr, "measuring failed\n");
    return 1;
  }
  t0 = now();
  const auto eb = ebur128_true_peak(path);
  const double t_eb = now() - t0;

  const std::string quoted = "'" + path + "'";  // our own temporary path, without quotes in it
  // ffmpeg's summary rounds to a tenth of a dB; the true peak it hands on as frame metadata (the
  // running largest, linear, three decimals) is the finer figure: the last frame's is the side's.
  const auto [ff_out, t_ff] =
      run("ffmpeg -hide_banner -nostats -threads 1 -i " + quoted +
          " -af ebur128=peak=true:metadata=1,ametadata=mode=print:key=lavfi.r128.true_peak -f null - 2>&1");
  const auto ff_linear = number_after(ff_out, "lavfi.r128.true_peak");
  const auto ff_summary = number_after(ff_out, "Peak:");
  // 8x oversampling by sox's best resampler, then its peak statistics: true peak and no loudness.
  const auto [sox8_out, t_sox8] =
      run("sox --single-threaded " + quoted + " -n rate -v " + std::to_string(8 * info.sample_rate) + " stats 2>&1");
  const auto sox8 = number_after(sox8_out, "Pk lev dB");
  const auto [sox_out, t_sox] = run("sox " + quoted + " -n stats 2>&1");
  const auto sox = number_after(sox_out, "Pk lev dB");

  auto value = [](std::optional<double> v, const char* precision) {
    return v ? fmt::format("{:+.3f}  ({})", *v, precision) : std::string("?");
  };
  fmt::print("\ntrue peak (one thread)             seconds  x real time  ratio peer/ours  value dBTP\n");
  fmt::print("  platterhand (8x, peak only)      {:7.2f}  {:11.0f}  {:>15}  {:+.3f}\n", t_tp, secs / t_tp, "",
             db(*tp));
  fmt::print("  ffmpeg ebur128=peak=true         {:7.2f}  {:11.0f}  {:15.2f}  {}\n", t_ff, secs / t_ff, t_ff / t_tp,
             value(ff_linear ? std::optional<double>(db(*ff_linear)) : std::nullopt,
                   ff_summary ? fmt::format("linear to 0.001; its summary says {:+.1f}", *ff_summary).c_str()
                              : "linear to 0.001"));
  fmt::print("  libebur128 true peak             {:7.2f}  {:11.0f}  {:15.2f}  {}\n", t_eb, secs / t_eb, t_eb / t_tp,
             value(eb ? std::optional<double>(db(*eb)) : std::nullopt, "full precision"));
  fmt::print("  sox rate -v 8x stats             {:7.2f}  {:11.0f}  {:15.2f}  {}\n", t_sox8, secs / t_sox8,
             t_sox8 / t_tp, value(sox8, "to 0.01 dB"));
  fmt::print("  ffmpeg and libebur128 oversample 2x at 96 kHz and also measure loudness, so their ratios\n"
             "  count work we do not do; sox oversamples 8x and measures the peak alone: the like-for-like peer.\n");
  fmt::print("\nsample peak                   seconds  x real time  value dBFS\n");
  fmt::print("  platterhand                 {:7.2f}  {:11.0f}  {:+.3f}\n", t_sp, secs / t_sp, db(*sp));
  fmt::print("  sox -n stats                {:7.2f}  {:11.0f}  {}\n", t_sox, secs / t_sox,
             sox ? fmt::format("{:+.3f}", *sox) : "?");
  fmt::print("  ratio sox / ours {:.2f}\n", t_sox / t_sp);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "generate") {
    const double minutes = argc >= 4 ? std::atof(argv[3]) : 22.0;
    return generate(argv[2], minutes) ? 0 : 1;
  }
  if (argc == 3 && std::string(argv[1]) == "measure") return measure(argv[2]);
  if (argc == 3 && (std::string(argv[1]) == "true-peak" || std::string(argv[1]) == "peak")) {
    const bool tp = std::string(argv[1]) == "true-peak";
    auto reader = core::audio::open(argv[2]);
    const std::uint64_t frames = reader ? (*reader)->info().frames : 0;
    const auto v = tp ? core::export_::samples::true_peak(argv[2], 0, frames)
                      : core::export_::samples::peak(argv[2], 0, frames);
    if (!v) {
      fmt::print(stderr, "{}\n", v.error().message());
      return 1;
    }
    fmt::print("{:+.3f}\n", db(*v));
    return 0;
  }
  if (argc != 1) {
    fmt::print(stderr, "usage: peaks_main [generate FILE [MINUTES] | measure FILE | true-peak FILE | peak FILE]\n");
    return 2;
  }
  char tmpl[] = "/tmp/platterhand-peaks-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string path = std::string(tmpl) + "/side.wav";
  int rc = 1;
  if (generate(path, 22.0)) rc = measure(path);
  std::remove(path.c_str());
  ::rmdir(tmpl);
  return rc;
}
