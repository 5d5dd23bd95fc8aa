/*
 * Checks the export layer end to end: the text of each error, the summary lines of a finished
 * export, how an output format and gain mode are chosen, where part files go, how a release and
 * its analysis become a plan of jobs, how the worker pool runs them, and how album gain is
 * measured. The fixtures `album()`, `two_sides()` and `settings()` build a matching two-side
 * record, a six-track release and a FLAC export, and each planning test changes one of them and
 * reads the resulting jobs or error. `run_parallel` is driven with small lambdas whose timing is
 * arranged so that ordering, lowest-index failure, cancel and exceptions can be observed.
 * `album_gain_db` reads WAV files written into a `TempDir`, while `Sink` or `CancelAt` collects
 * its progress steps and answers its cancel questions.
 */
#include "core/export/export.h"
#include "core/export/pool.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/export/tags_test_support.h"
#include "testing/audio_bytes.h"
#include "testing/temp_dir.h"

namespace core::export_ {
namespace {

using testing_support::TempDir;
using Fmt = config::OutputFormat;

// Collects every reported step and answers cancel from a flag, so a test can stop a run before it
// starts and afterwards read what was reported.
class Sink : public progress::Progress {
 public:
  void report(progress::Step step) override {
    // Workers of `run_parallel` may report at the same time, so appends to `steps` are serialised;
    // tests read `steps` only after the run has returned.
    std::lock_guard lock(mutex_);
    steps.push_back(std::move(step));
  }
  // Read from worker threads while the test thread may have set it, hence the atomic.
  bool cancelled() override { return cancel.load(); }
  std::atomic<bool> cancel{false};
  std::mutex mutex_;
  std::vector<progress::Step> steps;
};

// ---- Errors and report read-outs --------------------------------------------------------------

TEST(ExportError, Texts) {
  // Each existing path follows the header on its own line, indented by two spaces and unquoted
  // even when it holds a space.
  EXPECT_EQ(ExportError(ExportError::Exists{{"out/a.flac", "out/b c.flac"}}).message(),
            "these files already exist (use --overwrite to replace them):\n  out/a.flac\n  out/b c.flac");
  EXPECT_EQ(ExportError(ExportError::Collision{"out/x.flac"}).message(),
            "two tracks would be written to out/x.flac; add {track} or {title} to the output template");
  // The raw byte in the path comes out as a three-byte sequence in the message, and the OS error's
  // own text is appended as is.
  EXPECT_EQ(ExportError(ExportError::Write{"o/\xff.wav", base::os_error(28)}).message(),
            "could not write o/\xEF\xBF\xBD.wav: " + base::os_error(28).message());
  EXPECT_EQ(ExportError(ExportError::Encode{"a", "the track is empty"}).message(),
            "could not encode a: the track is empty");
  EXPECT_EQ(ExportError(ExportError::Tag{"a", "cover art: x"}).message(), "could not tag a: cover art: x");
  EXPECT_EQ(ExportError(ExportError::Verify{"a", "y"}).message(), "verification failed for a: y");
  EXPECT_EQ(ExportError(ExportError::Cancelled{}).message(), "cancelled; nothing written");
  // The second field switches the wording from "two tracks" to a track overwriting the cover art
  // file.
  EXPECT_EQ(ExportError(ExportError::Collision{"out/folder.jpg", true}).message(),
            "a track would overwrite the cover art file out/folder.jpg; change the output template");
  EXPECT_EQ(ExportError(ExportError::Recording{"m/side-A.wav", "m/a.wav"}).message(),
            "the track m/side-A.wav would overwrite the recording m/a.wav; choose another output folder or template");
  EXPECT_EQ(ExportError(ExportError::Changed{"m/a.wav"}).message(),
            "the recording m/a.wav has changed since it was analysed; analyse it again");
  EXPECT_EQ(ExportError(ExportError::Busy{"out/A"}).message(),
            "another export is writing to out/A; wait until it has finished");
  EXPECT_EQ(ExportError(ExportError::Recording{"m/folder.jpg", "m/a.wav", true}).message(),
            "the cover art file m/folder.jpg would overwrite the recording m/a.wav; choose another output folder or "
            "template");
  EXPECT_EQ(ExportError(ExportError::Record{"o/.platterhand-export.commit"}).message(),
            "o/.platterhand-export.commit was not written by this program's last export; remove it or move it away");
  // With the flag set, the message describes an unreadable record rather than one written by some
  // other export.
  EXPECT_EQ(ExportError(ExportError::Record{"o/.platterhand-export.commit", true}).message(),
            "o/.platterhand-export.commit is the record of an interrupted export that this version can't read "
            "(damaged, or written by a later version); move it away only once that export's files are as they "
            "should be");
  // What recovery kept aside follows the error, a line each.
  ExportError with_notes(ExportError::Busy{"out/A"});
  // Notes are appended after the main message, each on a line of its own.
  with_notes.notes = {"n1", "n2"};
  EXPECT_EQ(with_notes.message(), "another export is writing to out/A; wait until it has finished\nn1\nn2");
  const auto audio = audio::AudioError::corrupt("r.wav", "the file ends before the track does");
  // An audio error wrapped in an export error keeps its message unchanged.
  EXPECT_EQ(ExportError(audio).message(), audio.message());
}

// Every file here is 96 kHz stereo, which is why each expected format line ends in "96 kHz
// stereo"; only bits, float and container vary.
analyze::FileReport file(std::string path, std::uint16_t bits, bool is_float,
                         audio::Container c = audio::Container::Wav) {
  analyze::FileReport f;
  f.path = std::move(path);
  f.info.sample_rate = 96000;
  f.info.channels = 2;
  f.info.bits = bits;
  f.info.float_ = is_float;
  f.info.container = c;
  return f;
}

// A written track names its source by index into `AlbumAnalysis::files`, which is how
// `format_lines` finds the source's depth.
WrittenTrack written(std::size_t source, std::uint16_t bits, bool is_float, bool dithered = false) {
  WrittenTrack t;
  t.source = source;
  t.bits = bits;
  t.float_ = is_float;
  t.dithered = dithered;
  return t;
}

TEST(ExportReport, FormatLinesAndDitheredDepths) {
  analyze::AlbumAnalysis a;
  a.files = {file("a.wav", 16, false), file("b.aiff", 16, false, audio::Container::Aiff),
             file("c.wav", 32, true)};
  ExportReport empty;
  // With nothing written there are no lines and no dithered depths, whatever the analysis holds.
  EXPECT_TRUE(empty.format_lines(a, Fmt::Flac).empty());
  EXPECT_TRUE(empty.dithered_depths().empty());

  ExportReport same;
  same.written = {written(0, 16, false), written(1, 16, false)};
  // Two tracks written in the same format from sources of the same format collapse into a single
  // line.
  EXPECT_EQ(same.format_lines(a, Fmt::Flac), (std::vector<std::string>{"FLAC 16-bit / 96 kHz stereo"}));

  ExportReport widened;
  // A dithered 24-bit track from a 16-bit source names the source depth in brackets, and the plain
  // 16-bit track gets a line of its own.
  widened.written = {written(0, 24, false, true), written(0, 16, false)};
  EXPECT_EQ(widened.format_lines(a, Fmt::Wav),
            (std::vector<std::string>{"WAV 24-bit / 96 kHz stereo (from 16-bit)", "WAV 16-bit / 96 kHz stereo"}));

  ExportReport floats;
  // A float source written to FLAC describes the whole source format and the reason for the
  // change.
  floats.written = {written(2, 24, false, true)};
  EXPECT_EQ(floats.format_lines(a, Fmt::Flac),
            (std::vector<std::string>{
                "FLAC 24-bit / 96 kHz stereo (from WAV 32-bit float / 96 kHz stereo; FLAC has no float)"}));

  ExportReport depths;
  // Depths of dithered tracks only, sorted and without repeats: 24, 16, 24 give {16, 24}, and the
  // undithered 32-bit float track is left out.
  depths.written = {written(0, 24, false, true), written(0, 16, false, true), written(0, 24, false, true),
                    written(0, 32, true, false)};
  EXPECT_EQ(depths.dithered_depths(), (std::vector<std::uint16_t>{16, 24}));
}

// ---- Formats ----------------------------------------------------------------------------------

TEST(OutputFormat, TheSixRowsOfTheTable) {
  audio::AudioInfo f32;
  f32.bits = 32;
  f32.float_ = true;
  audio::AudioInfo i16;
  i16.bits = 16;
  audio::AudioInfo i24;
  i24.bits = 24;
  const std::optional<AlbumGain> none;
  // The factor 2.0 is what later appears in `FloatGain` and in the `Requantize` scales.
  const std::optional<AlbumGain> g = AlbumGain{6.0, 2.0};
  struct Row {
    audio::AudioInfo src;
    Fmt out;
    std::optional<AlbumGain> gain;
    bool to24;
    OutputSpec spec;
    GainMode mode;
  };
  // In every Requantize row the scale is the gain factor (1 without gain) times 2^(out − in bits)
  // for integer sources, or times 2^(out − 1) for float ones: 16-bit to 24 with factor 2 gives
  // 2^8·2 = 512, and float to 24 without gain gives 2^23 = 8388608.
  const Row rows[] = {
      {f32, Fmt::Flac, none, false, {24, false}, GainMode::Requantize{24, 8388608.0}},
      {f32, Fmt::Flac, g, false, {24, false}, GainMode::Requantize{24, 16777216.0}},
      {f32, Fmt::Wav, none, true, {32, true}, GainMode::Copy{}},
      {f32, Fmt::Wav, g, false, {32, true}, GainMode::FloatGain{2.0}},
      {i16, Fmt::Flac, none, true, {16, false}, GainMode::Copy{}},  // to_24_bit alone changes nothing
      {i24, Fmt::Wav, none, false, {24, false}, GainMode::Copy{}},
      {i24, Fmt::Flac, g, true, {24, false}, GainMode::Requantize{24, 2.0}},
      {i16, Fmt::Wav, g, false, {16, false}, GainMode::Requantize{16, 2.0}},
      {i16, Fmt::Flac, g, true, {24, false}, GainMode::Requantize{24, 512.0}},
  };
  for (const Row& r : rows) {
    // The source depth and format name are streamed into each failure so a broken row can be told
    // apart.
    const Format f = output_format(r.src, r.out, r.gain, r.to24);
    EXPECT_EQ(f.spec, r.spec) << r.src.bits << " " << config::format_name(r.out);
    EXPECT_EQ(f.gain, r.mode) << r.src.bits << " " << config::format_name(r.out);
  }
}

TEST(PartPath, BesideTheFinalFile) {
  // The part file sits in the final file's folder, named with a leading dot, the final name,
  // ".part." and the extension.
  EXPECT_EQ(part_path("out/A/01 Intro.flac", "flac"), "out/A/.01 Intro.flac.part.flac");
  EXPECT_EQ(part_path("x.wav", "wav"), ".x.wav.part.wav");
  EXPECT_EQ(part_path("out/..", "flac"), "out/../..part.flac");  // no file name: an empty one
}

// ---- Planning ---------------------------------------------------------------------------------

release::Track track(std::string pos, std::string title) {
  release::Track t;
  t.position = std::move(pos);
  t.title = std::move(title);
  return t;
}

// Six tracks at positions A1–B3, so each side of `album()` has one listed track per analysed
// track.
release::Release two_sides() {
  release::Release r;
  r.id = 42;
  r.artist = "Band";
  r.title = "Record";
  r.year = 1977;
  r.labels = {{"Label", std::string("CAT 1")}};
  r.tracks = {track("A1", "Intro"), track("A2", "Two"), track("A3", "Three"),
              track("B1", "Four"), track("B2", "Five"), track("B3", "Six")};
  return r;
}

// `index` is the position of the track in `Release::tracks`; `plan` refuses an index that is not
// there.
analyze::TrackReport report(std::size_t index, std::uint64_t start, std::uint64_t end, bool flagged = false) {
  analyze::TrackReport t;
  t.index = index;
  t.start_frame = start;
  t.end_frame = end;
  t.flagged = flagged;
  return t;
}

// Side A (three tracks and a hidden one) in a.wav, side B (three tracks) in b.wav.
analyze::AlbumAnalysis album() {
  analyze::AlbumAnalysis a;
  a.files = {file("a.wav", 16, false), file("b.wav", 16, false)};
  analyze::SideReport s;
  s.name = "A";
  s.disc = 1;
  s.file = 0;
  s.start_frame = 0;
  s.end_frame = 300;
  s.tracks = {report(0, 0, 100), report(1, 100, 200, true), report(2, 200, 300)};
  // A hidden track after side A's last listed track, at frames 300 to 400 of a.wav.
  s.hidden = analyze::HiddenReport{0, 0, 300, 400, false};
  a.sides.push_back(s);
  s.name = "B";
  s.file = 1;
  s.tracks = {report(3, 0, 100), report(4, 100, 200), report(5, 200, 300)};
  s.hidden.reset();
  a.sides.push_back(s);
  return a;
}

// `parse` is dereferenced without a check, so every template passed here must be valid.
ExportSettings settings(const std::string& out, std::string_view tmpl = "{side}/{track} {title}.{ext}") {
  ExportSettings s;
  s.out_dir = out;
  s.template_ = *template_::Template::parse(tmpl);
  s.format = Fmt::Flac;
  return s;
}

TEST(Plan, NumbersTagsNamesAndJobs) {
  // No album gain, so each job copies its samples as they are (see the checks below).
  const auto p = plan(album(), two_sides(), settings("out"), std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  // Six listed tracks plus side A's hidden one.
  ASSERT_EQ(p->jobs.size(), 7u);
  const std::vector<std::uint32_t> numbers{1, 2, 3, 4, 5, 6, 7};
  for (std::size_t k = 0; k < 7; ++k) {
    const Job& j = p->jobs[k];
    EXPECT_EQ(j.track.number, numbers[k]);
    // Each job's seed is its position plus one, so no two jobs share a seed.
    EXPECT_EQ(j.seed, k + 1);
    // The total counts the hidden track too.
    EXPECT_EQ(tags::values(j.tags, "TRACKTOTAL"), (std::vector<std::string_view>{"7"}));
    EXPECT_EQ(tags::values(j.tags, "TRACKNUMBER")[0], std::to_string(numbers[k]));
    EXPECT_EQ(j.gain, GainMode(GainMode::Copy{}));
    EXPECT_EQ(j.spec, (OutputSpec{16, false}));
  }
  const Job& first = p->jobs[0];
  EXPECT_EQ(first.track.path, "out/A/01 Intro.flac");
  // The part path is `part_path` of the track path with the format's extension.
  EXPECT_EQ(first.part, "out/A/.01 Intro.flac.part.flac");
  EXPECT_EQ(first.source, "a.wav");
  EXPECT_EQ(first.track.position, "A1");
  EXPECT_EQ(first.track.frames, 100u);
  EXPECT_TRUE(p->jobs[1].track.flagged);

  const Job& hidden = p->jobs[3];
  EXPECT_TRUE(hidden.track.hidden);
  EXPECT_FALSE(hidden.track.flagged);
  EXPECT_EQ(hidden.track.title, "Untitled");
  EXPECT_EQ(hidden.track.position, "");
  EXPECT_EQ(hidden.track.path, "out/A/04 Untitled.flac");
  EXPECT_EQ(hidden.start, 300u);
  EXPECT_EQ(hidden.end, 400u);
  // Numbering runs on across sides of one disc, so side B's first track is 5 and is written under
  // the B folder.
  EXPECT_EQ(p->jobs[4].track.path, "out/B/05 Four.flac");
  EXPECT_EQ(p->jobs[4].source, "b.wav");
  EXPECT_EQ(p->jobs[4].track.source, 1u);
  // No cover image was set, so no cover files are planned.
  EXPECT_TRUE(p->covers.empty());
}

TEST(Plan, NumberingEdgeCases) {
  // A track missing from the layout continues the side's count; a hidden track on a side without
  // listed tracks is number 1.
  auto a = album();
  auto r = two_sides();
  r.tracks.push_back(track("", "Bonus"));  // no position: not laid on side A or B
  // An analysed track with index 6 is the positionless "Bonus" track, placed after side B's three,
  // so it becomes number 8.
  a.sides[1].tracks.push_back(report(6, 300, 350));
  analyze::SideReport empty;
  empty.name = "C";
  empty.disc = 2;
  empty.file = 1;
  empty.hidden = analyze::HiddenReport{0, 0, 400, 500, false};
  a.sides.push_back(empty);
  auto p = plan(a, r, settings("out", "{disc}-{side}-{track} {title}.{ext}"), std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_EQ(p->jobs.size(), 9u);
  EXPECT_EQ(p->jobs[7].track.number, 8u);
  // Side C is on disc 2 and has only a hidden track, which starts the numbering there at 1.
  EXPECT_EQ(p->jobs[8].track.number, 1u);
  EXPECT_EQ(p->jobs[8].track.disc, 2u);

  // A three-disc release: a track of disc 1 is tagged disc 1 of 3, in FLAC and in WAV.
  auto three = two_sides();
  // Sides C to F add two more discs, so a disc-1 track is tagged disc 1 of 3.
  for (const char* pos : {"C1", "D1", "E1", "F1"}) three.tracks.push_back(track(pos, std::string("On ") + pos));
  auto p3 = plan(album(), three, settings("out"), std::nullopt);
  ASSERT_TRUE(p3) << p3.error().message();
  EXPECT_EQ(p3->jobs[0].track.disc, 1u);
  EXPECT_EQ(tags::values(p3->jobs[0].tags, "DISCNUMBER"), (std::vector<std::string_view>{"1"}));
  EXPECT_EQ(tags::values(p3->jobs[0].tags, "DISCTOTAL"), (std::vector<std::string_view>{"3"}));
  auto chunks = tags::wav_chunks(p3->jobs[0].tags, nullptr);
  ASSERT_TRUE(chunks);
  bool tpos = false;
  // The first 18 bytes of the head are skipped before the ID3 frames are parsed from the rest plus
  // the tail.
  for (const auto& f : export_fixtures::id3_frames(chunks->head.substr(18) + chunks->tail)) {
    if (f.id == "TPOS") {
      tpos = true;
      EXPECT_EQ(f.body, "\x03" "1/3");
    }
  }
  EXPECT_TRUE(tpos);

  // A quiet run-out is no hidden track.
  auto quiet = album();
  // Marking the run-out quiet drops the hidden job, leaving the six listed tracks.
  quiet.sides[0].hidden->quiet = true;
  EXPECT_EQ(plan(quiet, two_sides(), settings("out"), std::nullopt)->jobs.size(), 6u);
}

TEST(Plan, Collisions) {
  // A template without the track's name puts every track on one path.
  auto same = plan(album(), two_sides(), settings("out", "{album}.{ext}"), std::nullopt);
  // Planning stops at the first repeated path and reports it.
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "two tracks would be written to out/Record.flac; add {track} or {title} to the output template");

  // Names differing only in case are one file on a case-insensitive volume.
  auto r = two_sides();
  // "Intro" and "intro" differ only in case, which counts as a collision; the lower-case path is
  // the one reported.
  r.tracks[1].title = "intro";
  auto cased = plan(album(), r, settings("out", "{title}.{ext}"), std::nullopt);
  ASSERT_FALSE(cased);
  ASSERT_TRUE(cased.error().is<ExportError::Collision>());
  EXPECT_EQ(std::get<ExportError::Collision>(cased.error().kind).path, "out/intro.flac");

  // A track named like the cover file would be replaced by the cover.
  auto s = settings("out", "{title}.{ext}");
  s.format = Fmt::Flac;
  s.cover = CoverImage{"\xFF\xD8\xFF", ImageKind::Jpeg};
  auto cover_name = two_sides();
  // "Folder.jpg" collides with the cover file "folder.jpg" regardless of case, and the message
  // names the cover path.
  cover_name.tracks[2].title = "Folder";
  auto s2 = settings("out", "{title}.jpg");
  s2.cover = CoverImage{"\xFF\xD8\xFF", ImageKind::Jpeg};
  auto hit = plan(album(), cover_name, s2, std::nullopt);
  ASSERT_FALSE(hit);
  ASSERT_TRUE(hit.error().is<ExportError::Collision>());
  EXPECT_EQ(hit.error().message(), "a track would overwrite the cover art file out/folder.jpg; change the output template");
  // With the ".flac" extension the same titles do not reach the cover's name, so the plan
  // succeeds.
  EXPECT_TRUE(plan(album(), two_sides(), s, std::nullopt));
}

TEST(Plan, NoNameStartsWithADot) {
  auto r = two_sides();
  // Only the first character of a name is replaced: "...And Then" becomes "_..And Then", so
  // neither the folder nor the file is hidden.
  r.title = ".Record";
  r.tracks[0].title = "...And Then";
  r.tracks[1].title = ".hidden";
  auto p = plan(album(), r, settings("out", "{album}/{title}.{ext}"), std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->jobs[0].track.path, "out/_Record/_..And Then.flac");
  // The part file still begins with its own dot, in front of the underscore.
  EXPECT_EQ(p->jobs[0].part, "out/_Record/._..And Then.flac.part.flac");
  EXPECT_EQ(p->jobs[1].track.path, "out/_Record/_hidden.flac");
  EXPECT_EQ(p->jobs[2].track.path, "out/_Record/Three.flac");
}

TEST(Plan, LineAndParagraphSeparatorsBecomeSpacesInNames) {
  auto r = two_sides();
  // The byte sequences in both titles come out as plain spaces in the path.
  r.title = "Live\xE2\x80\xA8" "Album";
  r.tracks[0].title = "One\xE2\x80\xA9Two";
  auto p = plan(album(), r, settings("out", "{album}/{title}.{ext}"), std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->jobs[0].track.path, "out/Live Album/One Two.flac");
}

TEST(Plan, ARecordingIsNeverATarget) {
  TempDir dir;
  auto a = album();
  a.files[0].path = dir.write("side-A.wav", "a recording");
  a.files[1].path = dir.write("side-B.wav", "b recording");
  // A hard link to side B and a symbolic link to side A: each must be recognised as the recording
  // itself, not by its name alone.
  ASSERT_EQ(::link(a.files[1].path.c_str(), dir.file("linked.wav").c_str()), 0);
  ASSERT_EQ(::symlink(a.files[0].path.c_str(), dir.file("pointer.wav").c_str()), 0);
  struct Case {
    const char* title;  // of track A1, written as "{title}.wav" into the recordings' folder
    const char* recording;
  };
  // Each title makes the track's path land on one of the recording, the hard link or the symbolic
  // link; the expected message names the recording as listed in the analysis.
  const Case cases[] = {{"side-A", "side-A.wav"}, {"linked", "side-B.wav"}, {"pointer", "side-A.wav"}};
  for (const Case& c : cases) {
    auto r = two_sides();
    r.tracks[0].title = c.title;
    // `--overwrite` does not lift this refusal.
    for (bool overwrite : {false, true}) {
      auto s = settings(dir.path(), "{title}.{ext}");
      s.format = Fmt::Wav;
      s.overwrite = overwrite;
      auto p = plan(a, r, s, std::nullopt);
      ASSERT_FALSE(p) << c.title;
      EXPECT_EQ(p.error().message(), "the track " + dir.file(std::string(c.title) + ".wav") +
                                         " would overwrite the recording " + dir.file(c.recording) +
                                         "; choose another output folder or template");
    }
  }
  // A cover file that is a recording.
  auto s = settings(dir.path(), "{title}.{ext}");
  s.cover = CoverImage{"\xFF\xD8\xFF", ImageKind::Jpeg};
  // A cover named folder.jpg that is a symbolic link to side B must be refused in the same way.
  ASSERT_EQ(::symlink(a.files[1].path.c_str(), dir.file("folder.jpg").c_str()), 0);
  s.overwrite = true;
  auto cover = plan(a, two_sides(), s, std::nullopt);
  ASSERT_FALSE(cover);
  EXPECT_TRUE(cover.error().is<ExportError::Recording>());
  EXPECT_EQ(std::get<ExportError::Recording>(cover.error().kind).recording, a.files[1].path);
  EXPECT_EQ(cover.error().message(), "the cover art file " + dir.file("folder.jpg") + " would overwrite the recording " +
                                         a.files[1].path + "; choose another output folder or template");
  // Names that do not exist yet are no recording.
  auto fresh = settings(dir.file("new"), "{title}.{ext}");
  // The output folder does not exist yet, so nothing in it can be a recording.
  EXPECT_TRUE(plan(a, two_sides(), fresh, std::nullopt));
}

TEST(Plan, CoversAndExistingFiles) {
  TempDir dir;
  auto s = settings(dir.path());
  s.cover = CoverImage{"png", ImageKind::Png};
  auto p = plan(album(), two_sides(), s, std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  // One cover per folder that tracks are written to, in the order the sides are planned.
  EXPECT_EQ(p->covers, (std::vector<std::string>{dir.path() + "/A/folder.png", dir.path() + "/B/folder.png"}));

  ASSERT_EQ(::mkdir((dir.path() + "/A").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/B").c_str(), 0777), 0);
  dir.write("A/folder.png", "x");
  dir.write("B/07 Six.flac", "x");
  // A dangling link is something the export would replace, so it counts.
  ASSERT_EQ(::symlink("nowhere", (dir.path() + "/A/02 Two.flac").c_str()), 0);
  auto exists = plan(album(), two_sides(), s, std::nullopt);
  ASSERT_FALSE(exists);
  // Existing tracks are listed in job order and existing covers after them.
  EXPECT_EQ(exists.error().message(),
            "these files already exist (use --overwrite to replace them):\n  " + dir.path() + "/A/02 Two.flac\n  " +
                dir.path() + "/B/07 Six.flac\n  " + dir.path() + "/A/folder.png");

  s.overwrite = true;
  // With overwrite the same existing files are accepted.
  EXPECT_TRUE(plan(album(), two_sides(), s, std::nullopt));
}

TEST(Plan, GainAndFormatsPerSource) {
  auto a = album();
  // Side B now comes from a 32-bit float file, so its jobs get a different format from side A's.
  a.files[1] = file("b.wav", 32, true);
  auto s = settings("out");
  s.to_24_bit = true;
  auto flac = plan(a, two_sides(), s, AlbumGain{6.0, 2.0});
  ASSERT_TRUE(flac);
  // A 16-bit source widened to 24 with factor 2 is requantized at 2^8·2 = 512 and dithered.
  EXPECT_EQ(flac->jobs[0].gain, GainMode(GainMode::Requantize{24, 512.0}));
  EXPECT_TRUE(flac->jobs[0].track.dithered);
  EXPECT_EQ(flac->jobs[0].track.bits, 24);
  // The float source to 24-bit FLAC is scaled by 2^23·2.
  EXPECT_EQ(flac->jobs[4].gain, GainMode(GainMode::Requantize{24, 16777216.0}));

  s.format = Fmt::Wav;
  auto wav = plan(a, two_sides(), s, std::nullopt);
  ASSERT_TRUE(wav);
  // Without gain, `to_24_bit` leaves the 16-bit source copied at 16 bits.
  EXPECT_EQ(wav->jobs[0].gain, GainMode(GainMode::Copy{}));
  EXPECT_EQ(wav->jobs[0].track.bits, 16);
  // A float source written to WAV stays 32-bit float and needs no dither.
  EXPECT_EQ(wav->jobs[4].spec, (OutputSpec{32, true}));
  EXPECT_EQ(wav->jobs[4].track.path, "out/B/05 Four.wav");
  EXPECT_FALSE(wav->jobs[4].track.dithered);
}

TEST(Plan, AnAnalysisOfAnotherReleaseIsRefused) {
  auto a = album();
  // Track index 99 has no track in a six-track release; the plan fails with an `Encode` error.
  a.sides[1].tracks[0].index = 99;
  auto p = plan(a, two_sides(), settings("out"), std::nullopt);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is<ExportError::Encode>());
  auto b = album();
  // Side A points at a file index beyond the two analysed files.
  b.sides[0].file = 5;
  EXPECT_FALSE(plan(b, two_sides(), settings("out"), std::nullopt));
}

// ---- The worker pool --------------------------------------------------------------------------

TEST(RunParallel, ResultsInOrderAndTheLowestFailureWins) {
  Sink sink;
  // Results come back indexed by item, whatever order the workers finished in.
  auto ok = run_parallel(50, sink, [](std::size_t i) -> Result<std::size_t, ExportError> { return i * i; });
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ((*ok)[i], i * i);

  // Zero items give an empty result without calling the function.
  EXPECT_TRUE(run_parallel(0, sink, [](std::size_t) -> Result<int, ExportError> { return 1; })->empty());

  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    // Repeated so that different thread timings are tried; item 7 fails at once while item 3
    // sleeps first.
    auto r = run_parallel(10, sink, [&](std::size_t i) -> Result<int, ExportError> {
      ++ran;
      // Item 7 fails first and fast; item 3 fails later. Item 3 must still be the one reported.
      if (i == 7) return fail(ExportError(ExportError::Encode{"7", "seven"}));
      if (i == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return fail(ExportError(ExportError::Encode{"3", "three"}));
      }
      return 0;
    });
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<ExportError::Encode>()) << r.error().message();
    // The lowest failing index is reported, not the first failure in time.
    EXPECT_EQ(std::get<ExportError::Encode>(r.error().kind).path, "3");
  }
}

TEST(RunParallel, CancelAndExceptions) {
  Sink sink;
  // Cancel is set before the run, so no item may start at all.
  sink.cancel = true;
  std::atomic<int> ran{0};
  auto c = run_parallel(5, sink, [&](std::size_t) -> Result<int, ExportError> {
    ++ran;
    return 0;
  });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cancelled; nothing written");
  EXPECT_EQ(ran.load(), 0);

  Sink calm;
  auto t = run_parallel(4, calm, [](std::size_t i) -> Result<int, ExportError> {
    // A thrown exception becomes an error whose message carries the exception's text.
    if (i == 2) throw std::runtime_error("boom");
    return 0;
  });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "the export stopped unexpectedly: boom");
}

// The two-stage form: every part of an item's second stage sees the item's own first value,
// the first values come back in index order, and the lowest failing index wins whichever stage
// failed (its first stage's error before its parts', a lower part's before a higher's).
TEST(RunParallel, TwoStagesInPartsInOrderAndTheLowestFailureWins) {
  Sink sink;
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  // The second lambda gives each item's part count (i % 4, so item 0 has none), and the third runs
  // one part with the item's first value.
  auto ok = run_parallel(
      40, sink, [](std::size_t i) -> Result<std::size_t, ExportError> { return i * i; },
      [](std::size_t i) { return i % 4; },
      [&](std::size_t i, std::size_t k, const std::size_t& v) -> Result<void, ExportError> {
        std::lock_guard<std::mutex> hold(lock);
        // A pair is recorded only if the part received its own item's first value.
        if (v == i * i) seen.emplace_back(i, k);
        return {};
      });
  ASSERT_TRUE(ok);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ((*ok)[i], i * i);
  std::sort(seen.begin(), seen.end());
  std::vector<std::pair<std::size_t, std::size_t>> want;
  for (std::size_t i = 0; i < 40; ++i)
    for (std::size_t k = 0; k < i % 4; ++k) want.emplace_back(i, k);
  EXPECT_EQ(seen, want);

  for (int round = 0; round < 20; ++round) {
    std::atomic<int> parts_after_failed_first{0};
    auto r = run_parallel(
        10, sink,
        [](std::size_t i) -> Result<int, ExportError> {
          if (i == 7) return fail(ExportError(ExportError::Encode{"7", "first"}));
          return 0;
        },
        [](std::size_t) { return std::size_t{3}; },
        [&](std::size_t i, std::size_t k, const int&) -> Result<void, ExportError> {
          if (i == 7) ++parts_after_failed_first;
          if (i == 3 && k >= 1) {
            // Part 2 sleeps 2 ms and part 1 4 ms, so part 2 tends to fail first, yet part 1's
            // error must win; item 3 also beats item 7's earlier first-stage failure.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * (3 - k)));
            return fail(ExportError(ExportError::Verify{"3/" + std::to_string(k), "second"}));
          }
          return {};
        });
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<ExportError::Verify>()) << r.error().message();
    EXPECT_EQ(std::get<ExportError::Verify>(r.error().kind).path, "3/1");
    // Item 7's first stage failed, so none of its parts may run.
    EXPECT_EQ(parts_after_failed_first.load(), 0);
  }

