#include "core/export/write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/base/path.h"
#include "core/export/commit.h"
#include "core/export/commit_seam.h"
#include "core/export/verify.h"

#include "core/export/tags_test_support.h"
#include "core/export/write_test_support.h"
#include "testing/audio_bytes.h"
#include "testing/command.h"
#include "testing/fsync_log.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::export_ {
namespace {

using namespace export_testing;
using testing_support::read_all;
using testing_support::run_command;
using testing_support::TempDir;

TEST(ExportWith, WritesExactlyTheTracksAndOneCoverPerFolder) {
  Album album;
  auto s = album.settings();
  const std::string image = export_fixtures::jpeg(50, 40, 3);
  s.cover = CoverImage{image, ImageKind::Jpeg};
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(tree(album.out), kFlacTree);
  ASSERT_EQ(report->written.size(), 5u);
  EXPECT_EQ(report->written[2].path, album.track("A", "03 Three.flac"));
  EXPECT_EQ(report->written[2].frames, kTrack);
  EXPECT_EQ(report->covers, (std::vector<std::string>{album.out + "/A/folder.jpg", album.out + "/B/folder.jpg"}));
  EXPECT_FALSE(report->gain_db);
  EXPECT_EQ(read_all(album.out + "/B/folder.jpg"), image);

  std::vector<std::size_t> numbers;
  for (const auto& step : sink.steps) {
    const auto* w = std::get_if<progress::Writing>(&step);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->of, 5u);
    numbers.push_back(w->track);
  }
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, (std::vector<std::size_t>{1, 2, 3, 4, 5}));

  const std::string path = album.track("B", "04 Four.flac");
  auto t = run_command({"flac", "-t", "-s", path});
  ASSERT_TRUE(t.started) << t.err;
  EXPECT_EQ(t.status, 0) << t.err;
  auto tags = run_command({"metaflac", "--export-tags-to=-", path});
  EXPECT_NE(tags.out.find("TITLE=Four\n"), std::string::npos) << tags.out;
  EXPECT_NE(tags.out.find("TRACKNUMBER=4\n"), std::string::npos) << tags.out;
  auto list = run_command({"metaflac", "--list", "--block-type=PICTURE", path});
  EXPECT_NE(list.out.find("width: 50"), std::string::npos) << list.out;
  // The decoded track is the source's frames 0..3000 of side B.
  auto decoded = run_command({"flac", "-d", "-c", "-s", "--force-raw-format", "--endian=little", "--sign=signed", path});
  auto source = run_command({"sox", album.analysis.files[1].path, "-t", "raw", "-", "trim", "0s", "3000s"});
  ASSERT_EQ(source.status, 0) << source.err;
  EXPECT_TRUE(decoded.out == source.out);
}

TEST(ExportWith, TheSameExportTwiceGivesIdenticalFiles) {
  for (Fmt format : {Fmt::Flac, Fmt::Wav}) {
    Album album;
    auto s = album.settings(format);
    s.normalize = true;  // a gain, so every sample is dithered
    s.to_24_bit = true;
    Sink sink;
    auto first = export_with(album.analysis, album.release, s, sink);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->gain_db);
    EXPECT_TRUE(first->written[0].dithered);
    EXPECT_EQ(first->written[0].bits, 24);
    const std::string ext = format == Fmt::Flac ? "flac" : "wav";
    const std::string a = read_all(album.track("A", "02 Two." + ext));
    s.out_dir = album.dir.file("again");
    auto second = export_with(album.analysis, album.release, s, sink);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_TRUE(a == read_all(album.dir.file("again/A/02 Two." + ext))) << ext;
    if (format == Fmt::Wav) {
      auto info = run_command({"sox", "--i", "-V1", album.track("A", "02 Two.wav")});
      EXPECT_NE(info.out.find("3000 samples"), std::string::npos) << info.out;
      EXPECT_NE(info.out.find("Precision      : 24-bit"), std::string::npos) << info.out;
    }
  }
}

