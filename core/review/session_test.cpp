/*
 * Drives a review Session through scripted actions and checks its modes, messages, playback, view,
 * peak caching and saving, plus the free functions that build a saver and a peak reader. The
 * SessionTest fixture builds each Session from an album analysis, a release id, a FakePlayer, a
 * FakeSaver, a peak-reading lambda and a FakeClock, then feeds it Actions through apply and
 * inspects the Outcome and public fields. Saving is driven by explicit time points passed to
 * save_if_idle, or by flush, so timing stays deterministic.
 */
#include "core/review/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/album_reports.h"
#include "testing/audio_bytes.h"
#include "testing/fake_clock.h"
#include "testing/fake_player.h"
#include "testing/fake_saver.h"
#include "testing/temp_dir.h"

namespace core::review::session {
namespace {

using namespace std::chrono_literals;
using analyze::AlbumAnalysis;
using analyze::SideReport;
using testing::ElementsAre;
using testing::EndsWith;
using testing::StartsWith;
using testing_support::FakeClock;
using testing_support::FakePlayer;
using testing_support::FakeSaver;
using testing_support::TempDir;

// R converts seconds to frames; the comment at the first Play check shows 1 s as frame 44,100.
constexpr std::uint64_t R = testing_support::kReportRate;
// The cast truncates, so a fractional second rounds toward zero frames.
constexpr std::uint64_t s(double secs) { return static_cast<std::uint64_t>(secs * R); }

analyze::FileReport file(double secs) { return testing_support::file_report(secs); }

// Every track listed at 30 s, and the side's length flagged.
SideReport side(std::string name, std::size_t file_index, std::uint64_t start, std::uint64_t end,
                std::vector<std::uint64_t> cuts) {
  // Every track gets a listed length and the side a length flag, so a later Accept can be seen to
  // clear that flag on the written analysis.
  auto r = testing_support::side_report(std::move(name), file_index, start, end, std::move(cuts));
  for (auto& t : r.tracks) t.listed = 30.0;
  r.length_flagged = true;
  return r;
}

// One recording of 200 s: side A from 0 to 100 s with a cut at 1 s, side B from 100 s to 199 s.
AlbumAnalysis one_recording() {
  AlbumAnalysis a;
  a.files.push_back(file(200));
  // Both sides point at file 0, which is what the single-recording mapping case relies on to
  // refuse a swap.
  a.sides.push_back(side("A", 0, 0, s(100), {s(1)}));
  a.sides.push_back(side("B", 0, s(100), s(199), {s(150)}));
  return a;
}

// Two recordings of 100 s and 120 s, each holding one whole side, so swapping the mapping changes
// which file each side reads.
AlbumAnalysis two_recordings() {
  AlbumAnalysis a;
  a.files.push_back(file(100));
  a.files.push_back(file(120));
  a.sides.push_back(side("A", 0, 0, s(100), {s(40)}));
  a.sides.push_back(side("B", 1, 0, s(120), {s(60)}));
  return a;
}

// open may be called several times in one test; it replaces the session and player state, but the
// saver, clock and peak_reads members carry over between calls.
class SessionTest : public testing::Test {
 protected:
  void open(AlbumAnalysis analysis) {
    auto [p, state] = FakePlayer::make();
    player = state;
    // The reader counts every call so caching can be checked, always fails for recording 1, and
    // encodes `from % 7` in each column so reads at different starts give different peaks.
    PeakReader reader = [this](std::size_t recording, std::uint64_t from, std::uint64_t,
                               std::size_t columns) -> std::optional<Peaks> {
      ++peak_reads;
      if (recording == 1) return std::nullopt;
      return Peaks(columns, {-0.5f, static_cast<float>(from % 7)});
    };
    // The release id 1234 is what the attribution string is expected to end with.
    session = std::make_unique<Session>(Review(std::move(analysis), {}), 1234, std::move(p),
                                        saver.saver(), reader, clock);
  }
  Outcome act(Action a) { return session->apply(a); }
  // Substituting "(none)" keeps a failing equality readable instead of comparing against an empty
  // optional.
  std::string message() const { return session->message.value_or("(none)"); }

