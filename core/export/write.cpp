// The export driver: album gain, plan, folders, the per-track worker (writing, then verifying in
// parts through verify.h), cover files, then the commit and the rollback of commit.h.
#include "core/export/write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/export/commit.h"
#include "core/export/flac_out.h"
#include "core/export/out_file.h"
#include "core/export/pool.h"
#include "core/export/sample_digest.h"
#include "core/export/verify.h"
#include "core/export/wav_out.h"

namespace core::export_ {

namespace detail {
namespace {
std::atomic<const WriteHooks*> g_hooks{nullptr};
}  // namespace
void set_write_hooks(const WriteHooks* hooks) { g_hooks.store(hooks); }
const WriteHooks* write_hooks() { return g_hooks.load(); }
}  // namespace detail

namespace {

std::string_view flac_or_wav(const ExportSettings& settings) {
  return settings.format == config::OutputFormat::Flac ? ".flac" : ".wav";
}

const detail::WriteHooks* hooks() { return detail::write_hooks(); }

// Reports the seconds since it was made (or since the last `lap`) to the phase hook, when one
// is installed.
class PhaseClock {
 public:
  PhaseClock() : start_(std::chrono::steady_clock::now()) {}
  void lap(std::string_view phase) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto* h = hooks(); h && h->phase) h->phase(phase, std::chrono::duration<double>(now - start_).count());
    start_ = now;
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// ---- Folders --------------------------------------------------------------------------------

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates the missing folders of `folder` outer first, recording each in `run` as soon as it
// exists, so a failure part-way leaves none of ours behind.
Result<void, ExportError> make_folders(const std::string& folder, Run& run) {
  std::vector<std::string> missing;
  std::string p = folder;
  struct stat st;
  while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
    missing.push_back(p);
    auto up = base::parent(p);
    if (!up || *up == p) break;
    p = *up;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (const auto* h = hooks(); h && h->before_mkdir) {
      if (auto e = h->before_mkdir(*it)) return fail(ExportError(ExportError::Write{folder, base::os_error(*e)}));
    }
    if (::mkdir(it->c_str(), 0777) == 0) {
      run.dirs.push_back(*it);
      // The new folder's own name must reach the device before anything in it counts as kept.
      if (const int e = sync_folder(base::parent(*it).value_or(".")); e != 0)
        return fail(ExportError(ExportError::Write{folder, base::os_error(e)}));
    } else if (errno != EEXIST || !is_dir(*it)) {
      return fail(ExportError(ExportError::Write{folder, base::last_os_error()}));
    }
  }
  return {};
}

std::string file_name_text(const std::string& path) {
  auto name = base::file_name(path);
  return name ? base::lossy_utf8(*name) : std::string();
}

std::string sibling(const std::string& final_path, const std::string& name) {
  return base::join(base::parent(final_path).value_or(""), name);
}

// `first` (ending in `ext`), or the first of its variants with "-{n}" before `ext` at which nothing
// lies: a file someone else left at a temporary name is neither written over nor removed.
std::string free_temp(const std::string& first, std::string_view ext) {
  if (!path_exists(first)) return first;
  const std::string stem = first.substr(0, first.size() - ext.size());
  for (int n = 2; n < 1000; ++n) {
    std::string candidate = fmt::format("{}-{}{}", stem, n, ext);
    if (!path_exists(candidate)) return candidate;
  }
  return first;  // its creation fails and names it
}

// ---- Cover files ----------------------------------------------------------------------------

Result<void, base::OsError> write_whole(const std::string& path, std::string_view bytes) {
  auto file = OutFile::create(path);
  if (!file) return fail(file.error());
  if (auto r = file->write(bytes); !r) return r;
  if (auto r = file->flush(); !r) return r;
  return file->sync_and_close();
}

// ---- The per-track worker -------------------------------------------------------------------

struct WorkerContext {
  const std::vector<Job>& jobs;
  const ExportSettings& settings;
  const tags::EncodedCover* cover;
  progress::Progress& progress;
  Syncer& syncer;  // forces the finished tracks to disk while the workers go on
};

ExportError write_failure(const Job& job, const WriteError& e) {
  // Our own texts (the encoder's message, the WAV size limit) say what could not be encoded.
  if (!e.text.empty()) return ExportError::Encode{job.track.path, e.text};
  // Only the creation sees something already there: a link or folder at the temporary name.
  if (e.os.code == EEXIST) return ExportError::Write{job.part, e.os};
  return ExportError::Write{job.track.path, e.os};
}

Result<void, ExportError> write_flac(const Job& job, samples::TrackSamples& in, const tags::EncodedCover* cover,
                                     progress::Progress& progress, SyncLater later, Written& written) {
  const std::string& final_path = job.track.path;
  auto blocks = tags::flac_blocks(job.tags, cover);
  if (!blocks) return fail(ExportError(ExportError::Tag{final_path, blocks.error()}));
  const auto list = blocks->list();
  auto writer =
      flac_out::FlacWriter::create(job.part, job.info.sample_rate, job.info.channels, job.spec.bits, list, later);
  if (!writer) return fail(write_failure(job, writer.error()));
  writer->keep_frame_positions(kVerifyFrames);
  writer->keep_content();
  // Each part's samples go to its own digest.
  written.handed.assign(flac_parts(job.end - job.start), SampleDigest{});
  const std::uint64_t per_part = std::uint64_t{kVerifyFrames} * flac_out::kBlockSize * job.info.channels;
  std::uint64_t handed = 0;
  audio::SampleBlock block;
  for (;;) {
    if (progress.cancelled()) return fail(ExportError(ExportError::Cancelled{}));
    if (auto r = in.next_into(samples::kBlockFrames, block); !r) return fail(ExportError(r.error()));
    if (block.is_end()) break;
    if (block.kind != audio::SampleBlock::Kind::Int)
      return fail(ExportError(ExportError::Encode{final_path, "FLAC can't hold float samples"}));
    for (std::size_t at = 0; at < block.ints.size();) {
      const std::size_t k = std::min<std::size_t>(handed / per_part, written.handed.size() - 1);
      const std::size_t n = std::min<std::uint64_t>(block.ints.size() - at, (k + 1) * per_part - handed);
      written.handed[k].add(std::span(block.ints.data() + at, n));
      at += n;
      handed += n;
    }
    if (auto r = writer->write(block.ints); !r) return fail(write_failure(job, r.error()));
  }
  auto md5 = std::move(*writer).finish();
  if (!md5) return fail(write_failure(job, md5.error()));
  written.md5 = *md5;
  written.content = writer->content();
  written.positions = writer->frame_positions();
  if (written.positions.size() != written.handed.size())
    return fail(ExportError(ExportError::Encode{final_path, "the FLAC encoder wrote an unexpected number of frames"}));
  return {};
}

Result<void, ExportError> write_wav(const Job& job, samples::TrackSamples& in, const tags::EncodedCover* cover,
                                    progress::Progress& progress, SyncLater later, Written& written) {
  const std::string& final_path = job.track.path;
  auto chunks = tags::wav_chunks(job.tags, cover);
  if (!chunks) return fail(ExportError(ExportError::Tag{final_path, chunks.error()}));
  const std::uint64_t header = wav_out::header_size(job.spec.bits, job.spec.float_);
  const std::uint64_t data = std::uint64_t{job.spec.bits / 8u} * job.track.frames * job.info.channels;
  const std::uint64_t size = header + data + (data % 2) + chunks->head.size() + chunks->cover.size() +
                             chunks->tail.size() - 8;
  if (size >= (std::uint64_t{1} << 32))
    return fail(ExportError(ExportError::Encode{final_path, "track is too long for WAV (4 GB limit)"}));
  auto writer = wav_out::WavWriter::create(job.part, job.info.sample_rate, job.info.channels, job.spec.bits,
                                           job.spec.float_, later);
  if (!writer) return fail(write_failure(job, writer.error()));
  written.handed.assign(1, SampleDigest{});  // verified in one part
  writer->keep_content();
  audio::SampleBlock block;
  for (;;) {
    if (progress.cancelled()) return fail(ExportError(ExportError::Cancelled{}));
    if (auto r = in.next_into(samples::kBlockFrames, block); !r) return fail(ExportError(r.error()));
    if (block.is_end()) break;
    add_block(written.handed[0], block);
    if (auto r = writer->write(block); !r) return fail(write_failure(job, r.error()));
  }
  const std::string_view pieces[] = {chunks->head, chunks->cover, chunks->tail};
  if (auto r = std::move(*writer).finish(pieces); !r) return fail(write_failure(job, r.error()));
  written.content = writer->content();
  return {};
}

// The first stage of a track: its temporary file, written and handed to the syncer.
Result<Written, ExportError> write_track(const WorkerContext& ctx, std::size_t i) {
  const Job& job = ctx.jobs[i];
  const std::string& final_path = job.track.path;
  ctx.progress.report(progress::Writing{i + 1, ctx.jobs.size(), file_name_text(final_path)});
  if (job.end <= job.start) return fail(ExportError(ExportError::Encode{final_path, "the track is empty"}));
  // Writers and verification take the format from the analysis: a recording replaced or cut
  // since would be written at the wrong speed or with cuts in the wrong places.
  const auto stamp = analyze::stamp_of(job.source);
  if (job.stamp && stamp && *stamp != *job.stamp) return fail(ExportError(ExportError::Changed{job.source}));
  auto in = samples::TrackSamples::open(job.source, job.start, job.end, job.gain, job.seed);
  if (!in) return fail(ExportError(in.error()));
  const audio::AudioInfo& found = in->info();
  if (found.sample_rate != job.info.sample_rate || found.channels != job.info.channels ||
      found.bits != job.info.bits || found.float_ != job.info.float_ || found.frames != job.info.frames)
    return fail(ExportError(ExportError::Changed{job.source}));
  PhaseClock clock;
  Written out;
  const SyncLater later{&ctx.syncer, i};
  auto written = ctx.settings.format == config::OutputFormat::Flac
                     ? write_flac(job, *in, ctx.cover, ctx.progress, later, out)
                     : write_wav(job, *in, ctx.cover, ctx.progress, later, out);
  if (!written) return fail(written.error());
  clock.lap("encode");
  if (const auto* h = hooks(); h && h->after_write) h->after_write(i, job.part);
  return out;
}

// The second stage: a part of the temporary file decoded and compared with what was meant to be
// in it.
Result<void, ExportError> verify_track(const WorkerContext& ctx, std::size_t i, std::size_t part,
                                       const Written& written) {
  const Job& job = ctx.jobs[i];
  PhaseClock clock;
  if (auto v = ctx.settings.format == config::OutputFormat::Flac ? verify_written_flac(job, job.part, written, part)
                                                                 : verify_written_wav(job, job.part, written.handed[0]);
      !v)
    return fail(ExportError(ExportError::Verify{job.track.path, v.error()}));
  clock.lap("verify");
  return {};
}

Result<ExportReport, ExportError> export_unguarded(const analyze::AlbumAnalysis& analysis,
                                                   const release::Release& release,
                                                   const ExportSettings& settings, progress::Progress& progress,
                                                   Run& run) {
  PhaseClock clock;
  // The names do not depend on the gain: the folders are made, locked and cleared of what an
  // interrupted export left before anything is measured, and before existing files are counted.
  auto planned = detail::plan_unchecked(analysis, release, settings, std::nullopt);
  if (!planned) return fail(planned.error());
  // The folder a file is committed in and locked by ("." for a bare name).
  auto commit_folder = [&](const std::string& path) {
    std::string folder = folder_of(path, settings.out_dir);
    return folder.empty() ? std::string(".") : folder;
  };
  std::vector<std::string> folders;
  for (const Job& job : planned->jobs) {
    std::string folder = commit_folder(job.track.path);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(std::move(folder));
  }
  for (const auto& folder : folders) {
    if (auto r = make_folders(folder, run); !r) return fail(r.error());
  }
  if (auto r = run.lock_and_recover(folders); !r) return fail(r.error());
  if (!settings.overwrite) {
    auto existing = existing_outputs(*planned);
    if (!existing.empty()) return fail(ExportError(ExportError::Exists{std::move(existing)}));
  }

  std::optional<AlbumGain> gain;
  if (settings.normalize) {
    auto g = album_gain_db(analysis, settings, progress);
    if (!g) return fail(g.error());
    gain = *g;
    planned = detail::plan_unchecked(analysis, release, settings, gain);
    if (!planned) return fail(planned.error());
  }
  clock.lap("measure");
  for (Job& job : planned->jobs) job.part = free_temp(job.part, flac_or_wav(settings));
  const Plan& p = *planned;
  const bool flac = settings.format == config::OutputFormat::Flac;

  // A cover that can't go into the tags (a picture over FLAC's block limit) is still saved as
  // the folder's cover file; the report says why the tracks carry none.
  std::optional<tags::EncodedCover> cover;
  std::optional<std::string> not_embedded;
  if (settings.cover) {
    auto encoded = tags::EncodedCover::create(*settings.cover, flac);
    if (encoded) {
      cover = std::move(*encoded);
    } else {
      not_embedded = flac ? std::string("the image is over FLAC's 16 MB limit") : encoded.error();
    }
  }
  for (const Job& job : p.jobs) run.add_temp(job.part);

  clock.lap("prepare");
  // A syncer whose export fails is given up on a thread of its own: its threads may be syncing
  // temporary files the rollback is about to remove, and a cancel must not wait for the disk.
  struct SyncerOwner {
    std::unique_ptr<Syncer> syncer = std::make_unique<Syncer>();
    bool waited = false;
    ~SyncerOwner() {
      if (waited || !syncer) return;
      try {
        std::thread([s = std::move(syncer)]() mutable { s.reset(); }).detach();
      } catch (...) {
        // No thread for it: the syncer, moved into the lambda, was let go (and waited for) there.
      }
    }
  } owner;
  Syncer& syncer = *owner.syncer;
  const WorkerContext ctx{p.jobs, settings, cover ? &*cover : nullptr, progress, syncer};
  // Each track's verification is an item of its own, in parts for FLAC, so the workers left idle
  // while the last tracks are encoded verify the earlier ones, and all of them share the
  // verification of the last.
  auto written = run_parallel(
      p.jobs.size(), progress, [&ctx](std::size_t i) { return write_track(ctx, i); },
      [&](std::size_t i) { return flac ? flac_parts(p.jobs[i].end - p.jobs[i].start) : std::size_t{1}; },
      [&ctx](std::size_t i, std::size_t part, const Written& w) { return verify_track(ctx, i, part, w); });
  if (!written) return fail(written.error());
  auto synced = syncer.wait();
  owner.waited = true;
  if (!synced)
    return fail(ExportError(ExportError::Write{p.jobs[synced.error().first].track.path, synced.error().second}));
  if (progress.cancelled()) return fail(ExportError(ExportError::Cancelled{}));
  clock.lap("write");

  std::vector<Run::Move> moves;
  for (std::size_t i = 0; i < p.jobs.size(); ++i) {
    const Job& job = p.jobs[i];
    moves.push_back({job.part, job.track.path, commit_folder(job.track.path), (*written)[i].content});
  }
  for (const auto& cover_path : p.covers) {
    const std::string tmp =
        free_temp(sibling(cover_path, fmt::format(".{}.part", base::file_name(cover_path).value_or(""))), "");
    run.add_temp(tmp);
    if (auto r = write_whole(tmp, settings.cover->bytes); !r) {
      // Something already at the temporary name is the obstacle, not the cover file.
      return fail(ExportError(ExportError::Write{r.error().code == EEXIST ? tmp : cover_path, r.error()}));
    }
    moves.push_back({tmp, cover_path, commit_folder(cover_path), std::nullopt});
  }
  if (auto r = run.commit(moves, settings.overwrite); !r) return fail(r.error());

  run.succeeded();
  clock.lap("commit");
  ExportReport report;
  if (gain) report.gain_db = gain->report_db();
  for (const Job& job : p.jobs) report.written.push_back(job.track);
  report.covers = p.covers;
  report.true_peak = settings.normalize && settings.true_peak;
  if (!p.covers.empty()) report.cover_not_embedded = std::move(not_embedded);
  report.notes = run.notes;
  return report;
}

}  // namespace

Result<ExportReport, ExportError> export_with(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                                              const ExportSettings& settings, progress::Progress& progress) {
  std::vector<std::string> notes;
  auto out = [&]() -> Result<ExportReport, ExportError> {
    try {
      Run run;
      auto r = export_unguarded(analysis, release, settings, progress, run);
      if (!r) run.failed();
      notes = run.notes;
      return r;
    } catch (...) {
      // The rollback has run while the exception left the driver.
      return fail(ExportError(ExportError::Stopped{detail::current_exception_text()}));
    }
  }();
  // What recovery kept aside is said whatever became of the export.
  if (!out) out.error().notes = std::move(notes);
  return out;
}

}  // namespace core::export_