  // An exception in either stage is that item's error; a cancel stops both.
  for (int stage = 0; stage < 2; ++stage) {
    auto t = run_parallel(
        4, sink,
        [&](std::size_t i) -> Result<int, ExportError> {
          // Stage 0 throws from item 2's first stage, stage 1 from its parts; both must give the
          // same error.
          if (stage == 0 && i == 2) throw std::runtime_error("boom");
          return 0;
        },
        [](std::size_t) { return std::size_t{2}; },
        [&](std::size_t i, std::size_t, const int&) -> Result<void, ExportError> {
          if (stage == 1 && i == 2) throw std::runtime_error("boom");
          return {};
        });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "the export stopped unexpectedly: boom");
  }
  Sink cancelled;
  cancelled.cancel = true;
  std::atomic<int> ran{0};
  auto c = run_parallel(
      3, cancelled,
      [&](std::size_t) -> Result<int, ExportError> {
        ++ran;
        return 0;
      },
      [](std::size_t) { return std::size_t{2}; },
      [&](std::size_t, std::size_t, const int&) -> Result<void, ExportError> {
        ++ran;
        return {};
      });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cancelled; nothing written");
  // Neither stage ran once, as cancel was set before the start.
  EXPECT_EQ(ran.load(), 0);
}

// Every first stage is taken before any part of a second one, so on the last items' turn the
// idle workers verify the earlier ones, and then share the parts of the last. Shown on one
// processor, where the order is fixed.
TEST(RunParallel, EveryFirstStageIsTakenBeforeAnySecond) {
  cpu_set_t was;
  // Pins the process to the first processor it may use, so the pool has a single worker and the
  // order of work is fixed.
  ASSERT_EQ(::sched_getaffinity(0, sizeof(was), &was), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &was)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  // The pool sizes itself from the affinity mask, so it must now see one thread.
  ASSERT_EQ(available_threads(), 1u);
  Sink sink;
  std::vector<std::string> order;
  // The affinity is restored straight after the run, before the result is checked.
  auto r = run_parallel(
      3, sink,
      [&](std::size_t i) -> Result<int, ExportError> {
        order.push_back("first " + std::to_string(i));
        return 0;
      },
      [](std::size_t i) { return i == 1 ? std::size_t{2} : std::size_t{1}; },
      [&](std::size_t i, std::size_t k, const int&) -> Result<void, ExportError> {
        order.push_back("second " + std::to_string(i) + "." + std::to_string(k));
        return {};
      });
  ::sched_setaffinity(0, sizeof(was), &was);
  ASSERT_TRUE(r);
  // All first stages come before any part, then parts run in item order and in part order within
  // an item.
  EXPECT_EQ(order, (std::vector<std::string>{"first 0", "first 1", "first 2", "second 0.0", "second 1.0",
                                             "second 1.1", "second 2.0"}));
}