  FakeClock clock;
  FakeSaver saver;
  std::shared_ptr<FakePlayer::State> player;
  int peak_reads = 0;
  std::unique_ptr<Session> session;
};

TEST_F(SessionTest, StartsInNormalModeWithTheAttribution) {
  open(one_recording());
  EXPECT_THAT(session->attribution, StartsWith("Data provided by Discogs. "));
  EXPECT_THAT(session->attribution, EndsWith("/release/1234"));
  EXPECT_EQ(session->mode.name(), "normal");
  EXPECT_FALSE(session->message);
  EXPECT_EQ(session->zoom, 0u);
  EXPECT_FALSE(session->changed);
  EXPECT_EQ(Action(Action::SnapPrevGap{}).name(), "snap_prev_gap");
  EXPECT_EQ(Action(Action::Dismiss{}).name(), "dismiss");
}

// Play{-3, 3} around the cut at 1 s spans -2 s to 4 s; the start clamps to frame 0 and the end is
// 4 × 44,100 = 176,400.
TEST_F(SessionTest, PlaysAroundTheSelectedMarker) {
  open(one_recording());
  act(Action::Next{});  // the cut at 1 s, frame 44,100
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(act(Action::Play{-3, 3}).kind));
  EXPECT_THAT(player->plays, ElementsAre(FakePlayer::Play{0, 0, 176400}));
  EXPECT_EQ(session->playhead(), (player::Position{0, 0}));
  act(Action::Stop{});
  EXPECT_EQ(session->playhead(), std::nullopt);

  // PrevSide moves to side B; two Next steps reach its end marker at 199 s, so Play{0, 5} would
  // run to 204 s but is clipped at the 200 s recording end.
  act(Action::PrevSide{});  // side B, whose end lies 1 s before the end of the recording
  act(Action::Next{});
  act(Action::Next{});
  act(Action::Play{0, 5});
  EXPECT_EQ(player->plays.back(), (FakePlayer::Play{0, s(199), s(200)}));

  // A player failure becomes a "no sound:" message rather than an error outcome, and Dismiss
  // clears it.
  player->fail = "device gone";
  act(Action::Play{-1, 1});
  EXPECT_EQ(message(), "no sound: device gone");
  act(Action::Dismiss{});
  EXPECT_FALSE(session->message);
}

// A Quit with no changes leaves at once. After a Nudge marks the review changed, Quit opens
// confirm_quit, and any other action closes the question without acting.
TEST_F(SessionTest, QuitAsksOnlyWhenTheReviewChanged) {
  open(one_recording());
  EXPECT_TRUE(std::holds_alternative<Outcome::Quit>(act(Action::Quit{}).kind));

  open(one_recording());
  act(Action::Next{});
  act(Action::Nudge{100});
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(act(Action::Quit{}).kind));
  EXPECT_EQ(session->mode.name(), "confirm_quit");
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(act(Action::Next{}).kind));
  EXPECT_EQ(session->mode.name(), "normal");
  EXPECT_EQ(session->review.marker, Marker::cut(0));  // the question only closed
  act(Action::Quit{});
  // No save has been attempted yet; only the confirming Yes saves.
  EXPECT_EQ(saver.calls(), 0);
  EXPECT_TRUE(std::holds_alternative<Outcome::Quit>(act(Action::Yes{}).kind));
  EXPECT_EQ(saver.saves(), 1u);  // saved on the way out
}

// A failed save on confirmation keeps the session open in normal mode, leaves it marked changed
// and reports the error.
TEST_F(SessionTest, QuitStaysWhileTheCutsCannotBeSaved) {
  open(one_recording());
  saver.fail_with("Read-only file system (os error 30)");
  act(Action::Next{});
  act(Action::Nudge{100});
  act(Action::Quit{});
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(act(Action::Yes{}).kind));
  EXPECT_EQ(session->mode.name(), "normal");
  EXPECT_EQ(message(), "couldn't save the cuts: Read-only file system (os error 30)");
  EXPECT_TRUE(session->changed);

  saver.fail_with(std::nullopt);
  act(Action::Quit{});
  EXPECT_TRUE(std::holds_alternative<Outcome::Quit>(act(Action::Yes{}).kind));
  // calls counts attempts and saves counts successes: one failed attempt and then one that
  // succeeded.
  EXPECT_EQ(saver.calls(), 2);
  EXPECT_EQ(saver.saves(), 1u);
  EXPECT_FALSE(session->message);

  // A saver that always fails (read-only media): the second quit leaves, naming the failure.
  open(one_recording());
  saver.fail_with("Read-only file system (os error 30)");
  act(Action::Next{});
  act(Action::Nudge{100});
  session->flush();  // fails; nothing changes after it
  act(Action::Quit{});
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(act(Action::Yes{}).kind));
  EXPECT_EQ(message(), "couldn't save the cuts: Read-only file system (os error 30)");
  act(Action::Quit{});
  // Once a save has failed on a confirmed quit, the next confirmation leaves even though saving
  // still fails, and the failure message stays.
  EXPECT_EQ(session->mode.name(), "confirm_quit");
  EXPECT_TRUE(std::holds_alternative<Outcome::Quit>(act(Action::Yes{}).kind));
  EXPECT_EQ(message(), "couldn't save the cuts: Read-only file system (os error 30)");

  // Writing goes ahead: the tracks carry the cuts even when the file cannot be written.
  open(one_recording());
  saver.fail_with("Read-only file system (os error 30)");
  // Accept still yields a Write outcome when saving fails; the failure only shows as a message.
  EXPECT_TRUE(std::holds_alternative<Outcome::Write>(act(Action::Accept{}).kind));
  EXPECT_EQ(message(), "couldn't save the cuts: Read-only file system (os error 30)");
}