TEST(ExportWith, CancelAfterTwoTracksLeavesNothing) {
  Album album;
  auto s = album.settings();
  s.cover = CoverImage{export_fixtures::png(2, 2, 8, 2), ImageKind::Png};
  Sink sink;
  sink.cancel_after_writing(2);
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "cancelled; nothing written");
  EXPECT_FALSE(path_exists(album.out));
  EXPECT_EQ(tree(album.dir.path()), (std::vector<std::string>{"A.wav", "B.wav"}));
}

TEST(ExportWith, AFailedCommitPutsTheOriginalsBack) {
  Album album;
  auto s = album.settings();
  s.overwrite = true;
  ASSERT_EQ(::mkdir(album.out.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((album.out + "/A").c_str(), 0777), 0);
  const std::string one = album.track("A", "01 One.flac");
  const std::string two = album.track("A", "02 Two.flac");
  album.dir.write("out/A/01 One.flac", "original one");
  // The second final path is a link: moved aside like a file, and back after the failure.
  ASSERT_EQ(::symlink("elsewhere", two.c_str()), 0);
  // A leftover backup of a crashed export is never replaced.
  album.dir.write("out/A/.01 One.flac.old.part", "older backup");
  ASSERT_EQ(::mkdir(album.track("A", "03 Three.flac").c_str(), 0777), 0);
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  const std::string third = album.track("A", "03 Three.flac");
  EXPECT_TRUE(report.error().is<ExportError::Write>());
  // A folder in the way is named as one, not as a file that exists.
  EXPECT_EQ(report.error().message(), "could not write " + third + ": " + base::os_error(EISDIR).message());
  EXPECT_EQ(read_all(one), "original one");
  char target[64] = {};
  ASSERT_EQ(::readlink(two.c_str(), target, sizeof target), 9);
  EXPECT_EQ(std::string(target), "elsewhere");
  EXPECT_EQ(read_all(album.dir.file("out/A/.01 One.flac.old.part")), "older backup");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/.01 One.flac.old.part", "A/01 One.flac",
                                                        "A/02 Two.flac", "A/03 Three.flac/"}));

  // Without the folder in the way the export succeeds and only the leftover backup remains.
  ASSERT_EQ(::rmdir(third.c_str()), 0);
  auto ok = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(run_command({"flac", "-t", "-s", two}).status, 0);
  EXPECT_EQ(read_all(album.dir.file("out/A/.01 One.flac.old.part")), "older backup");
  auto all = tree(album.out);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& p) { return p.ends_with(".part"); }), 1);
}

TEST(ExportWith, AFileThatAppearsDuringWritingIsLeftAlone) {
  // Also on a volume with neither hard links nor an exclusive rename, where only a look at the
  // name keeps the move from replacing it.
  for (bool no_links : {false, true}) {
    SCOPED_TRACE(no_links ? "no hard links" : "hard links");
    Album album;
    const std::string late = album.track("B", "05 Five.flac");
    Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string&) {
      if (i == 0) {
        std::FILE* f = std::fopen(late.c_str(), "wb");
        std::fputs("someone else's", f);
        std::fclose(f);
      }
    }));
    CommitSeam seam(CommitSeam::step({}, no_links));
    Sink sink;
    auto report = export_with(album.analysis, album.release, album.settings(), sink);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().is<ExportError::Exists>());
    EXPECT_EQ(report.error().message(), "these files already exist (use --overwrite to replace them):\n  " + late);
    EXPECT_EQ(read_all(late), "someone else's");
    EXPECT_EQ(tree(album.out), (std::vector<std::string>{"B/", "B/05 Five.flac"}));
  }
}

