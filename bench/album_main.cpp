// Loading and analysing a whole album, timed as one process: two generated sides of 22 minutes
// (96 kHz, 24-bit stereo WAV), read with Recordings::load_with and planned with analyze_loaded.
// Prints the times, the read rate, the peak memory above the baseline, how far the planned cuts
// and music spans lie from where the generated tracks really start and end, how far after a
// faint intro's audible start the music span of its side starts, and how far the span's start and
// end lie from the music on sides with an arm lift, a motor or near silence before the needle
// drop, or another pressing after the run-out.
//
//   album_main                 generate into a temporary folder, measure, remove the folder
//   album_main generate DIR    only write DIR/side-a.wav, DIR/side-b.wav, the vinyl album's
//                              DIR/vinyl-a.wav and DIR/vinyl-b.wav, the faint-intro sides
//                              DIR/faint-0.wav ... DIR/faint-8.wav and the turntable sides
//                              DIR/turntable-0.wav ... DIR/turntable-6.wav
//   album_main measure DIR     measure files written by `generate`
//
// The album is the same on every run: every length and level comes from fixed seeds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_support.h"
#include "core/analysis/analyze.h"
#include "core/analysis/progress.h"
#include "testing/groove.h"

namespace {

constexpr std::uint32_t kRate = 96000;
constexpr std::uint16_t kChannels = 2;
constexpr std::uint32_t kBytesPerFrame = 3 * kChannels;
constexpr std::uint64_t kSideFrames = std::uint64_t{22} * 60 * kRate;
constexpr int kTracks = 5;
constexpr double kGrooveDb = -58.0;  // surface noise in the lead-in, the gaps and the run-out
constexpr double kPi = 3.14159265358979323846;

using bench_support::Rng;

std::uint64_t frames_of(double secs) { return static_cast<std::uint64_t>(std::llround(secs * kRate)); }
double secs_of(std::uint64_t frames) { return static_cast<double>(frames) / kRate; }

struct Track {
  std::uint64_t start = 0;  // frames
  std::uint64_t end = 0;
  double level_db = 0;       // mean loudness
  double swing_db = 0;       // slow level changes around it
  double period_secs = 0;
  double phase = 0;
  std::uint64_t listed = 0;  // the catalogue's duration, whole seconds
};

// Where everything lies on one side; the truth the analysis is measured against.
struct Side {
  std::string name;
  std::vector<Track> tracks;
  std::uint64_t seed = 0;
};

Side plan_side(int index) {
  Side side;
  side.name = index == 0 ? "A" : "B";
  side.seed = 0x51DE0000ull + static_cast<std::uint64_t>(index);
  Rng rng(side.seed);
  const std::uint64_t lead_in = frames_of(4.0 + 3.0 * rng.unit());
  std::uint64_t gaps[kTracks - 1];
  std::uint64_t gap_total = 0;
  for (auto& g : gaps) gap_total += (g = frames_of(2.0 + 2.0 * rng.unit()));
  const std::uint64_t run_out = frames_of(15.0 + 10.0 * rng.unit());
  const std::uint64_t music = kSideFrames - lead_in - gap_total - run_out;

  double weights[kTracks];
  double weight_total = 0;
  for (auto& w : weights) weight_total += (w = 0.7 + 0.6 * rng.unit());
  std::uint64_t at = lead_in;
  std::uint64_t used = 0;
  for (int i = 0; i < kTracks; ++i) {
    Track t;
    const std::uint64_t length =
        i + 1 == kTracks ? music - used
                         : static_cast<std::uint64_t>(static_cast<double>(music) * weights[i] / weight_total);
    used += length;
    t.start = at;
    t.end = at + length;
    t.level_db = -17.0 + 4.0 * rng.signed_unit();
    t.swing_db = 3.0 + 2.0 * rng.unit();
    t.period_secs = 6.0 + 10.0 * rng.unit();
    t.phase = 2.0 * kPi * rng.unit();
    // Listed durations run from a track's start to the next one's, as catalogues count them.
    const std::uint64_t next = i + 1 < kTracks ? t.end + gaps[i] : t.end;
    t.listed = static_cast<std::uint64_t>(std::llround(secs_of(next - t.start)));
    side.tracks.push_back(t);
    at = next;
  }
  return side;
}

std::string side_path(const std::string& dir, const Side& side) {
  return dir + "/side-" + (side.name == "A" ? "a" : "b") + ".wav";
}

// Writes one side: music-like noise (low-passed, partly shared between the channels) whose level
// drifts slowly, over steady groove noise, with a click once a turn in the run-out. Streams in
// blocks so that generating takes no more memory than reading.
bool write_side(const std::string& path, const Side& side) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  const std::uint64_t data_bytes = kSideFrames * kBytesPerFrame;
  const std::string header = bench_support::wav_header(kChannels, kRate, 24, data_bytes);
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();

