// Fixtures of the command tests: generated side recordings and the catalogue's records for them.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/audio_bytes.h"
#include "testing/catalogue_json.h"
#include "testing/catalogue_server.h"
#include "testing/temp_dir.h"

namespace app::test {

// The catalogue stand-in, named to the clients through the environment.
struct Catalogue {
  Catalogue() {
    ::setenv("PLATTERHAND_DISCOGS_URL", server.base_url().c_str(), 1);
    ::setenv("PLATTERHAND_DISCOGS_TOKEN", "test-token-123456", 1);
  }
  ~Catalogue() {
    ::unsetenv("PLATTERHAND_DISCOGS_URL");
    ::unsetenv("PLATTERHAND_DISCOGS_TOKEN");
  }
  testing_support::CatalogueServer server;
};


inline constexpr std::uint32_t kRate = 44100;

// One side: a short lead-in, then tracks of `track_secs` of tone with 2 s pauses between them,
// and a second of run-out, over a faint hiss like a record's. 16-bit stereo WAV bytes.
inline std::string side_wav(const std::vector<double>& track_secs, double freq = 440.0) {
  std::vector<std::int32_t> samples;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  auto hiss = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return (static_cast<double>(seed % 2001) / 1000.0 - 1.0) * 0.0005;
  };
  auto piece = [&](double secs, double amplitude) {
    auto frames = static_cast<std::uint64_t>(secs * kRate);
    for (std::uint64_t i = 0; i < frames; ++i) {
      double v = amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i) / kRate) + hiss();
      auto s = static_cast<std::int32_t>(std::lround(v * 32767.0));
      samples.push_back(s);
      samples.push_back(s);
    }
  };
  piece(0.5, 0.0);
  for (std::size_t t = 0; t < track_secs.size(); ++t) {
    if (t > 0) piece(2.0, 0.0);
    piece(track_secs[t], 0.3);
  }
  piece(1.0, 0.0);
  return testing_support::wav_pcm(samples, 2, kRate, 16);
}

// A release record as the catalogue answers it: sides of tracks with listed whole seconds.
struct SideSpec {
  char letter = 'A';
  std::vector<int> secs;
};

inline std::string release_json(std::uint64_t id, const std::vector<SideSpec>& sides,
                                const std::string& artist = "Artist",
                                const std::string& title = "Title",
                                const std::vector<std::string>& images = {}) {
  nlohmann::ordered_json tracklist = nlohmann::ordered_json::array();
  for (const auto& side : sides) {
    for (std::size_t i = 0; i < side.secs.size(); ++i) {
      int s = side.secs[i];
      tracklist.push_back({{"position", std::string(1, side.letter) + std::to_string(i + 1)},
                           {"type_", "track"},
                           {"title", std::string("Song ") + side.letter + std::to_string(i + 1)},
                           {"duration", std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") +
                                            std::to_string(s % 60)}});
    }
  }
  nlohmann::ordered_json imgs = nlohmann::ordered_json::array();
  for (const auto& uri : images) imgs.push_back({{"type", "primary"}, {"uri", uri}});
  nlohmann::ordered_json r;
  r["id"] = id;
  r["title"] = title;
  r["artists"] = nlohmann::ordered_json::array({{{"name", artist}}});
  r["year"] = 1979;
  r["country"] = "UK";
  r["labels"] = nlohmann::ordered_json::array({{{"name", "Label"}, {"catno", "AB 1"}}});
  r["images"] = imgs;
  r["tracklist"] = tracklist;
  return r.dump();
}

using testing_support::search_json;

// The two sides of the test album, three tracks each, written into `dir`; their paths.
inline std::vector<std::string> write_album(const testing_support::TempDir& dir) {
  std::filesystem::create_directories(dir.file("album"));
  return {dir.write("album/side-a.wav", side_wav({6, 6, 5}, 440.0)),
          dir.write("album/side-b.wav", side_wav({6, 6, 5}, 330.0))};
}

// The release that fits write_album: listed tracks with their pauses.
inline std::string album_release(std::uint64_t id) {
  return release_json(id, {{'A', {7, 8, 6}}, {'B', {7, 8, 6}}});
}

}  // namespace app::test
