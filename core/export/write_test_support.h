// Shared by the export driver's tests: a progress sink, the seams installed for one test, a small
// album of two generated recordings and the release it belongs to, and looks at output folders.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/path.h"
#include "core/export/commit_seam.h"
#include "core/export/export.h"
#include "core/export/write.h"
#include "testing/audio_bytes.h"
#include "testing/command.h"
#include "testing/signal.h"
#include "testing/temp_dir.h"

namespace core::export_::export_testing {

using testing_support::read_all;
using testing_support::TempDir;
using Fmt = config::OutputFormat;

inline constexpr std::uint64_t kTrack = 3000;  // frames per track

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

  explicit Hooks(detail::WriteHooks h) : hooks_(std::move(h)) { detail::set_write_hooks(&hooks_); }
  ~Hooks() { detail::set_write_hooks(nullptr); }

 private:
  detail::WriteHooks hooks_;
};

// Installs the commit's seam for one test and removes it when it ends.
class CommitSeam {
 public:
  using Step = std::function<std::optional<int>(std::string_view, const std::string&)>;
  static detail::CommitHooks step(Step f, bool no_links = false) {
    detail::CommitHooks h;
    h.commit_step = std::move(f);
    h.no_links = no_links;
    return h;
  }
  explicit CommitSeam(detail::CommitHooks h) : hooks_(std::move(h)) { detail::set_commit_hooks(&hooks_); }
  ~CommitSeam() { detail::set_commit_hooks(nullptr); }

 private:
  detail::CommitHooks hooks_;
};

// Two recordings (side A: three tracks, side B: two) of noise, and the release they belong to.
struct Album {
  TempDir dir;
  release::Release release;
  analyze::AlbumAnalysis analysis;
  std::string out;

  // With `floats`, the recordings are 32-bit float (the WAV tracks stay float).
  explicit Album(std::uint64_t empty_track = 0, bool floats = false) {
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
      const std::string path =
          dir.write(std::string(name) + ".wav", floats ? testing_support::wav_float(signal.floats(), 2, 44100)
                                                       : testing_support::wav_pcm(signal.ints(16), 2, 44100, 16));
      analyze::FileReport f;
      f.path = path;
      f.info = {signal.frames(), 44100, 2, static_cast<std::uint16_t>(floats ? 32 : 16), audio::Container::Wav, floats};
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

inline std::string sibling_of(const std::string& path, const std::string& name) {
  return base::join(base::parent(path).value_or(""), name);
}

// Every entry under `root`, relative, sorted; folders end in "/".
inline std::vector<std::string> tree(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Changes the bytes of a file in place through `change`.
inline void alter_file(const std::string& path, const std::function<void(std::string&)>& change) {
  std::string bytes = read_all(path);
  change(bytes);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline const std::vector<std::string> kFlacTree{"A/",          "A/01 One.flac", "A/02 Two.flac", "A/03 Three.flac",
                                         "A/folder.jpg", "B/",            "B/04 Four.flac", "B/05 Five.flac",
                                         "B/folder.jpg"};

// Runs `body` in a child process and answers its exit status (-1 when it did not exit).
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit status of an export that export_killed stopped.
inline constexpr int kKilled = 77;

// Runs an export in a child process that dies (with kKilled) before the commit step for which
// `die` says yes, given the step's count from 1, its name and its path; answers the exit status.
inline int export_killed(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                         const ExportSettings& s,
                         const std::function<bool(std::size_t, std::string_view, const std::string&)>& die,
                         bool no_links = false) {
  return in_child([&] {
    std::size_t n = 0;
    CommitSeam seam(CommitSeam::step(
        [&](std::string_view what, const std::string& path) -> std::optional<int> {
          if (die(++n, what, path)) ::_exit(kKilled);
          return std::nullopt;
        },
        no_links));
    Sink sink;
    return export_with(analysis, release, s, sink) ? 0 : 1;
  });
}

inline int export_killed(const Album& album, const ExportSettings& s,
                         const std::function<bool(std::size_t, std::string_view, const std::string&)>& die,
                         bool no_links = false) {
  return export_killed(album.analysis, album.release, s, die, no_links);
}

}  // namespace core::export_::export_testing