TEST(ExportWith, VerificationCatchesAlteredFiles) {
  struct Case {
    const char* name;
    Fmt format;
    std::function<void(const std::string&)> alter;
    std::string text;
    bool floats = false;  // float recordings, float WAV tracks
  };
  auto change = [](std::function<void(std::string&)> f) {
    return [f](const std::string& p) { alter_file(p, f); };
  };
  const std::vector<Case> cases{
      // the last sample byte before the tag chunks
      {"wav sample", Fmt::Wav, change([](std::string& b) { b[44 + kTrack * 4 - 1] ^= 0x01; }),
       "decoded audio differs from the source"},
      {"wav header", Fmt::Wav, change([](std::string& b) { b[24] ^= 0x01; }),  // the sample rate
       "written format differs from the source"},
      // The lowest bit of the first float sample (after the 58-byte header with its fact chunk).
      {"wav float sample", Fmt::Wav, change([](std::string& b) { b[58] ^= 0x01; }),
       "decoded audio differs from the source", true},
      // Cut inside the first frame: the decoder finds the end of the stream, short of samples.
      {"flac truncated", Fmt::Flac, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 2000), 0); },
       "decoded audio differs from the source"},
      // A byte inside the audio: the decoder names what it finds.
      {"flac frame", Fmt::Flac, change([](std::string& b) { b[b.size() - 200] ^= 0x10; }),
       "a FLAC frame fails its CRC check"},
      {"flac md5", Fmt::Flac, change([](std::string& b) { b[30] ^= 0x55; }),  // inside the MD5
       "the MD5 signature doesn't match the decoded audio"},
      // A zero signature would make libFLAC skip its check: the head of an unfinished writer.
      {"flac md5 zero", Fmt::Flac, change([](std::string& b) { std::fill(b.begin() + 26, b.begin() + 42, '\0'); }),
       "STREAMINFO doesn't match the source"},
      // The total sample count (the low bits end at byte 25) one frame short: 2999 for 3000.
      {"flac total samples", Fmt::Flac, change([](std::string& b) { b[25] = static_cast<char>(b[25] - 1); }),
       "STREAMINFO doesn't match the source"},
  };
  for (const auto& c : cases) {
    Album album(0, c.floats);
    const auto& alter = c.alter;
    Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string& part) {
      if (i == 1) alter(part);
    }));
    Sink sink;
    auto report = export_with(album.analysis, album.release, album.settings(c.format), sink);
    ASSERT_FALSE(report) << c.name;
    const std::string ext = c.format == Fmt::Flac ? "flac" : "wav";
    EXPECT_EQ(report.error().message(),
              "verification failed for " + album.track("A", "02 Two." + ext) + ": " + c.text)
        << c.name;
    EXPECT_FALSE(path_exists(album.out)) << c.name;
  }
}