  Rng rng(side.seed * 7919 + 1);
  const double groove = std::pow(10.0, kGrooveDb / 20.0) * std::sqrt(3.0);
  // A one-pole low-pass of uniform noise has an RMS of sqrt((1 - a) / (1 + a) / 3).
  constexpr double a = 0.9;
  const double unit_rms = 1.0 / std::sqrt((1.0 - a) / (1.0 + a) / 3.0);
  const std::uint64_t click_every = frames_of(1.8);
  const std::uint64_t run_out = side.tracks.back().end;
  double lp_left = 0, lp_right = 0;

  constexpr std::uint64_t kBlock = 65536;
  constexpr std::uint64_t kChunk = kRate / 100;  // the level is recomputed every 10 ms
  std::vector<unsigned char> bytes(kBlock * kBytesPerFrame);
  std::size_t track = 0;
  double gain = 0;
  for (std::uint64_t block = 0; block < kSideFrames && ok; block += kBlock) {
    const std::uint64_t n = std::min(kBlock, kSideFrames - block);
    unsigned char* out = bytes.data();
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint64_t frame = block + k;
      while (track < side.tracks.size() && frame >= side.tracks[track].end) ++track;
      const bool in_music = track < side.tracks.size() && frame >= side.tracks[track].start;
      if (in_music && (frame % kChunk == 0 || frame == side.tracks[track].start)) {
        const Track& t = side.tracks[track];
        const double secs = secs_of(frame - t.start);
        const double db = t.level_db + t.swing_db * std::sin(2.0 * kPi * secs / t.period_secs + t.phase);
        gain = std::pow(10.0, db / 20.0) * unit_rms;
      }
      const double shared = rng.signed_unit();
      const double own = rng.signed_unit();
      lp_left = a * lp_left + (1.0 - a) * (0.8 * shared + 0.6 * own);
      lp_right = a * lp_right + (1.0 - a) * (0.8 * shared - 0.6 * own);
      double left = groove * rng.signed_unit();
      double right = left;
      if (in_music) {
        left += gain * lp_left;
        right += gain * lp_right;
      } else if (frame > run_out && (frame - run_out) % click_every == click_every / 2) {
        left += 0.05;
        right += 0.05;
      }
      for (double x : {left, right}) {
        const double scaled = std::clamp(std::round(x * 8388608.0), -8388608.0, 8388607.0);
        const auto v = static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
        *out++ = static_cast<unsigned char>(v & 0xFF);
        *out++ = static_cast<unsigned char>((v >> 8) & 0xFF);
        *out++ = static_cast<unsigned char>((v >> 16) & 0xFF);
      }
    }
    ok = std::fwrite(bytes.data(), 1, n * kBytesPerFrame, f) == n * kBytesPerFrame;
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "%s: write failed\n", path.c_str());
  return ok;
}

std::vector<Side> album() { return {plan_side(0), plan_side(1)}; }

core::release::Release album_release(const std::vector<Side>& sides) {
  core::release::Release r;
  r.title = "Generated album";
  for (const auto& side : sides) {
    for (std::size_t i = 0; i < side.tracks.size(); ++i) {
      core::release::Track t;
      t.position = side.name + std::to_string(i + 1);
      t.title = "Track " + t.position;
      t.duration = side.tracks[i].listed;
      r.tracks.push_back(t);
    }
  }
  return r;
}

// A second album as a turntable plays it (44.1 kHz 16-bit stereo): groove noise with crackle, a
// needle drop and a run-out groove under tracks that rise out of the noise at 3 dB/s, fade into
// it, or open with a steady intro 12 dB above it. Cuts are measured from where each track becomes
// audible (its own level reaches the noise's).
constexpr std::uint32_t kVinylRate = 44100;