// ---- Album gain -------------------------------------------------------------------------------

struct GainCase {
  std::vector<float> samples;  // stereo, the whole side
  std::optional<double> report_db;
};

TEST(AlbumGain, FromTheLoudestSide) {
  TempDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  // The gain aims at −1 dB of the peak: peak 0.5 gives −20·log10(0.5) − 1 = 5.0206, reported as
  // 5.02; peak 2.0 gives −7.02; a sample already at −1 dB or silence gives no gain.
  const GainCase cases[] = {
      {{0.1f, -0.5f, 0.2f, 0.3f}, 5.02},
      {{0.f, 0.f, 0.f, 0.f}, std::nullopt},  // silence: no gain
      {{0.891251f, 0.1f, 0.f, 0.f}, std::nullopt},  // already at -1 dB
      {{2.0f, 0.1f, 0.f, 0.f}, -7.02},
      // An infinite sample is no level: the gain follows the finite ones.
      {{0.1f, -0.5f, inf, -inf}, 5.02},
      {{std::nanf(""), -0.5f, 0.f, 0.f}, 5.02},
  };
  for (bool tp : {false, true}) {
    for (const GainCase& c : cases) {
      std::vector<float> side(2 * 64, 0.0f);
      // The samples start at float 60, that is frame 30 of the 64-frame side, away from both ends.
      std::copy(c.samples.begin(), c.samples.end(), side.begin() + 60);
      const std::string path = dir.write("side.wav", testing_support::wav_float(side, 2, 44100));
      analyze::AlbumAnalysis a;
      a.files = {file(path, 32, true)};
      analyze::SideReport s;
      s.file = 0;
      s.end_frame = 64;
      a.sides = {s};
      auto st = settings("out");
      st.normalize = true;
      st.true_peak = tp;
      Sink sink;
      auto g = album_gain_db(a, st, sink);
      ASSERT_TRUE(g) << g.error().message();
      // One `Measuring` step is reported per call, here for the single side.
      ASSERT_EQ(sink.steps.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<progress::Measuring>(sink.steps[0]));
      if (!c.report_db) {
        EXPECT_FALSE(g->has_value()) << c.samples[0] << (tp ? " true peak" : "");
        continue;
      }
      ASSERT_TRUE(g->has_value()) << c.samples[0];
      EXPECT_TRUE(std::isfinite((*g)->db));
      EXPECT_TRUE(std::isfinite((*g)->factor));
      if (!tp) {
        // `report_db` is the gain rounded to hundredths, so it equals the table value exactly,
        // while the factor is checked as 10^(dB/20) within 0.002.
        EXPECT_EQ((*g)->report_db(), *c.report_db);
        EXPECT_NEAR((*g)->factor, std::pow(10.0, *c.report_db / 20.0), 0.002);
      } else {
        // The reconstructed peak lies at or above the samples, so the gain is no larger.
        EXPECT_LE((*g)->db, *c.report_db + 0.005);
      }
    }
  }
}