// The export's FLAC verification compares what the file decodes to with the digest of the
// samples handed to the encoder, and the stream's signature with the encoder's: the right ones
// pass; another signature fails; a digest of samples that differ in one value, or of one sample
// fewer or more, fails as the sample-for-sample comparison does.
TEST(ExportWith, FlacVerificationAgainstTheHandedSamples) {
  Album album;
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_TRUE(report) << report.error().message();
  // Planned after the export: the files exist now, which only overwrite accepts.
  auto s = album.settings();
  s.overwrite = true;
  auto planned = plan(album.analysis, album.release, s, std::nullopt);
  ASSERT_TRUE(planned) << planned.error().message();
  const Job& job = planned->jobs[1];
  const std::string written = album.track("A", "02 Two.flac");

  auto in = samples::TrackSamples::open(job.source, job.start, job.end, job.gain, job.seed);
  ASSERT_TRUE(in);
  std::vector<std::int32_t> all;
  audio::SampleBlock block;
  for (;;) {
    ASSERT_TRUE(in->next_into(samples::kBlockFrames, block));
    if (block.is_end()) break;
    all.insert(all.end(), block.ints.begin(), block.ints.end());
  }
  auto digest_of = [](const std::vector<std::int32_t>& v) {
    SampleDigest d;
    d.add(v);
    return d;
  };
  // The signature the encoder made, as the file carries it.
  const std::string bytes = read_all(written);
  ASSERT_GE(bytes.size(), 42u);
  flac_out::Md5 md5;
  std::copy(bytes.begin() + 26, bytes.begin() + 42, md5.begin());
  // One part: its first frame's position is the head's end, which the first part reads anyway.
  auto handed = [&](const std::vector<std::int32_t>& v, const flac_out::Md5& m) {
    return Written{{digest_of(v)}, {0}, m, std::nullopt};
  };
  ASSERT_EQ(flac_parts(job.end - job.start), 1u);
  EXPECT_TRUE(verify_written_flac(job, written, handed(all, md5), 0));
  // Any other signature than the encoder's fails, though every sample matches.
  auto other = md5;
  other[15] ^= 1;
  auto r = verify_written_flac(job, written, handed(all, other), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the MD5 signature doesn't match the decoded audio");

  auto changed = all;
  changed[all.size() / 2] ^= 1;
  auto fewer = all;
  fewer.pop_back();
  auto more = all;
  more.push_back(0);
  for (const auto& v : {changed, fewer, more}) {
    auto r = verify_written_flac(job, written, handed(v, md5), 0);
    ASSERT_FALSE(r) << v.size();
    EXPECT_EQ(r.error(), "decoded audio differs from the source") << v.size();
  }
}

// A long FLAC track is verified in parts, each decoded on its own from its first frame behind the
// file's STREAMINFO: every part of a sound file passes; damage inside one part fails that part
// alone; a file cut short fails the part it was cut in and those after it.
TEST(ExportWith, FlacVerificationInParts) {
  TempDir dir;
  constexpr std::uint32_t kRate = 48000;
  const std::uint64_t frames = 2 * std::uint64_t{kVerifyFrames} * flac_out::kBlockSize + 5000;  // 3 parts
  ASSERT_EQ(flac_parts(frames), 3u);
  std::vector<std::int32_t> samples(2 * frames);
  std::uint32_t x = 1;
  for (auto& v : samples) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::int32_t>(x >> 16) - 32768;
  }
  const std::string path = dir.file("long.flac");
  Written written;
  {
    auto w = flac_out::FlacWriter::create(path, kRate, 2, 16, {});
    ASSERT_TRUE(w);
    w->keep_frame_positions(kVerifyFrames);
    ASSERT_TRUE(w->write(samples));
    auto md5 = std::move(*w).finish();
    ASSERT_TRUE(md5);
    written.md5 = *md5;
    written.positions = w->frame_positions();
  }
  ASSERT_EQ(written.positions.size(), 3u);
  const std::size_t per_part = std::size_t{kVerifyFrames} * flac_out::kBlockSize * 2;
  for (std::size_t k = 0; k < 3; ++k) {
    SampleDigest d;
    d.add(std::span(samples).subspan(k * per_part, std::min(per_part, samples.size() - k * per_part)));
    written.handed.push_back(d);
  }
  Job job;
  job.end = frames;
  job.info = {frames, kRate, 2, 16, audio::Container::Wav, false};
  job.spec = {16, false};
  auto outcomes = [&] {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < 3; ++k) {
      auto r = verify_written_flac(job, path, written, k);
      out.push_back(r ? "ok" : r.error());
    }
    return out;
  };
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"ok", "ok", "ok"}));

  const std::string sound = read_all(path);
  // A byte in the middle of the second part.
  alter_file(path, [&](std::string& b) { b[(written.positions[1] + written.positions[2]) / 2] ^= 0x10; });
  auto damaged = outcomes();
  EXPECT_EQ(damaged[0], "ok");
  EXPECT_NE(damaged[1], "ok");
  EXPECT_EQ(damaged[2], "ok");

  // Cut short inside the second part.
  alter_file(path, [&](std::string& b) {
    b = sound;
    b.resize(static_cast<std::size_t>((written.positions[1] + written.positions[2]) / 2));
  });
  auto cut = outcomes();
  EXPECT_EQ(cut[0], "ok");
  EXPECT_NE(cut[1], "ok");
  EXPECT_EQ(cut[2], "decoded audio differs from the source");
}