std::vector<testing_support::GrooveSide> vinyl_album() {
  using testing_support::GrooveNoise;
  using testing_support::GrooveSide;
  using testing_support::GrooveTrack;
  GrooveNoise lp;
  lp.needle_drop = 0.4;
  lp.run_out_from = 601;
  const double floor = GrooveSide(kVinylRate, 2, 1, lp, {}, 1).noise_db();
  const std::vector<GrooveTrack> a{
      {.start = 3, .end = 150, .level_db = -18, .rise_db_per_sec = 3, .rise_from_db = floor - 15,
       .fade_db_per_sec = 4, .fade_to_db = -80},
      {.start = 153, .end = 300, .level_db = -16, .rise_db_per_sec = 3, .rise_from_db = floor - 15},
      {.start = 302.5, .end = 450, .level_db = -17, .intro_secs = 10, .intro_db = floor + 12,
       .fade_db_per_sec = 6, .fade_to_db = -80},
      {.start = 452, .end = 600, .level_db = -19, .rise_db_per_sec = 3, .rise_from_db = floor - 15,
       .fade_db_per_sec = 3, .fade_to_db = -80},
  };
  GrooveNoise single;
  single.needle_drop = 0.3;
  single.run_out_from = 331;
  const std::vector<GrooveTrack> b{
      {.start = 2.5, .end = 180, .level_db = -15, .intro_secs = 12, .intro_db = floor + 12,
       .fade_db_per_sec = 5, .fade_to_db = -80},
      {.start = 182, .end = 330, .level_db = -16, .rise_db_per_sec = 3, .rise_from_db = floor - 15,
       .fade_db_per_sec = 4, .fade_to_db = -80},
  };
  return {GrooveSide(kVinylRate, 2, 620, lp, a, 0x7A11), GrooveSide(kVinylRate, 2, 345, single, b, 0x7B22)};
}

std::string vinyl_path(const std::string& dir, std::size_t side) {
  return dir + "/vinyl-" + static_cast<char>('a' + side) + ".wav";
}

bool write_vinyl(const std::string& path, testing_support::GrooveSide side) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    return false;
  }
  const std::uint64_t data_bytes = side.frames() * 4;
  const std::string header = bench_support::wav_header(2, kVinylRate, 16, data_bytes);
  bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size();
  std::vector<float> block(65536 * 2);
  std::vector<unsigned char> bytes(block.size() * 2);
  while (ok) {
    const std::size_t n = side.render(65536, block.data());
    if (n == 0) break;
    for (std::size_t i = 0; i < n * 2; ++i) {
      const double v = std::clamp(std::round(static_cast<double>(block[i]) * 32768.0), -32768.0, 32767.0);
      const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      bytes[2 * i] = static_cast<unsigned char>(u & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(u >> 8);
    }
    ok = std::fwrite(bytes.data(), 1, n * 4, f) == n * 4;
  }
  if (std::fclose(f) != 0) ok = false;
  if (!ok) std::fprintf(stderr, "%s: write failed\n", path.c_str());
  return ok;
}

core::release::Release vinyl_release(const std::vector<testing_support::GrooveSide>& sides) {
  core::release::Release r;
  r.title = "Generated vinyl album";
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const std::vector<double> listed = sides[k].listed_secs();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      core::release::Track t;
      t.position = fmt::format("{}{}", static_cast<char>('A' + k), i + 1);
      t.title = "Track " + t.position;
      t.duration = static_cast<std::uint64_t>(listed[i]);
      r.tracks.push_back(t);
    }
  }
  return r;
}

// Loads the files of generated sides and analyses them against their listing, one side a file;
// nothing (with the failure printed, `what` naming the sides) when either step fails.
std::optional<core::analyze::AlbumAnalysis> analyse_sides(
    const std::vector<std::string>& paths, const std::vector<testing_support::GrooveSide>& sides,
    const char* what) {
  core::progress::Silent silent;
  auto recordings = core::analyze::Recordings::load_with(paths, silent);
  if (!recordings) {
    std::fprintf(stderr, "%s load failed: %s\n", what, recordings.error().message().c_str());
    return std::nullopt;
  }
  auto analysis = core::analyze::analyze_loaded(*recordings, vinyl_release(sides), {});
  if (!analysis || analysis->sides.size() != sides.size()) {
    std::fprintf(stderr, "%s analysis failed\n", what);
    return std::nullopt;
  }
  return std::move(*analysis);
}

