#include "core/export/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/export/tags_test_support.h"
#include "testing/audio_bytes.h"
#include "testing/command.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::export_ {
namespace {

using testing_support::read_all;
using testing_support::run_command;
using testing_support::TempDir;
using Fmt = config::OutputFormat;

constexpr std::uint64_t kTrack = 3000;  // frames per track

class Sink : public progress::Progress {
 public:
  void report(progress::Step step) override {
    std::lock_guard lock(mutex_);
    if (std::holds_alternative<progress::Writing>(step) && ++writing_ >= cancel_after_) cancel = true;
    steps.push_back(std::move(step));
  }
  bool cancelled() override { return cancel.load(); }
  void cancel_after_writing(std::size_t n) { cancel_after_ = n; }
  std::atomic<bool> cancel{false};
  std::mutex mutex_;
  std::vector<progress::Step> steps;

 private:
  std::size_t writing_ = 0;
  std::size_t cancel_after_ = SIZE_MAX;
};

// Installs hooks for one test and removes them when it ends.
class Hooks {
 public:
  static detail::WriteHooks after_write(std::function<void(std::size_t, const std::string&)> f) {
    detail::WriteHooks h;
    h.after_write = std::move(f);
    return h;
  }
  static detail::WriteHooks before_mkdir(std::function<std::optional<int>(const std::string&)> f) {
    detail::WriteHooks h;
    h.before_mkdir = std::move(f);
    return h;
  }
  static detail::WriteHooks commit_step(std::function<std::optional<int>(std::string_view, const std::string&)> f) {
    detail::WriteHooks h;
    h.commit_step = std::move(f);
    return h;
  }

  explicit Hooks(detail::WriteHooks h) : hooks_(std::move(h)) { detail::set_write_hooks(&hooks_); }
  ~Hooks() { detail::set_write_hooks(nullptr); }

 private:
  detail::WriteHooks hooks_;
};

// Two recordings (side A: three tracks, side B: two) of noise, and the release they belong to.
struct Album {
  TempDir dir;
  release::Release release;
  analyze::AlbumAnalysis analysis;
  std::string out;

  explicit Album(std::uint64_t empty_track = 0) {
    release.id = 7;
    release.artist = "Band";
    release.title = "Record";
    release.year = 1981;
    release.genres = {"Rock", "Pop"};
    const char* positions[] = {"A1", "A2", "A3", "B1", "B2"};
    const char* titles[] = {"One", "Two", "Three", "Four", "Five"};
    for (int i = 0; i < 5; ++i) {
      release::Track t;
      t.position = positions[i];
      t.title = titles[i];
      release.tracks.push_back(t);
    }
    std::size_t index = 0;
    for (auto [name, count] : {std::pair<const char*, int>{"A", 3}, {"B", 2}}) {
      testing_support::Signal signal(44100, 2);
      signal.noise(static_cast<double>(kTrack * count) / 44100.0, 0.4, index + 1);
      const std::string path = dir.write(std::string(name) + ".wav", testing_support::wav_pcm(signal.ints(16), 2, 44100, 16));
      analyze::FileReport f;
      f.path = path;
      f.info = {signal.frames(), 44100, 2, 16, audio::Container::Wav, false};
      analysis.files.push_back(f);
      analyze::SideReport side;
      side.name = name;
      side.disc = 1;
      side.file = analysis.files.size() - 1;
      side.end_frame = signal.frames();
      for (int k = 0; k < count; ++k, ++index) {
        analyze::TrackReport t;
        t.index = index;
        t.start_frame = kTrack * static_cast<std::uint64_t>(k);
        t.end_frame = t.start_frame + (index + 1 == empty_track ? 0 : kTrack);
        side.tracks.push_back(t);
      }
      analysis.sides.push_back(side);
    }
    out = dir.file("out");
  }

  ExportSettings settings(Fmt format = Fmt::Flac) const {
    ExportSettings s;
    s.out_dir = out;
    s.template_ = *template_::Template::parse("{side}/{track} {title}.{ext}");
    s.format = format;
    return s;
  }