TEST(ExportWith, APlantedLinkAtATemporaryNameRedirectsNothing) {
  Album album;
  auto s = album.settings();
  s.cover = CoverImage{export_fixtures::jpeg(4, 4, 3), ImageKind::Jpeg};
  ASSERT_TRUE(std::filesystem::create_directories(album.out + "/A"));
  ASSERT_TRUE(std::filesystem::create_directories(album.out + "/B"));
  const std::string victim = album.dir.write("victim", "keep me");
  // A link at the cover's and at a track's temporary name, a folder at another's, and a
  // recording named like a temporary file: each is someone else's, and the export writes under
  // another temporary name, never through them and never removing them.
  const std::string cover_part = album.out + "/A/.folder.jpg.part";
  ASSERT_EQ(::symlink(victim.c_str(), cover_part.c_str()), 0);
  const std::string track_part = album.out + "/A/.02 Two.flac.part.flac";
  ASSERT_EQ(::symlink(victim.c_str(), track_part.c_str()), 0);
  const std::string folder_part = album.out + "/B/.05 Five.flac.part.flac";
  ASSERT_TRUE(std::filesystem::create_directories(folder_part));
  const std::string recording = album.dir.write("out/B/.side-a.part.wav", "a recording");
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_EQ(read_all(recording), "a recording");
  EXPECT_EQ(std::filesystem::read_symlink(cover_part), victim);
  EXPECT_EQ(std::filesystem::read_symlink(track_part), victim);
  auto expected = kFlacTree;
  for (const char* extra : {"A/.02 Two.flac.part.flac", "A/.folder.jpg.part", "B/.05 Five.flac.part.flac/",
                            "B/.side-a.part.wav"})
    expected.push_back(extra);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree(album.out), expected);
  for (const auto& t : report->written) EXPECT_EQ(run_command({"flac", "-t", "-s", t.path}).status, 0) << t.path;

  // The next export's clean-up removes none of them either.
  s.overwrite = true;
  auto again = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_all(recording), "a recording");
  EXPECT_EQ(tree(album.out), expected);
}

TEST(ExportWith, AnEmptyTrackIsRefused) {
  Album album(/*empty_track=*/4);
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "could not encode " + album.track("B", "04 Four.flac") + ": the track is empty");
  EXPECT_FALSE(path_exists(album.out));
}

TEST(ExportWith, AWavTrackOverFourGigabytesFailsBeforeItsFileExists) {
  Album album;
  // 2^30 stereo 16-bit frames are 4 GiB of data; the recording itself is never read that far.
  album.analysis.sides[1].tracks[1].end_frame = album.analysis.sides[1].tracks[1].start_frame + (std::uint64_t{1} << 30);
  std::vector<std::string> created;
  Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string& part) {
    if (i == 4) created.push_back(part);
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(Fmt::Wav), sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(),
            "could not encode " + album.track("B", "05 Five.wav") + ": track is too long for WAV (4 GB limit)");
  EXPECT_TRUE(created.empty());
  EXPECT_FALSE(path_exists(album.out));
}

TEST(ExportWith, AFolderThatCannotBeMadeLeavesNoneOfOursBehind) {
  Album album;
  Hooks hooks(Hooks::before_mkdir([&](const std::string& p) -> std::optional<int> {
    if (p == album.out + "/B") return ENOSPC;
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "could not write " + album.out + "/B: " + base::os_error(ENOSPC).message());
  EXPECT_FALSE(path_exists(album.out));
}

TEST(ExportWith, ABackupThatCannotBeMadeFailsTheCommit) {
  Album album;
  auto s = album.settings();
  s.overwrite = true;
  ASSERT_TRUE(std::filesystem::create_directories(album.out + "/B"));
  const std::string four = album.track("B", "04 Four.flac");
  album.dir.write("out/B/04 Four.flac", "original four");
  const std::string absolute_four = std::filesystem::canonical(album.out + "/B").string() + "/04 Four.flac";
  CommitSeam seam(CommitSeam::step([&](std::string_view step, const std::string& path) -> std::optional<int> {
    if (step == "link" && path == absolute_four) return EIO;
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "could not write " + four + ": " + base::os_error(EIO).message());
  EXPECT_EQ(read_all(four), "original four");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"B/", "B/04 Four.flac"}));
}

TEST(ExportWith, AMissingSourceIsAnAudioError) {
  Album album;
  ASSERT_EQ(::unlink(album.analysis.files[1].path.c_str()), 0);
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<ExportError::Audio>());
  EXPECT_FALSE(path_exists(album.out));
}

TEST(ExportWith, NoSidesWritesNothing) {
  Album album;
  album.analysis.sides.clear();
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_TRUE(report->written.empty());
  EXPECT_TRUE(report->covers.empty());
  EXPECT_FALSE(path_exists(album.out));
}