TEST(AlbumGain, TheTruePeakSeesTheOvershootBetweenFullScaleSamples) {
  TempDir dir;
  // A quarter-rate sine sampled between its crests: samples at full scale, crests at sqrt(2).
  std::vector<float> s;
  // Pairs of +1 and −1 give a sine at a quarter of the rate whose samples all sit at full scale.
  for (int i = 0; i < 4000; ++i) s.push_back((i / 2) % 2 == 0 ? 1.0f : -1.0f);
  const std::string path = dir.write("over.wav", testing_support::wav_float(s, 1, 44100));
  analyze::AlbumAnalysis a;
  a.files = {file(path, 32, true)};
  a.files[0].info.channels = 1;
  analyze::SideReport side;
  side.end_frame = 4000;
  a.sides = {side};
  auto st = settings("out");
  st.normalize = true;
  Sink sink;
  auto sample = album_gain_db(a, st, sink);
  ASSERT_TRUE(sample);
  // Measured by samples the peak is exactly 1.0, so the gain is −1 dB.
  EXPECT_EQ((*sample)->report_db(), -1.0);
  st.true_peak = true;
  auto truep = album_gain_db(a, st, sink);
  ASSERT_TRUE(truep);
  // -20 log10(sqrt 2) - 1 = -4.01 dB; the interpolator is within 2 % of the crest (0.17 dB).
  EXPECT_NEAR((*truep)->db, -4.0103, 0.17);
}