  std::string track(std::string_view side, std::string_view name) const {
    return out + "/" + std::string(side) + "/" + std::string(name);
  }
};

// Every entry under `root`, relative, sorted; folders end in "/".
std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Changes the bytes of a file in place through `change`.
void alter_file(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = read_all(path);
  change(bytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

const std::vector<std::string> kFlacTree{"A/",          "A/01 One.flac", "A/02 Two.flac", "A/03 Three.flac",
                                         "A/folder.jpg", "B/",            "B/04 Four.flac", "B/05 Five.flac",
                                         "B/folder.jpg"};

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
  EXPECT_EQ(report.error().message(), "could not write " + third + ": " + base::os_error(EEXIST).message());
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
  Album album;
  const std::string late = album.track("B", "05 Five.flac");
  Hooks hooks(Hooks::after_write([&](std::size_t i, const std::string&) {
    if (i == 0) {
      std::FILE* f = std::fopen(late.c_str(), "wb");
      std::fputs("someone else's", f);
      std::fclose(f);
    }
  }));
  Sink sink;
  auto report = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().is<ExportError::Exists>());
  EXPECT_EQ(report.error().message(), "these files already exist (use --overwrite to replace them):\n  " + late);
  EXPECT_EQ(read_all(late), "someone else's");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"B/", "B/05 Five.flac"}));
}

TEST(ExportWith, VerificationCatchesAlteredFiles) {
  struct Case {
    const char* name;
    Fmt format;
    std::function<void(const std::string&)> alter;
    std::string text;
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
      {"flac truncated", Fmt::Flac, [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 2000), 0); },
       "the FLAC stream lost sync"},
      {"flac md5", Fmt::Flac, change([](std::string& b) { b[30] ^= 0x55; }),  // inside the MD5
       "the MD5 signature doesn't match the decoded audio"},
      // A zero signature would make libFLAC skip its check: the head of an unfinished writer.
      {"flac md5 zero", Fmt::Flac, change([](std::string& b) { std::fill(b.begin() + 26, b.begin() + 42, '\0'); }),
       "STREAMINFO doesn't match the source"},
  };
  for (const auto& c : cases) {
    Album album;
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

TEST(ExportWith, APlantedLinkAtATemporaryNameRedirectsNothing) {
  Album album;
  auto s = album.settings();
  s.cover = CoverImage{export_fixtures::jpeg(4, 4, 3), ImageKind::Jpeg};
  ASSERT_TRUE(std::filesystem::create_directories(album.out + "/A"));
  const std::string victim = album.dir.write("victim", "keep me");
  const std::string cover_part = album.out + "/A/.folder.jpg.part";
  ASSERT_EQ(::symlink(victim.c_str(), cover_part.c_str()), 0);
  Sink sink;
  auto report = export_with(album.analysis, album.release, s, sink);
  ASSERT_FALSE(report);
  // The text names what is in the way: the temporary name, not the cover file.
  EXPECT_EQ(report.error().message(), "could not write " + cover_part + ": " + base::os_error(EEXIST).message());
  EXPECT_EQ(read_all(victim), "keep me");
  EXPECT_EQ(tree(album.out), (std::vector<std::string>{"A/"}));

  // The same for a track's temporary file, and for a folder there.
  const std::string track_part = album.out + "/A/.02 Two.flac.part.flac";
  ASSERT_EQ(::symlink(victim.c_str(), track_part.c_str()), 0);
  auto again = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "could not write " + track_part + ": " + base::os_error(EEXIST).message());
  EXPECT_EQ(read_all(victim), "keep me");
  const std::string folder_part = album.out + "/B/.05 Five.flac.part.flac";
  ASSERT_TRUE(std::filesystem::create_directories(folder_part));
  auto third = export_with(album.analysis, album.release, album.settings(), sink);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "could not write " + folder_part + ": " + base::os_error(EEXIST).message());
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
  Hooks hooks(Hooks::commit_step([&](std::string_view step, const std::string& path) -> std::optional<int> {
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

}  // namespace
}  // namespace core::export_