// ---- Recordings, locks, cover, tags, cancel ------------------------------------------------------

TEST(ExportWith, ARecordingChangedSinceTheAnalysisIsRefused) {
  enum class Put { Later, Back, BackByRename };  // the new file's time: later, or the earlier put back
  struct Case {
    const char* name;
    bool stamped;  // the analysis knows the file's size and time
    std::function<std::string(const Album&)> replace;  // the recording's new bytes
    Put put = Put::Later;
  };
  const auto side_b = [](std::uint32_t rate, std::uint64_t frames, std::uint64_t seed) {
    testing_support::Signal signal(rate, 2);
    signal.noise(static_cast<double>(frames) / rate, 0.4, seed);
    return testing_support::wav_pcm(signal.ints(16), 2, rate, 16);
  };
  const std::vector<Case> cases{
      // A 48 kHz copy would be written at 0.919x speed with the cuts in the wrong places.
      {"rate", false, [&](const Album&) { return side_b(48000, 2 * kTrack, 2); }},
      {"length", false, [&](const Album&) { return side_b(44100, 2 * kTrack - 100, 2); }},
      // Same format and length, other audio: only the file's size and time tell.
      {"content", true, [&](const Album&) { return side_b(44100, 2 * kTrack, 99); }},
      // Changed in place, or replaced through a rename, with the size and the time put back.
      {"content, time put back", true, [&](const Album&) { return side_b(44100, 2 * kTrack, 99); }, Put::Back},
      {"content renamed over, time put back", true, [&](const Album&) { return side_b(44100, 2 * kTrack, 99); },
       Put::BackByRename},
  };
  for (const Case& c : cases) {
    Album album;
    const std::string b = album.analysis.files[1].path;
    if (c.stamped) {
      for (auto& f : album.analysis.files) f.stamp = analyze::stamp_of(f.path);
      ASSERT_TRUE(album.analysis.files[1].stamp);
    }
    struct stat was{};
    ASSERT_EQ(::stat(b.c_str(), &was), 0);
    if (c.put == Put::BackByRename) {
      ASSERT_EQ(::rename(album.dir.write("B.new", c.replace(album)).c_str(), b.c_str()), 0);
    } else {
      album.dir.write("B.wav", c.replace(album));
    }
    const timespec later[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    const timespec back[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), c.put == Put::Later ? later : back, 0), 0);
    if (c.put != Put::Later) {
      // File times tick with the kernel's coarse clock: put the time back again until the
      // change time shows the change, as it would a moment later.
      struct stat now{};
      for (;;) {
        ASSERT_EQ(::stat(b.c_str(), &now), 0);
        if (now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec) break;
        ::usleep(1000);
        ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), back, 0), 0);
      }
      ASSERT_EQ(now.st_size, was.st_size) << c.name;
      ASSERT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec) << c.name;
      ASSERT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec) << c.name;
    }
    for (Fmt format : {Fmt::Flac, Fmt::Wav}) {
      Sink sink;
      auto report = export_with(album.analysis, album.release, album.settings(format), sink);
      ASSERT_FALSE(report) << c.name;
      EXPECT_TRUE(report.error().is<ExportError::Changed>()) << c.name;
      EXPECT_EQ(report.error().message(),
                "the recording " + b + " has changed since it was analysed; analyse it again")
          << c.name;
      EXPECT_FALSE(path_exists(album.out)) << c.name;
    }
  }
  // Unchanged recordings with their stamps export as usual.
  Album album;
  for (auto& f : album.analysis.files) f.stamp = analyze::stamp_of(f.path);
  Sink sink;
  auto ok = export_with(album.analysis, album.release, album.settings(), sink);
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(ExportWith, ASecondExportIntoAFolderInUseFailsAtOnce) {
  Album album;
  std::promise<void> writing;
  std::promise<void> go_on;
  auto resume = go_on.get_future().share();
  std::optional<Hooks> hooks(std::in_place, Hooks::after_write([&](std::size_t i, const std::string&) {
    if (i == 0) {
      writing.set_value();
      resume.wait();
    }
  }));
  std::optional<Result<ExportReport, ExportError>> first;
  std::thread running([&] {
    Sink sink;
    first.emplace(export_with(album.analysis, album.release, album.settings(), sink));
  });
  writing.get_future().wait();
  {
    auto s = album.settings();
    s.overwrite = true;
    Sink sink;
    auto second = export_with(album.analysis, album.release, s, sink);
    go_on.set_value();
    running.join();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<ExportError::Busy>());
    EXPECT_EQ(second.error().message(), "another export is writing to " + album.out + "/A; wait until it has finished");
  }
  hooks.reset();
  ASSERT_TRUE(*first) << first->error().message();
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/", "A/01 One.flac", "A/02 Two.flac", "A/03 Three.flac", "B/",
                                                        "B/04 Four.flac", "B/05 Five.flac"}));
  for (const auto& t : (*first)->written) EXPECT_EQ(run_command({"flac", "-t", "-s", t.path}).status, 0) << t.path;

  // A lock file left by an export that died does not keep the next one out.
  album.dir.write("out/A/" + std::string(kLockName), "");
  auto s = album.settings();
  s.overwrite = true;
  Sink sink;
  auto again = export_with(album.analysis, album.release, s, sink);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(path_exists(album.out + "/A/" + std::string(kLockName)));
}

