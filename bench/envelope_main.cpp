// The envelope of one file as a whole process, to time beside `cat FILE > /dev/null` (the floor
// that reading the file sets) with an outside timer:
//   envelope_main FILE             compute the envelope once; print its window count and peak
//   envelope_main FILE N           N times in turn
//   envelope_main FILE N keep-hum  the plain squares pass, without the hum's measure
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/audio/audio.h"
#include "core/audio/envelope.h"

int main(int argc, char** argv) {
  using core::audio::envelope::Hum;
  if (argc < 2 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "keep-hum") != 0)) {
    fmt::print(stderr, "usage: envelope_main FILE [TIMES [keep-hum]]\n");
    return 2;
  }
  const int times = argc >= 3 ? std::atoi(argv[2]) : 1;
  const Hum hum = argc == 4 ? Hum::Keep : Hum::TakeOut;
  for (int i = 0; i < times; ++i) {
    auto reader = core::audio::open(argv[1]);
    if (!reader) {
      fmt::print(stderr, "{}\n", reader.error().message());
      return 1;
    }
    auto env = core::audio::envelope::compute_with(**reader, [](std::uint64_t) { return true; }, hum);
    if (!env) {
      fmt::print(stderr, "{}\n", env.error().message());
      return 1;
    }
    if (i + 1 == times) {
      // A fingerprint of every level's bits, to compare builds.
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (float d : env->db) {
        std::uint32_t b;
        std::memcpy(&b, &d, 4);
        h = (h ^ b) * 0x100000001b3ull;
      }
      fmt::print("{} windows, peak {:.17g}, levels {:016x}\n", env->db.size(), env->peak, h);
    }
  }
  return 0;
}