// Loads and analyses the vinyl album and prints each edge's distance from where the music is
// audible; answers false when a target is missed.
int measure_vinyl(const std::string& dir) {
  const auto sides = vinyl_album();
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < sides.size(); ++k) paths.push_back(vinyl_path(dir, k));
  const auto analysis = analyse_sides(paths, sides, "vinyl");
  if (!analysis) return 1;
  const double rate = kVinylRate;
  auto ms = [](double secs) { return secs * 1000.0; };
  double earliest = 0, latest = -1e9;
  bool into_fade = false, span_in_music = false;
  for (std::size_t k = 0; k < sides.size(); ++k) {
    const auto& report = analysis->sides[k];
    const auto& side = sides[k];
    const std::size_t n = side.tracks().size();
    const double start = ms(static_cast<double>(report.start_frame) / rate - side.audible_start(0));
    const double end = ms(static_cast<double>(report.end_frame) / rate - side.audible_end(n - 1));
    span_in_music = span_in_music || start > 0 || end < 0;
    std::string cuts;
    for (std::size_t i = 1; i < report.tracks.size() && i < n; ++i) {
      const double at = static_cast<double>(report.tracks[i].start_frame) / rate;
      const double off = ms(at - side.audible_start(i));
      earliest = std::min(earliest, off);
      latest = std::max(latest, off);
      into_fade = into_fade || at < side.audible_end(i - 1);
      cuts += fmt::format(" {:+.0f}", off);
    }
    fmt::print("vinyl side {}: span start {:+.0f} ms from the first audible sound, end {:+.0f} ms "
               "from the last; cuts from where the next track becomes audible (ms):{}\n",
               report.name, start, end, cuts);
  }
  for (const auto& w : analysis->warnings) fmt::print("vinyl warning: {}\n", w);
  const bool cuts_ok = earliest >= -250 && latest <= 0 && !into_fade;
  fmt::print("vinyl cuts: {:+.0f} to {:+.0f} ms (target -250 to 0, none inside a fade) {}\n",
             earliest, latest, cuts_ok ? "ok" : "MISSED");
  fmt::print("vinyl span edges outside audible music: {}\n", span_in_music ? "MISSED" : "ok");
  fmt::print("result: vinyl_earliest_cut_ms={:.0f} vinyl_latest_cut_ms={:.0f}\n", earliest, latest);
  return 0;
}

// Sides whose first track opens with a faint intro a few dB over the groove noise, moving as
// played music does: the music span must start where the intro becomes audible, not where the
// body of the track begins.
struct FaintIntro {
  double above = 0;  // dB over the groove noise
  double secs = 0;
  double swing = 0;  // dB either side, over phrases of about 3 s
};

std::vector<FaintIntro> faint_intros() {
  std::vector<FaintIntro> out;
  int k = 0;
  for (double above : {3.0, 5.0, 8.0}) {
    for (double secs : {5.0, 10.0, 15.0}) out.push_back({above, secs, ++k % 2 == 0 ? 4.0 : 6.0});
  }
  return out;
}

testing_support::GrooveSide faint_side(std::size_t k) {
  const FaintIntro f = faint_intros()[k];
  return testing_support::faint_intro_side(f.above, f.secs, f.swing, kVinylRate, 2,
                                           0xFA170000ull + k);
}

std::string faint_path(const std::string& dir, std::size_t k) {
  return dir + "/faint-" + std::to_string(k) + ".wav";
}

