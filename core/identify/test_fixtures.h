// Shared by the identification tests: recordings analysed from envelopes alone, and catalogue
// answers (release records, search pages) written as JSON text.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/analyze.h"
#include "core/analysis/progress.h"
#include "core/audio/gaps.h"
#include "testing/catalogue_json.h"
#include "testing/envelopes.h"

namespace identify_fixtures {

inline constexpr std::uint32_t kRate = 44100;

// A recording of `secs` seconds of steady music, analysed as loading would, without audio. Built
// from 100 ms windows: the same lengths at a tenth of the work.
inline core::analyze::Analyzed music(double secs) {
  core::analyze::Analyzed a;
  a.envelope = testing_support::EnvelopeBuilder(0.1).jitter(secs, -15.0f, 3.0f).build();
  a.levels = core::audio::gaps::levels(a.envelope);
  a.quiet = core::audio::gaps::quiet_mask(a.envelope, a.levels);
  a.gaps = core::audio::gaps::find_gaps_in(a.envelope, a.levels, a.quiet);
  a.info.sample_rate = kRate;
  a.info.channels = 2;
  a.info.bits = 16;
  a.info.frames = static_cast<std::uint64_t>(std::llround(a.envelope.duration_secs * kRate));
  return a;
}

// One music recording per length, at the given paths.
inline core::analyze::Recordings recordings(const std::vector<std::string>& paths,
                                            const std::vector<double>& secs) {
  core::analyze::Recordings r;
  r.paths = paths;
  for (double s : secs) r.analyses.push_back(music(s));
  return r;
}

// One listed side: its letter and its tracks' lengths in seconds (absent: no duration).
struct SideSpec {
  char letter = 'A';
  std::vector<std::optional<int>> tracks;
};

// A release record as the catalogue answers it.
inline std::string release_json(std::uint64_t id, const std::vector<SideSpec>& sides,
                                const std::vector<std::string>& image_uris = {}) {
  nlohmann::ordered_json tracklist = nlohmann::ordered_json::array();
  for (const SideSpec& side : sides) {
    for (std::size_t i = 0; i < side.tracks.size(); ++i) {
      nlohmann::ordered_json t;
      t["position"] = std::string(1, side.letter) + std::to_string(i + 1);
      t["type_"] = "track";
      t["title"] = "Song " + std::to_string(i + 1);
      if (side.tracks[i]) {
        const int s = *side.tracks[i];
        t["duration"] =
            std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
      } else {
        t["duration"] = "";
      }
      tracklist.push_back(t);
    }
  }
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const auto& uri : image_uris) images.push_back({{"type", "secondary"}, {"uri", uri}});
  nlohmann::ordered_json r;
  r["id"] = id;
  r["title"] = "Release " + std::to_string(id);
  r["artists"] = nlohmann::ordered_json::array({{{"name", "Artist"}}});
  r["images"] = images;
  r["tracklist"] = tracklist;
  return r.dump();
}

// Two sides of two tracks each, the tracks of a side `a` and `b` seconds long in total.
inline std::string two_sided_json(std::uint64_t id, int a, int b) {
  return release_json(id, {{'A', {a / 2, a - a / 2}}, {'B', {b / 2, b - b / 2}}});
}

using testing_support::search_json;

// Keeps every step; answers "cancelled" once `cancel_after_fetching` fetching steps were seen.
class Steps : public core::progress::Progress {
 public:
  void report(core::progress::Step step) override {
    if (std::holds_alternative<core::progress::Fetching>(step)) ++fetching_;
    steps.push_back(std::move(step));
  }
  bool cancelled() override {
    return cancel_after_fetching > 0 && fetching_ >= cancel_after_fetching;
  }

  // "searching “x”", "fetching 1/3", one text per step.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : steps) {
      if (auto* a = std::get_if<core::progress::Searching>(&s))
        out.push_back("searching " + a->what);
      if (auto* f = std::get_if<core::progress::Fetching>(&s)) {
        out.push_back("fetching " + std::to_string(f->n) + "/" + std::to_string(f->of));
      }
    }
    return out;
  }

  std::vector<core::progress::Step> steps;
  int cancel_after_fetching = 0;

 private:
  int fetching_ = 0;
};

}  // namespace identify_fixtures