// Saving waits until half a second has passed since the last change: at t0 + 499 ms nothing is
// saved, and at t0 + 500 ms one save is made. Later calls with nothing new to save make no further
// attempts.
TEST_F(SessionTest, SavesHalfASecondAfterTheLastChange) {
  open(one_recording());
  auto t0 = clock.now();
  act(Action::Next{});
  session->save_if_idle(t0 + 1s);
  EXPECT_EQ(saver.calls(), 0);  // moving the selection changes nothing
  act(Action::Nudge{10});
  EXPECT_TRUE(session->changed);
  session->save_if_idle(t0 + 499ms);
  EXPECT_EQ(saver.calls(), 0);
  session->save_if_idle(t0 + 500ms);
  EXPECT_EQ(saver.calls(), 1);
  session->save_if_idle(t0 + 600ms);
  session->flush();
  EXPECT_EQ(saver.calls(), 1);
  ASSERT_EQ(saver.state().saves.size(), 1u);
  EXPECT_EQ(saver.state().saves[0], session->review.sides);
}

// After a failed save the session stays changed. Its failure message returns whenever a newer
// message is dismissed.
TEST_F(SessionTest, FailedSaveIsKeptAndTriedAgain) {
  open(one_recording());
  auto t0 = clock.now();
  saver.fail_with("No space left on device (os error 28)");
  act(Action::Next{});
  act(Action::Nudge{10});
  session->save_if_idle(t0 + 500ms);
  EXPECT_EQ(saver.calls(), 1);
  EXPECT_TRUE(session->changed);
  const std::string failure = "couldn't save the cuts: No space left on device (os error 28)";
  EXPECT_EQ(message(), failure);

  clock.advance(600ms);
  act(Action::Prev{});
  EXPECT_EQ(message(), failure);  // still unsaved, so still said
  act(Action::Delete{});
  EXPECT_EQ(message(), "select a cut first");
  act(Action::Dismiss{});
  EXPECT_EQ(message(), failure);

  // The retry waits half a second from the failed attempt at t0 + 500 ms, so t0 + 900 ms is
  // refused and t0 + 1000 ms tries again.
  session->save_if_idle(t0 + 900ms);  // too soon after the failure
  EXPECT_EQ(saver.calls(), 1);
  session->save_if_idle(t0 + 1000ms);
  EXPECT_EQ(saver.calls(), 2);

  saver.fail_with(std::nullopt);
  // flush saves at once, regardless of the idle timer; a success clears both changed and the
  // failure message.
  session->flush();
  EXPECT_EQ(saver.calls(), 3);
  EXPECT_EQ(saver.saves(), 1u);
  EXPECT_FALSE(session->changed);
  EXPECT_FALSE(session->message);
  act(Action::Dismiss{});
  EXPECT_FALSE(session->message);
}