TEST(ExportWith, ACoverTooBigForFlacIsSavedButNotEmbedded) {
  Album album;
  auto s = album.settings();
  const std::string image = export_fixtures::jpeg(60, 40, 3) + std::string(17u << 20, '\x55');
  s.cover = CoverImage{image, ImageKind::Jpeg};
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->cover_not_embedded, "the image is over FLAC's 16 MB limit");
  EXPECT_EQ(tree(album.out), kFlacTree);
  EXPECT_TRUE(read_all(album.out + "/A/folder.jpg") == image);
  const std::string path = album.track("A", "01 One.flac");
  EXPECT_EQ(run_command({"flac", "-t", "-s", path}).status, 0);
  auto pictures = run_command({"metaflac", "--list", "--block-type=PICTURE", path});
  EXPECT_EQ(pictures.status, 0) << pictures.err;
  EXPECT_EQ(pictures.out, "");

  // A cover that fits is embedded and the report says nothing.
  s.cover = CoverImage{export_fixtures::jpeg(60, 40, 3), ImageKind::Jpeg};
  s.out_dir = album.dir.file("small");
  auto fits = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_FALSE(fits->cover_not_embedded);
}

TEST(ExportWith, ControlCharactersNeverReachTheTags) {
  using namespace std::string_literals;
  Album album;
  album.release.tracks[0].title = "O\0ne\x1b[2J\t!\xC2\x9B"s;
  album.release.artist = "\x07" "Band\x1b";
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_TRUE(report) << report.error().message();
  auto tags = run_command({"metaflac", "--export-tags-to=-", report->written[0].path});
  ASSERT_EQ(tags.status, 0) << tags.err;
  EXPECT_NE(tags.out.find("TITLE=One[2J\t!\n"), std::string::npos) << tags.out;
  EXPECT_NE(tags.out.find("ARTIST=Band\n"), std::string::npos) << tags.out;
  EXPECT_EQ(tags.out.find('\x1b'), std::string::npos) << tags.out;
}

