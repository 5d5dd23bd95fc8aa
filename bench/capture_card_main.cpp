// Recording from a card on a busy machine: the test card (an ALSA capture PCM that behaves like a
// sound card and delivers a frame counter) is recorded at 192 kHz / 24 bits by the recorder and, at
// the same time, by `arecord` on the same PCM, while `stress-ng --cpu N` keeps every core busy.
// Prints the frames each lost (gaps in the counter) and the recorder's overruns. Goal: the
// recorder loses nothing, and never more than arecord.
//
//   capture_card_main [SECS [N]]     default 60 s, N = the number of cores; N = 0: no load
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/audio/audio.h"
#include "player/alsa/alsa.h"
#include "player/recorder.h"
#include "testing/pulse_server.h"
#include "testing/temp_dir.h"
#include "testing/test_card.h"

using testing_support::PatternCount;

namespace {

PatternCount count_wav(const std::string& path) {
  PatternCount count;
  auto reader = core::audio::open(path);
  if (!reader) {
    std::fprintf(stderr, "can't read %s: %s\n", path.c_str(), reader.error().message().c_str());
    return count;
  }
  core::audio::SampleBlock block;
  while ((*reader)->read_into(1 << 16, block) && !block.is_end())
    testing_support::count_pattern(count, block.ints, (*reader)->info().channels);
  return count;
}

PatternCount count_raw(const std::string& path) {
  PatternCount count;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return count;
  std::vector<std::int32_t> samples(1 << 16);
  for (;;) {
    const std::size_t n = std::fread(samples.data(), 4, samples.size(), f);
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) samples[i] >>= 8;
    testing_support::count_pattern(count, std::span<const std::int32_t>(samples.data(), n - n % 2), 2);
  }
  std::fclose(f);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 60;
  const long cores = argc > 2 ? std::atol(argv[2]) : sysconf(_SC_NPROCESSORS_ONLN);
  testing_support::TestCardHome home;
  const std::string wav = home.dir().file("platterhand.wav");
  const std::string raw = home.dir().file("arecord.raw");

  std::unique_ptr<testing_support::Child> load;
  if (cores > 0) {
    load = std::make_unique<testing_support::Child>(std::vector<std::string>{
        "stress-ng", "--cpu", std::to_string(cores), "--timeout", std::to_string(secs + 15) + "s"});
    if (!load->started()) {
      std::fprintf(stderr, "couldn't start stress-ng (scripts/install-deps --bench installs it)\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  auto rec = player::recorder::Recorder::open(player::alsa::make_host(), "alsa:card", 192000, 24);
  if (!rec) {
    std::fprintf(stderr, "couldn't open the test card: %s\n", rec.error().c_str());
    return 1;
  }
  testing_support::Child arecord({"arecord", "-q", "-D", "card", "-f", "S32_LE", "-r", "192000", "-c",
                                  "2", "-d", std::to_string(secs), "-t", "raw", raw});
  if (!arecord.started()) {
    std::fprintf(stderr, "couldn't start arecord\n");
    return 1;
  }
  if (auto started = (*rec)->start(wav); !started) {
    std::fprintf(stderr, "couldn't start the take: %s\n", started.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  auto stopped = (*rec)->stop();
  // arecord ends by itself after its duration; give it a moment before asking it to
  std::this_thread::sleep_for(std::chrono::seconds(2));
  arecord.stop();
  if (load) load->stop();
  if (!stopped) {
    std::fprintf(stderr, "the take failed: %s\n", stopped.error().c_str());
    return 1;
  }

  const PatternCount ours = count_wav(wav);
  const PatternCount theirs = count_raw(raw);
  fmt::print("test card, 192 kHz stereo, {} s, stress-ng --cpu {}:\n", secs, cores);
  fmt::print("  platterhand: {} frames, lost {} in {} gaps, {} overruns, {} dropped by the writer\n",
             ours.frames, ours.lost, ours.gaps, stopped->xruns, stopped->dropped_frames);
  fmt::print("  arecord:     {} frames, lost {} in {} gaps\n", theirs.frames, theirs.lost, theirs.gaps);
  const bool good = ours.lost == 0 && ours.wrong == 0 && stopped->dropped_frames == 0 && ours.frames > 0;
  return good ? 0 : 2;
}