// Loads and analyses every faint-intro side on its own and prints how far after the intro's
// audible start its music span starts.
int measure_faint(const std::string& dir) {
  const std::vector<FaintIntro> intros = faint_intros();
  double worst = -1e9;
  bool moved = false;
  for (std::size_t k = 0; k < intros.size(); ++k) {
    const auto side = faint_side(k);
    const auto analysis = analyse_sides({faint_path(dir, k)}, {side}, "faint intro");
    if (!analysis) return 1;
    const auto& report = analysis->sides[0];
    const double after =
        (static_cast<double>(report.start_frame) / kVinylRate - side.audible_start(0)) * 1000.0;
    worst = std::max(worst, after);
    moved = moved || report.start_moved;
    fmt::print("faint intro {:.0f} dB over the noise, {:.0f} s, swinging {:.0f} dB: span starts "
               "{:+.0f} ms from where it becomes audible{}\n",
               intros[k].above, intros[k].secs, intros[k].swing, after,
               report.start_moved ? " (start moved past lead-in)" : "");
  }
  const bool ok = worst <= 250 && !moved;
  fmt::print("faint intros: span start at most {:+.0f} ms after the intro becomes audible (target "
             "250 ms, no start moved) {}\n",
             worst, ok ? "ok" : "MISSED");
  fmt::print("result: faint_intro_worst_span_start_ms={:.0f}\n", worst);
  return 0;
}

// Sides whose ends are as a turntable makes them: the run-out groove and the arm lifting off,
// the motor before the stylus lands, near silence and a step of preamp hiss before the needle
// drop, another pressing's quieter groove after the run-out, a shellac side's loud hiss and a
// picture disc's tick. The music span must hold the music
// and none of that: it starts where the first track becomes audible and ends where the last has
// died away.
struct TurntableEnd {
  const char* name;
  testing_support::GrooveNoise noise;
};

std::vector<TurntableEnd> turntable_ends() {
  using testing_support::GrooveNoise;
  using testing_support::GrooveSide;
  const double groove = GrooveSide(kVinylRate, 2, 1, GrooveNoise{}, {}, 1).noise_db();
  GrooveNoise plain;
  plain.needle_drop = 2;
  plain.run_out_from = 200;
  GrooveNoise lift = plain;
  lift.arm_lift = 212;
  GrooveNoise motor = plain;
  motor.needle_drop = 3.3;
  motor.stretches = {{0, 3, groove - 4}};
  GrooveNoise pre_roll = plain;
  pre_roll.needle_drop = 3.3;
  pre_roll.stretches = {{0, 3, -90}, {3, 3.3, groove - 15}};
  GrooveNoise pressing = lift;
  pressing.arm_lift = 214;
  pressing.arm_lift_secs = 0.4;
  pressing.off_record_db = groove - 4;
  auto surface = [&](GrooveNoise noise) {
    noise.needle_drop = lift.needle_drop;
    noise.run_out_from = lift.run_out_from;
    noise.arm_lift = lift.arm_lift;
    return noise;
  };
  return {{"run-out only", plain},
          {"arm lift of 1.3 s after 12 s of run-out", lift},
          {"motor 4 dB under the groove before the needle drop", motor},
          {"3 s of -90 dB and a hiss step before the needle drop", pre_roll},
          {"short lift, then another pressing's groove 4 dB under", pressing},
          {"78 rpm shellac, arm lift after 12 s of run-out", surface(testing_support::shellac_noise())},
          {"picture disc ticking once a turn, arm lift after 12 s of run-out",
           surface(testing_support::picture_disc_noise())}};
}

testing_support::GrooveSide turntable_side(std::size_t k) {
  using testing_support::GrooveSide;
  using testing_support::GrooveTrack;
  const TurntableEnd e = turntable_ends()[k];
  const double groove = GrooveSide(kVinylRate, 2, 1, e.noise, {}, 1).noise_db();
  const std::vector<GrooveTrack> tracks{
      {.start = 6, .end = 100, .level_db = -17, .rise_db_per_sec = 6, .rise_from_db = groove - 15},
      {.start = 102.5, .end = 200, .level_db = -16, .fade_db_per_sec = 5, .fade_to_db = -80},
  };
  return GrooveSide(kVinylRate, 2, 225, e.noise, tracks, 0x7E0D0000ull + k);
}

std::string turntable_path(const std::string& dir, std::size_t k) {
  return dir + "/turntable-" + std::to_string(k) + ".wav";
}