TEST(ExportWith, ACancelStopsTheTrackBeingWrittenWithinABlock) {
  // One side holding one track of 20 blocks.
  TempDir dir;
  constexpr std::uint64_t kFrames = 20 * samples::kBlockFrames;
  std::vector<std::int32_t> samples(2 * kFrames);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>((i * 7919) % 20000) - 10000;
  analyze::AlbumAnalysis analysis;
  analyze::FileReport f;
  f.path = dir.write("A.wav", testing_support::wav_pcm(samples, 2, 44100, 16));
  f.info = {kFrames, 44100, 2, 16, audio::Container::Wav, false};
  analysis.files = {f};
  analyze::SideReport side;
  side.name = "A";
  side.disc = 1;
  side.end_frame = kFrames;
  analyze::TrackReport t;
  t.end_frame = kFrames;
  side.tracks = {t};
  analysis.sides = {side};
  release::Release release;
  release.tracks.resize(1);
  release.tracks[0].position = "A1";
  release.tracks[0].title = "Long";

  for (Fmt format : {Fmt::Flac, Fmt::Wav}) {
    class CancelAt : public progress::Progress {
     public:
      void report(progress::Step) override {}
      // The runner asks once before the track; from the fourth question on the answer is yes.
      bool cancelled() override { return ++asked >= 4; }
      std::atomic<std::size_t> asked{0};
    } sink;
    std::atomic<int> finished{0};
    Hooks hooks(Hooks::after_write([&](std::size_t, const std::string&) { ++finished; }));
    ExportSettings s;
    s.out_dir = dir.file("out");
    s.template_ = *template_::Template::parse("{title}.{ext}");
    s.format = format;
    auto report = export_with(analysis, release, s, sink);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().message(), "cancelled; nothing written");
    // Three blocks were read, then the writer stopped: the track was never finished.
    EXPECT_EQ(sink.asked.load(), 4u);
    EXPECT_EQ(finished.load(), 0);
    EXPECT_FALSE(path_exists(dir.file("out")));
  }
}

TEST(ExportWith, ACancelAnswersWithoutWaitingForTheSyncsOfItsTemporaries) {
  using namespace std::chrono_literals;
  Album album;
  // Every sync of a track's temporary file is held until the test lets it go. The gate's state
  // outlives the test: the syncer the export gave up on may still pass through it afterwards.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  const auto gate = std::make_shared<Gate>();
  testing_support::set_fsync_gate([gate](const std::string& path) {
    if (path.find(".part.flac") == std::string::npos) return;
    std::unique_lock<std::mutex> hold(gate->m);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(hold, [&] { return gate->released; });
  });
  Sink sink;
  // The user cancels once the first track is finished and its sync is under way.
  Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string&) {
    if (i != 0) return;
    std::unique_lock<std::mutex> hold(gate->m);
    gate->cv.wait_for(hold, 60s, [&] { return gate->entered; });
    sink.cancel = true;
  }));
  auto running = std::async(std::launch::async,
                            [&] { return export_with(album.analysis, album.release, album.settings(), sink); });
  const bool answered = running.wait_for(60s) == std::future_status::ready;
  {
    std::lock_guard<std::mutex> hold(gate->m);
    gate->released = true;
    gate->cv.notify_all();
  }
  testing_support::set_fsync_gate({});
  auto report = running.get();
  EXPECT_TRUE(gate->entered);
  EXPECT_TRUE(answered) << "the cancel waited for the sync of a temporary file it removes";
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().message(), "cancelled; nothing written");
  EXPECT_FALSE(path_exists(album.out));
}

// ---- The commit ---------------------------------------------------------------------------------

TEST(ExportWith, EveryFileIsOnTheDeviceBeforeItsRename) {
  Album album;
  auto s = album.settings();
  s.cover = CoverImage{export_fixtures::jpeg(8, 8, 3), ImageKind::Jpeg};
  testing_support::clear_synced_files();
  std::vector<std::string> renamed;
  std::vector<std::string> unsynced;
  CommitSeam seam(CommitSeam::step([&](std::string_view step, const std::string& final_path) -> std::optional<int> {
    if (step != "rename") return std::nullopt;
    const std::string name = base::file_name(final_path).value_or("");
    const std::string temp = name.starts_with("folder.") ? sibling_of(final_path, "." + name + ".part")
                                                        : part_path(final_path, "flac");
    const std::string bytes = read_all(temp);
    const std::string canonical = std::filesystem::canonical(temp).string();
    const auto synced = testing_support::synced_files();
    const bool seen = std::any_of(synced.begin(), synced.end(), [&](const testing_support::Synced& f) {
      return f.path == canonical && f.bytes == bytes;
    });
    renamed.push_back(name);
    if (!seen) unsynced.push_back(temp);
    return std::nullopt;
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(renamed.size(), 7u);
  EXPECT_TRUE(unsynced.empty()) << "renamed before it was synced whole: " << unsynced.front();
}

}  // namespace
}  // namespace core::export_