// The side runs from 10 s to 110 s. A 2% margin of its 100 s length gives 8 s to 112 s, a width of
// 104 s.
TEST_F(SessionTest, ViewZoomAndScroll) {
  AlbumAnalysis a;
  a.files.push_back(file(200));
  a.sides.push_back(side("A", 0, s(10), s(110), {s(60)}));
  open(std::move(a));
  // The side and 2% of its length on each side; the start marker puts the window at lo.
  EXPECT_EQ(session->view(), (View{s(8), s(112)}));
  EXPECT_FALSE(session->uses_true_peaks());

  // Zooming in halves the width to 52 s, anchored at the lower edge: 8 s to 60 s.
  act(Action::ZoomIn{});
  EXPECT_EQ(session->view(), (View{s(8), s(60)}));
  // Scroll{0.5} moves the window by half its width, 26 s, to 34 s to 86 s.
  act(Action::Scroll{0.5});
  EXPECT_EQ(session->view(), (View{s(34), s(86)}));
  act(Action::Play{0, 1});
  act(Action::Stop{});
  EXPECT_EQ(session->view(), (View{s(34), s(86)}));
  act(Action::Next{});  // the cut at 60 s; the view follows it again
  EXPECT_EQ(session->view(), (View{s(34), s(86)}));
  // A large backward scroll is clamped at the side's lower edge of 8 s.
  act(Action::Scroll{-10});
  EXPECT_EQ(session->view(), (View{s(8), s(60)}));
  act(Action::Prev{});
  EXPECT_EQ(session->view(), (View{s(8), s(60)}));

  while (session->can_zoom_in()) act(Action::ZoomIn{});
  std::uint32_t deepest = session->zoom;
  act(Action::ZoomIn{});
  EXPECT_EQ(session->zoom, deepest);
  View v = session->view();
  EXPECT_GE(v.to - v.from, R / 2);
  EXPECT_LT(v.to - v.from, R);
  for (int i = 0; i < 40; ++i) act(Action::ZoomOut{});
  EXPECT_EQ(session->zoom, 0u);
}

TEST_F(SessionTest, TruePeaksAreCachedForAnUnchangedView) {
  open(one_recording());
  EXPECT_EQ(session->true_peaks(100), std::nullopt);  // the whole side is far wider than 10 s
  EXPECT_EQ(peak_reads, 0);
  // Four halvings shrink the view to roughly a sixteenth of the side, well under 10 s, so true
  // peaks apply.
  for (int i = 0; i < 4; ++i) act(Action::ZoomIn{});
  ASSERT_TRUE(session->uses_true_peaks());
  auto first = session->true_peaks(100);
  auto second = session->true_peaks(100);
  // Peaks are cached by view and column count: the same request reads once, while a new column
  // count or a scroll reads again.
  EXPECT_EQ(peak_reads, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 100u);
  EXPECT_EQ(first, second);
  session->true_peaks(50);
  EXPECT_EQ(peak_reads, 2);
  act(Action::Scroll{0.25});
  session->true_peaks(50);
  EXPECT_EQ(peak_reads, 3);
}

// Accept in the mapping popup marks a side, and Accept on the marked side unmarks it. Accept on a
// different side swaps the two sides' file indexes and returns to Mapping on the current side.
TEST_F(SessionTest, MappingPopupSwapsRecordings) {
  open(two_recordings());
  act(Action::Map{});
  EXPECT_EQ(session->mode, Mode(Mode::Mapping{0}));
  act(Action::Accept{});
  EXPECT_EQ(session->mode, Mode(Mode::Marked{0, 0}));
  act(Action::Accept{});  // the same side: only marked and unmarked
  EXPECT_EQ(session->mode, Mode(Mode::Mapping{0}));
  EXPECT_EQ(session->review.sides[0].file_index, 0u);

  act(Action::Accept{});
  act(Action::Next{});
  act(Action::Next{});  // not beyond the last side
  EXPECT_EQ(session->mode, Mode(Mode::Marked{0, 1}));
  act(Action::Accept{});
  EXPECT_EQ(session->mode, Mode(Mode::Mapping{1}));
  EXPECT_EQ(session->mode.name(), "mapping");
  EXPECT_EQ(session->review.sides[0].file_index, 1u);
  EXPECT_EQ(session->review.sides[1].file_index, 0u);
  EXPECT_TRUE(session->changed);

  // Stop closes the popup and clears the side's mapping flag.
  act(Action::Stop{});
  EXPECT_EQ(session->mode, Mode(Mode::Normal{}));
  EXPECT_FALSE(session->review.sides[0].mapping_flagged);
}