// A side longer than one measuring part: an overshoot whose crests lie between the samples, at
// every offset around the boundary of the first two parts, gives the gain of the whole side's true
// peak. The whole side's peak is that of the burst alone, measured in a short file of its own.
TEST(AlbumGain, TheTruePeakInPartsEqualsTheWholeSideAcrossAPartBoundary) {
  TempDir dir;
  constexpr std::uint64_t kFrames = kMeasurePart + 4096;
  // 23170 / 32768 is about 0.707 of full scale, so the crests between the samples approach full
  // scale.
  constexpr std::uint64_t kBurst = 8;  // sin(pi/2 n + pi/4) at 0.7 of full scale, mono 16-bit
  auto burst_at = [&](std::vector<std::int32_t>& s, std::uint64_t at, bool on) {
    for (std::uint64_t i = 0; i < kBurst; ++i) s[at + i] = !on ? 0 : (i / 2) % 2 == 0 ? 23170 : -23170;
  };
  std::vector<std::int32_t> alone(200, 0);
  burst_at(alone, 100, true);
  const std::string alone_path = dir.write("alone.wav", testing_support::wav_pcm(alone, 1, 44100, 16));
  // The reference peak is measured from a short file holding the burst alone, far from any part
  // boundary.
  const double whole_peak = *samples::true_peak(alone_path, 0, alone.size());
  ASSERT_GT(whole_peak, 23170 / 32768.0 * 1.05);  // the crests lie between the samples
  // The same formula as the gain: −20·log10(peak) − 1.
  const double whole_db = -20.0 * std::log10(whole_peak) - 1.0;

  std::vector<std::int32_t> s(kFrames, 0);
  analyze::AlbumAnalysis a;
  a.files = {file(dir.file("side.wav"), 16, false)};
  a.files[0].info.channels = 1;
  analyze::SideReport side;
  side.end_frame = kFrames;
  a.sides = {side};
  auto st = settings("out");
  st.normalize = true;
  st.true_peak = true;
  for (std::int64_t d = -20; d <= 20; ++d) {
    // Offsets d from −20 to 20 move the 8-sample burst from wholly before the boundary of the
    // first two parts, across it, to wholly after it.
    const std::uint64_t at = static_cast<std::uint64_t>(static_cast<std::int64_t>(kMeasurePart) - 4 + d);
    burst_at(s, at, true);
    dir.write("side.wav", testing_support::wav_pcm(s, 1, 44100, 16));
    // The burst is cleared again so that the next offset's file holds only one burst.
    burst_at(s, at, false);
    Sink sink;
    auto g = album_gain_db(a, st, sink);
    ASSERT_TRUE(g && g->has_value()) << d;
    // Exact equality: measuring in parts must give the whole side's value, so the true-peak state
    // has to carry across each part boundary.
    EXPECT_EQ((*g)->db, whole_db) << "burst from " << at << ", part boundary at " << kMeasurePart;
  }
}

