#include "testing/groove_takes.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album_reports.h"

namespace testing_support {

std::vector<std::size_t> Placed::openers() const {
  if (!opens.empty()) return opens;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < side.tracks().size(); ++i) all.push_back(i);
  return all;
}

core::release::Release release_of(const Take& take, bool lengths) {
  core::release::Release rel;
  for (std::size_t k = 0; k < take.size(); ++k) {
    const auto& tracks = take[k].side.tracks();
    const auto opens = take[k].openers();
    for (std::size_t i = 0; i < opens.size(); ++i) {
      const double end = i + 1 < opens.size() ? tracks[opens[i + 1]].start : tracks.back().end;
      core::release::Track t;
      t.position = fmt::format("{}{}", static_cast<char>('A' + k), i + 1);
      t.title = "Song " + t.position;
      if (lengths) t.duration = static_cast<std::uint64_t>(std::llround(end - tracks[opens[i]].start));
      rel.tracks.push_back(t);
    }
  }
  return rel;
}

core::analyze::AlbumAnalysis analysed_take(const Take& take, std::uint32_t rate,
                                           const core::release::Release& release) {
  std::vector<float> samples;
  for (const Placed& p : take) {
    samples.resize(static_cast<std::size_t>(std::llround(p.at * rate)), 0.0f);
    GrooveSide fresh = p.side;  // rendering goes on from where it stopped
    const std::vector<float> side = fresh.render_all();
    samples.insert(samples.end(), side.begin(), side.end());
  }
  core::analyze::Recordings r;
  r.paths = {"take.wav"};
  r.analyses.push_back(analyzed_samples(samples, rate));
  auto result = core::analyze::analyze_loaded(r, release, core::analyze::AnalyzeOptions{});
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : core::analyze::AlbumAnalysis{};
}

}  // namespace testing_support