// With one recording the swap is refused with a message. Quit inside the popup only closes it.
TEST_F(SessionTest, MappingPopupOnOneRecording) {
  open(one_recording());
  act(Action::Map{});
  act(Action::Accept{});
  act(Action::Next{});
  act(Action::Accept{});
  EXPECT_EQ(message(), "one recording holds every side, so there is nothing to swap");
  EXPECT_EQ(session->mode, Mode(Mode::Mapping{1}));
  act(Action::Quit{});
  EXPECT_EQ(session->mode, Mode(Mode::Normal{}));
  EXPECT_FALSE(session->review.sides[0].mapping_flagged);
  EXPECT_FALSE(session->review.sides[1].mapping_flagged);
}

// Deleting side A's only cut leaves its two tracks one cut short. Accept then refuses, and it
// flags side A's mapping and side B's cut for attention.
TEST_F(SessionTest, AcceptWritesOnlyWhenEverySideHasItsCuts) {
  open(one_recording());
  act(Action::Next{});
  act(Action::Delete{});
  Outcome refused = act(Action::Accept{});
  EXPECT_TRUE(std::holds_alternative<Outcome::Continue>(refused.kind));
  EXPECT_EQ(message(), "side A needs 1 more cut");
  EXPECT_TRUE(session->review.sides[0].mapping_flagged);
  EXPECT_TRUE(session->review.sides[1].cuts[0].flagged);

  // Undo restores the cut. A successful Accept then clears the flags, stops the player and saves
  // once before writing.
  act(Action::Undo{});
  player->log.clear();
  Outcome done = act(Action::Accept{});
  auto* write = std::get_if<Outcome::Write>(&done.kind);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->analysis.sides.size(), 2u);
  EXPECT_FALSE(write->analysis.sides[0].length_flagged);
  EXPECT_FALSE(session->review.sides[1].cuts[0].flagged);
  EXPECT_THAT(player->log, ElementsAre("stop()"));
  EXPECT_EQ(saver.saves(), 1u);
}

// The saver writes a JSON file named after the first recording, beside it, and it records the
// release id and the recordings it checks against. Building a saver fails with not_found when any
// recording is missing.
TEST(SessionSaver, WritesBesideTheFirstRecording) {
  TempDir dir;
  std::string a = dir.write("a.wav", "first");
  std::string b = dir.write("b.wav", "second");
  AlbumAnalysis analysis = two_recordings();
  Review review(analysis, {});
  auto save = saver(77, {a, b}, review);
  ASSERT_TRUE(save);
  review.sides[0].cuts[0].frame = s(41);
  ASSERT_TRUE((*save)(review));
  auto loaded = saved::SavedCuts::load(dir.file("a.wav.platterhand.json"));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->release_id, 77u);
  EXPECT_EQ((*loaded)->sides, review.sides);
  EXPECT_TRUE((*loaded)->check_recordings({a, b}));

  auto missing = saver(77, {a, dir.file("gone.wav")}, review);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

// 1000 samples at 16384 are followed by 1000 at -8192 in 16-bit PCM. Two columns over 2000 frames
// take 1000 frames each, so the first column peaks at 0.5 and the second dips to -0.25.
TEST(SessionPeakReader, ReadsPeaksAndGivesUpOnUnreadableRecordings) {
  TempDir dir;
  std::vector<std::int32_t> samples;
  for (int i = 0; i < 2000; ++i) samples.push_back(i < 1000 ? 16384 : -8192);
  std::string wav = dir.write("a.wav", testing_support::wav_pcm(samples, 1, 44100, 16));
  AlbumAnalysis analysis;
  analysis.files.push_back(file(1));
  analysis.files.push_back(file(1));
  PeakReader reader = peak_reader({wav, dir.file("gone.wav")}, analysis);
  auto peaks = reader(0, 0, 2000, 2);
  ASSERT_TRUE(peaks);
  ASSERT_EQ(peaks->size(), 2u);
  EXPECT_FLOAT_EQ((*peaks)[0].second, 0.5f);
  EXPECT_FLOAT_EQ((*peaks)[1].first, -0.25f);
  // A recording that cannot be read is remembered as unreadable and is not retried even after the
  // file appears. An index past the known recordings also yields no peaks.
  EXPECT_EQ(reader(1, 0, 100, 2), std::nullopt);
  dir.write("gone.wav", wav);
  EXPECT_EQ(reader(1, 0, 100, 2), std::nullopt);  // not tried again
  EXPECT_EQ(reader(5, 0, 100, 2), std::nullopt);
}

}  // namespace
}  // namespace core::review::session