TEST(AlbumGain, SidesToTheirHiddenTrackFailuresAndCancel) {
  TempDir dir;
  std::vector<std::int32_t> s(2 * 100, 1000);
  // Frame 90 lies past the side's end at 50 but inside the hidden track, which runs to 100.
  s[2 * 90] = 16384;  // only inside the hidden track
  const std::string path = dir.write("a.wav", testing_support::wav_pcm(s, 2, 44100, 16));
  analyze::AlbumAnalysis a;
  a.files = {file(path, 16, false), file(dir.file("missing.wav"), 16, false)};
  analyze::SideReport side;
  side.file = 0;
  side.end_frame = 50;
  side.hidden = analyze::HiddenReport{0, 0, 50, 100, false};
  a.sides = {side};
  auto st = settings("out");
  st.normalize = true;
  Sink sink;
  auto g = album_gain_db(a, st, sink);
  ASSERT_TRUE(g && g->has_value());
  // The peak 16384 / 32768 = 0.5 inside the hidden track sets the gain at 5.02, so the measurement
  // covers the hidden track too.
  EXPECT_EQ((*g)->report_db(), 5.02);

  analyze::SideReport broken = side;
  broken.file = 1;
  // A side whose file does not exist makes the whole measurement fail with an audio error.
  a.sides = {side, broken, broken};
  auto e = album_gain_db(a, st, sink);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is<ExportError::Audio>());

  Sink cancel;
  cancel.cancel = true;
  a.sides = {side};
  auto c = album_gain_db(a, st, cancel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cancelled; nothing written");

  a.sides.clear();
  auto none = album_gain_db(a, st, sink);
  ASSERT_TRUE(none);
  // No sides give no gain rather than an error.
  EXPECT_FALSE(none->has_value());
}

