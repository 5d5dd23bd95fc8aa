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

void expect_kept(const Take& take, const core::analyze::AlbumAnalysis& a, double slack) {
  ASSERT_EQ(a.sides.size(), take.size());
  for (std::size_t k = 0; k < take.size(); ++k) {
    const Placed& p = take[k];
    const core::analyze::SideReport& side = a.sides[k];
    SCOPED_TRACE("side " + side.name);
    EXPECT_LE(side.start, p.music_start() + kRounding)
        << "the side starts " << side.start - p.music_start() << " s into its music";
    EXPECT_GE(side.end, p.music_end() - kRounding - slack)
        << "the side ends " << p.music_end() - side.end << " s before its music does";
    if (side.start < p.music_start() - kEarliest - slack) {
      EXPECT_TRUE(side.start_doubtful || side.start_moved)
          << "the side starts " << p.music_start() - side.start << " s early, unflagged";
    }
    if (side.end > p.music_end() + kLatestEnd) {
      EXPECT_TRUE(side.end_doubtful) << "the side ends " << side.end - p.music_end()
                                     << " s after its music, unflagged";
    }
    const auto opens = p.openers();
    ASSERT_EQ(side.cuts.size(), opens.size() - 1);
    for (std::size_t i = 1; i < opens.size(); ++i) {
      const double audible = p.audible_start(opens[i]);
      const double at = side.cuts[i - 1].at;
      if (at > audible + kRounding || at < audible - kEarliest - slack) {
        EXPECT_TRUE(side.cuts[i - 1].flagged)
            << "cut " << i << " lies " << at - audible << " s from the track's start, unflagged";
      }
    }
    EXPECT_FALSE(side.hidden && !side.hidden->quiet) << "an unlisted track is split off";
  }
}

}  // namespace testing_support