// Loads and analyses every turntable side on its own and prints how far its music span's start
// and end lie from the music's audible start and end.
int measure_turntable(const std::string& dir) {
  const std::vector<TurntableEnd> ends = turntable_ends();
  double worst_start = 0, worst_end = 0;
  bool inside = false;
  for (std::size_t k = 0; k < ends.size(); ++k) {
    const auto side = turntable_side(k);
    const auto analysis = analyse_sides({turntable_path(dir, k)}, {side}, "turntable side");
    if (!analysis) return 1;
    const auto& report = analysis->sides[0];
    const double start =
        (static_cast<double>(report.start_frame) / kVinylRate - side.audible_start(0)) * 1000.0;
    const double end =
        (static_cast<double>(report.end_frame) / kVinylRate - side.audible_end(1)) * 1000.0;
    inside = inside || start > 0 || end < 0;
    worst_start = std::max(worst_start, std::fabs(start));
    worst_end = std::max(worst_end, std::fabs(end));
    std::size_t flagged = 0;
    for (const auto& t : report.tracks) flagged += t.flagged ? 1 : 0;
    fmt::print("turntable side, {}: span start {:+.0f} ms from the first audible sound, end {:+.0f} "
               "ms from the music's end; {} track(s) flagged{}\n",
               ends[k].name, start, end, flagged, report.start_moved ? " (start moved past lead-in)" : "");
  }
  const bool ok = !inside && worst_start <= 250 && worst_end <= 2000;
  fmt::print("turntable sides: span start within {:.0f} ms, end within {:.0f} ms of the music (target "
             "250 ms and 2 s, never inside it) {}\n",
             worst_start, worst_end, ok ? "ok" : "MISSED");
  fmt::print("result: turntable_worst_start_ms={:.0f} turntable_worst_end_ms={:.0f}\n", worst_start,
             worst_end);
  return 0;
}

int generate(const std::string& dir) {
  for (const auto& side : album()) {
    if (!write_side(side_path(dir, side), side)) return 1;
  }
  const auto vinyl = vinyl_album();
  for (std::size_t k = 0; k < vinyl.size(); ++k) {
    if (!write_vinyl(vinyl_path(dir, k), vinyl[k])) return 1;
  }
  for (std::size_t k = 0; k < faint_intros().size(); ++k) {
    if (!write_vinyl(faint_path(dir, k), faint_side(k))) return 1;
  }
  for (std::size_t k = 0; k < turntable_ends().size(); ++k) {
    if (!write_vinyl(turntable_path(dir, k), turntable_side(k))) return 1;
  }
  return 0;
}

// The process's resident and peak resident size in MB from /proc/self/status; NaN when absent.
double status_mb(const char* key) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return std::nan("");
  char line[256];
  double mb = std::nan("");
  const std::size_t len = std::strlen(key);
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, key, len) == 0 && line[len] == ':') {
      mb = std::strtod(line + len + 1, nullptr) / 1024.0;  // kB
      break;
    }
  }
  std::fclose(f);
  return mb;
}

// Starts the peak over: the kernel keeps VmHWM from whatever ran in this process before (even a
// parent's image before exec), so it is reset here and read after the analysis. False when the
// kernel refuses.
bool reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

double cpu_secs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

double ms(double secs) { return secs * 1000.0; }