// Answers "cancelled" from its `at`-th question on, counting every question.
class CancelAt : public progress::Progress {
 public:
  // `at` is the question number from which the answer is "cancelled"; the count keeps rising after
  // that.
  explicit CancelAt(std::size_t at) : at_(at) {}
  void report(progress::Step) override {}
  // The count is atomic because parts may be measured on several threads and ask at once.
  bool cancelled() override { return ++asked >= at_; }
  std::atomic<std::size_t> asked{0};

 private:
  std::size_t at_;
};

TEST(AlbumGain, ACancelStopsTheMeasurementWithinABlock) {
  TempDir dir;
  // Two sides of 40 blocks each, in parts; the measure asks once per part and once per block it
  // reads.
  constexpr std::uint64_t kFrames = 40 * samples::kBlockFrames;
  // The number of parts over both sides, each side rounded up to whole parts.
  constexpr std::uint64_t kParts = 2 * ((kFrames + kMeasurePart - 1) / kMeasurePart);
  static_assert(kParts > 2, "the sides are measured in more than one part each");
  std::vector<std::int32_t> s(kFrames, 0);
  // Every seventh sample is non-zero, so the sides are not silent and must be read block by block.
  for (std::uint64_t i = 0; i < kFrames; i += 7) s[i] = 1000;
  const std::string path = dir.write("long.wav", testing_support::wav_pcm(s, 1, 44100, 16));
  analyze::AlbumAnalysis a;
  a.files = {file(path, 16, false)};
  a.files[0].info.channels = 1;
  analyze::SideReport side;
  side.file = 0;
  side.end_frame = kFrames;
  a.sides = {side, side};
  for (bool tp : {false, true}) {
    auto st = settings("out");
    st.normalize = true;
    st.true_peak = tp;
    // The sixth question is the first to answer "cancelled".
    CancelAt sink(6);
    auto g = album_gain_db(a, st, sink);
    ASSERT_FALSE(g) << (tp ? "true peak" : "peak");
    EXPECT_EQ(g.error().message(), "cancelled; nothing written");
    // After the cancel each part asks at most once more: one being measured reads no further
    // block, one not yet started reads none.
    EXPECT_LE(sink.asked.load(), 6u + kParts - 1) << (tp ? "true peak" : "peak");
  }
}

}  // namespace
}  // namespace core::export_
