/*
 * Builds test recordings from generated record sides and checks an album analysis against where
 * their music lies. `release_of` lists each side's tracks from its openers. `analysed_take`
 * renders every Placed side in order into one mono buffer, with silence up to each side's place,
 * and hands it to `analyze_loaded`. `expect_kept` and `expect_cuts_at_music_or_flagged` compare
 * the resulting sides and cuts with the audible starts and ends that each GrooveSide reports.
 * `mixed_side` builds the one-side takes these checks run on, and `described` spells out one
 * side's settings for a trace.
 */
#include "testing/groove_takes.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/album_reports.h"

namespace testing_support {

// An empty `opens` means every track opens a listed track, so three tracks with no `opens` give
// {0, 1, 2}.
std::vector<std::size_t> Placed::openers() const {
  if (!opens.empty()) return opens;
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < side.tracks().size(); ++i) all.push_back(i);
  return all;
}

// Side k takes the letter 'A' + k, so the second side's third listed track is B3.
core::release::Release release_of(const Take& take, bool lengths) {
  core::release::Release rel;
  for (std::size_t k = 0; k < take.size(); ++k) {
    const auto& tracks = take[k].side.tracks();
    const auto opens = take[k].openers();
    for (std::size_t i = 0; i < opens.size(); ++i) {
      // A listed track runs to the next opener's start, so unlisted tracks between openers fold
      // into the one before; the last runs to the end of the side's last track.
      const double end = i + 1 < opens.size() ? tracks[opens[i + 1]].start : tracks.back().end;
      core::release::Track t;
      t.position = fmt::format("{}{}", static_cast<char>('A' + k), i + 1);
      t.title = "Song " + t.position;
      // Rounds to whole seconds: a track from 3.0 s to 34.3 s lasts 31 s.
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
    // Grows the buffer to the side's place in frames: a place of 2.5 s at 48000 Hz makes it 120000
    // samples long before the side is appended.
    samples.resize(static_cast<std::size_t>(std::llround(p.at * rate)), 0.0f);
    GrooveSide fresh = p.side;  // rendering goes on from where it stopped
    const std::vector<float> side = fresh.render_all();
    samples.insert(samples.end(), side.begin(), side.end());
  }
  core::analyze::Recordings r;
  r.paths = {"take.wav"};
  // The whole take is analysed as a single recording file.
  r.analyses.push_back(analyzed_samples(samples, rate));
  auto result = core::analyze::analyze_loaded(r, release, core::analyze::AnalyzeOptions{});
  // A failed analysis is recorded as a nonfatal failure, and the empty analysis returned makes
  // later size assertions fail instead of reading an error.
  EXPECT_TRUE(result) << result.error().message();
  return result ? *result : core::analyze::AlbumAnalysis{};
}

void expect_kept(const Take& take, const core::analyze::AlbumAnalysis& a, double slack) {
  // Side reports are matched to take entries by index, so the analysis must list the sides in
  // recording order.
  ASSERT_EQ(a.sides.size(), take.size());
  for (std::size_t k = 0; k < take.size(); ++k) {
    const Placed& p = take[k];
    const core::analyze::SideReport& side = a.sides[k];
    SCOPED_TRACE("side " + side.name);
    EXPECT_LE(side.start, p.music_start() + kRounding)
        << "the side starts " << side.start - p.music_start() << " s into its music";
    EXPECT_GE(side.end, p.music_end() - kRounding - slack)
        << "the side ends " << p.music_end() - side.end << " s before its music does";
    // An early start beyond kEarliest plus slack passes only when flagged as doubtful or moved:
    // with music at 3.4 s and no slack, a start at 3.0 s needs a flag, since 3.0 < 3.15.
    if (side.start < p.music_start() - kEarliest - slack) {
      EXPECT_TRUE(side.start_doubtful || side.start_moved)
          << "the side starts " << p.music_start() - side.start << " s early, unflagged";
    }
    if (side.end > p.music_end() + kLatestEnd) {
      EXPECT_TRUE(side.end_doubtful) << "the side ends " << side.end - p.music_end()
                                     << " s after its music, unflagged";
    }
    const auto opens = p.openers();
    // There is one cut between each pair of listed tracks, so three openers give two cuts, and
    // cuts[i-1] belongs to opener i.
    ASSERT_EQ(side.cuts.size(), opens.size() - 1);
    for (std::size_t i = 1; i < opens.size(); ++i) {
      const double audible = p.audible_start(opens[i]);
      const double at = side.cuts[i - 1].at;
      // A cut after the audible start, which would clip music, or more than kEarliest plus slack
      // before it, must carry a flag.
      if (at > audible + kRounding || at < audible - kEarliest - slack) {
        EXPECT_TRUE(side.cuts[i - 1].flagged)
            << "cut " << i << " lies " << at - audible << " s from the track's start, unflagged";
      }
    }
    // A hidden track report is accepted only when it is marked quiet.
    EXPECT_FALSE(side.hidden && !side.hidden->quiet) << "an unlisted track is split off";
  }
}

void expect_cuts_at_music_or_flagged(const Take& take, const core::analyze::AlbumAnalysis& a,
                                     double late, bool right_unflagged) {
  ASSERT_EQ(a.sides.size(), 1u);
  const Placed& p = take[0];
  const auto opens = p.openers();
  ASSERT_EQ(a.sides[0].cuts.size(), opens.size() - 1);
  for (std::size_t i = 1; i < opens.size(); ++i) {
    const double audible = p.audible_start(opens[i]);
    const auto& cut = a.sides[0].cuts[i - 1];
    // Unlike in expect_kept, a cut more than `late` seconds into the music fails outright, flagged
    // or not.
    EXPECT_LE(cut.at, audible + late) << "cut " << i << " lies in the music";
    if (cut.at < audible - kEarliest) {
      EXPECT_TRUE(cut.flagged) << "cut " << i << " lies " << audible - cut.at
                               << " s before its music, unflagged";
    } else if (right_unflagged) {
      EXPECT_FALSE(cut.flagged) << "cut " << i << " is right, yet flagged";
    }
  }
}

Take mixed_side(const MixedSide& m, std::uint32_t rate) {
  GrooveNoise noise = pressing_noise(m.hiss);
  noise.warp_db = m.warp;
  noise.warp_hz = m.hz;
  if (m.hum) noise.hum_db = m.hiss - 10;
  noise.needle_drop = 0.4;
  noise.needle_drop_db = m.drop_db;
  noise.turn_secs = m.turn_secs;
  // A side built with the same noise and no tracks gives the groove's noise floor, and the intro,
  // fade and run-out levels are all set relative to it.
  const double floor = GrooveSide(rate, 1, 1, noise, {}, 1).noise_db();
  std::vector<GrooveTrack> tracks;
  double at = m.at;
  // Each track starts 2.5 s after the previous one ends: from at = 3 the starts are 3, 36.8 and
  // 64.0 s, and the music ends at 83.1 s.
  const double lengths[] = {31.3, 24.7, 19.1};
  for (std::size_t i = 0; i < 3; ++i) {
    // Levels alternate -16, -19, -16 dB, phrase lengths grow 3, 4, 5 s, and each track gets its
    // own phrase seed.
    GrooveTrack t{.start = at, .end = at + lengths[i], .level_db = i % 2 ? -19.0 : -16.0,
                  .phrase_db = 6, .phrase_secs = 3.0 + static_cast<double>(i),
                  .phrase_seed = m.seed * 7 + i, .note_every = 0.5, .note_db = 5};
    if (i == 0 && (m.above > 0 || m.steady)) {
      t.intro_secs = 5;
      if (m.steady) {
        t.intro_db = floor + (m.above > 0 ? m.above : 6);
        t.intro_swing_db = 0.5;
        t.intro_rise_db = 3;
      } else {
        t.intro_db = floor + m.above;
        t.pluck_every = m.every;
        // A pluck falls (above + 3) dB in 0.55 of the pluck interval: with above 6 and every 1.3
        // s, that is 9 / 0.715, about 12.6 dB/s.
        t.pluck_decay_db_per_sec = (m.above + 3) / (0.55 * m.every);
      }
    }
    if (i == 2 && m.fades) {
      t.fade_db_per_sec = 2.5;
      t.fade_to_db = floor + m.louder + 3;
    }
    tracks.push_back(t);
    at += lengths[i] + 2.5;
  }
  const double end = tracks.back().end;
  // The run-out noise starts where the last track ends.
  noise.run_out_from = end;
  if (m.lift) noise.arm_lift = end + 12;
  if (m.swish > 0) noise.run_out_swish_db = floor + m.louder + m.swish;
  // With `louder`, the first 12 s of run-out play `louder` dB over the floor.
  if (m.louder > 0) noise.stretches = {{end, end + 12, floor + m.louder}};
  // The recording runs 12 s past the music, or 16 s when the arm lifts at 12 s so that the lift is
  // heard; the side sits at 0 with every track listed.
  return Take{{GrooveSide(rate, 1, end + (m.lift ? 16 : 12), noise, tracks, m.seed), 0, {}}};
}

std::string described(const MixedSide& m, std::uint32_t rate) {
  // When `steady` is set and `above` is 0, the text shows 6 dB, the level mixed_side uses.
  const std::string opening =
      m.above > 0 || m.steady
          ? fmt::format("{} {} dB over{}", m.steady ? "a steady intro" : "notes",
                        m.above > 0 ? m.above : 6.0,
                        m.steady ? std::string() : fmt::format(" every {} s", m.every))
          : std::string("no soft opening");
  return fmt::format("{} Hz rate, hiss {} dB, {} dB warp at {} Hz, {:.2f} s a turn, {}, run-out {} dB "
                     "louder, swish {} dB, {}, {}, {}, drop {} dB, seed {}, music at {} s",
                     rate, m.hiss, m.warp, m.hz, m.turn_secs, opening, m.louder, m.swish,
                     m.lift ? "arm lift" : "no lift", m.hum ? "hum" : "no hum",
                     m.fades ? "fading" : "no fade", m.drop_db, m.seed, m.at);
}

}  // namespace testing_support