int measure(const std::string& dir) {
  const auto sides = album();
  std::vector<std::string> paths;
  for (const auto& side : sides) paths.push_back(side_path(dir, side));
  const auto release = album_release(sides);

  const bool peak_reset = reset_peak();
  const double baseline_mb = status_mb("VmRSS");
  const double cpu0 = cpu_secs();
  core::progress::Silent silent;
  const auto t0 = std::chrono::steady_clock::now();
  auto recordings = core::analyze::Recordings::load_with(paths, silent);
  const auto t1 = std::chrono::steady_clock::now();
  if (!recordings) {
    std::fprintf(stderr, "load failed: %s\n", recordings.error().message().c_str());
    return 1;
  }
  const core::analyze::AnalyzeOptions options;
  const auto analysis = core::analyze::analyze_loaded(*recordings, release, options);
  const auto t2 = std::chrono::steady_clock::now();
  const double cpu = cpu_secs() - cpu0;
  const double peak_mb = status_mb("VmHWM");
  if (!analysis) {
    std::fprintf(stderr, "analysis failed: %s\n", analysis.error().message().c_str());
    return 1;
  }

  const double load_s = std::chrono::duration<double>(t1 - t0).count();
  const double analyse_s = std::chrono::duration<double>(t2 - t1).count();
  const double total_s = load_s + analyse_s;
  const double mb = 2.0 * static_cast<double>(kSideFrames * kBytesPerFrame) / 1e6;

  fmt::print("album: 2 sides of 22:00, 96 kHz 24-bit stereo WAV, {:.1f} MB in {}\n", mb, dir);
  // Seconds of audio on both sides, for the "times real time" figures.
  const double audio_s = 2.0 * static_cast<double>(kSideFrames) / kRate;
  fmt::print("load_with:       {:8.3f} s  ({:.0f} MB/s, {:.0f}x real time)\n", load_s, mb / load_s,
             audio_s / load_s);
  fmt::print("analyze_loaded:  {:8.3f} s\n", analyse_s);
  fmt::print("total:           {:8.3f} s  (cpu {:.3f} s, {:.0f}x real time)\n", total_s, cpu,
             audio_s / total_s);
  if (peak_reset) {
    fmt::print("peak memory:     baseline {:.1f} MB, peak {:.1f} MB, {:.1f} MB above baseline "
               "(target under 64 MB)\n",
               baseline_mb, peak_mb, peak_mb - baseline_mb);
  } else {
    fmt::print("peak memory:     not measured (the kernel refused to reset the peak)\n");
  }

  double worst_cut = 0;
  double worst_span = 0;
  for (std::size_t k = 0; k < analysis->sides.size() && k < sides.size(); ++k) {
    const auto& report = analysis->sides[k];
    const auto& truth = sides[k];
    const double span_start = ms(secs_of(report.start_frame) - secs_of(truth.tracks.front().start));
    const double span_end = ms(secs_of(report.end_frame) - secs_of(truth.tracks.back().end));
    worst_span = std::max({worst_span, std::fabs(span_start), std::fabs(span_end)});
    std::string cuts;
    for (std::size_t i = 1; i < report.tracks.size() && i < truth.tracks.size(); ++i) {
      const double off = ms(secs_of(report.tracks[i].start_frame) - secs_of(truth.tracks[i].start));
      worst_cut = std::max(worst_cut, std::fabs(off));
      cuts += fmt::format(" {:+.1f}", off);
    }
    fmt::print("side {} (file {}): music span start {:+.1f} ms, end {:+.1f} ms; cuts (ms):{}\n",
               report.name, report.file, span_start, span_end, cuts);
  }
  for (const auto& w : analysis->warnings) fmt::print("warning: {}\n", w);
  const bool all_sides = analysis->sides.size() == sides.size();
  fmt::print("worst cut distance:  {:.1f} ms (target 30 ms) {}\n", worst_cut,
             all_sides && worst_cut <= 30.0 ? "ok" : "MISSED");
  fmt::print("worst span distance: {:.1f} ms (target 50 ms) {}\n", worst_span,
             all_sides && worst_span <= 50.0 ? "ok" : "MISSED");
  // One line for scripts.
  fmt::print("result: seconds={:.6f} load_seconds={:.6f} peak_mb_above_baseline={:.1f} "
             "worst_cut_ms={:.1f} worst_span_ms={:.1f}\n",
             total_s, load_s, peak_reset ? peak_mb - baseline_mb : std::nan(""), worst_cut,
             worst_span);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "measure") == 0) {
    int rc = measure(argv[2]);
    if (rc == 0) rc = measure_vinyl(argv[2]);
    if (rc == 0) rc = measure_faint(argv[2]);
    return rc == 0 ? measure_turntable(argv[2]) : rc;
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s [generate DIR | measure DIR]\n", argv[0]);
    return 2;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/platterhand-album-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  int rc = generate(dir);
  if (rc == 0) rc = measure(dir);
  if (rc == 0) rc = measure_vinyl(dir);
  if (rc == 0) rc = measure_faint(dir);
  if (rc == 0) rc = measure_turntable(dir);
  for (const auto& side : album()) std::remove(side_path(dir, side).c_str());
  for (std::size_t k = 0; k < vinyl_album().size(); ++k) std::remove(vinyl_path(dir, k).c_str());
  for (std::size_t k = 0; k < faint_intros().size(); ++k) std::remove(faint_path(dir, k).c_str());
  for (std::size_t k = 0; k < turntable_ends().size(); ++k) std::remove(turntable_path(dir, k).c_str());
  rmdir(dir.c_str());
  return rc;
}
