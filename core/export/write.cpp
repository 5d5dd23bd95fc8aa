// The export driver: album gain, plan, folders, parallel writing with verification, cover files,
// the all-or-nothing commit and the rollback.
#include "core/export/write.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/export/commit.h"
#include "core/export/flac_out.h"
#include "core/export/out_file.h"
#include "core/export/sample_digest.h"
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

constexpr std::string_view kDiffers = "decoded audio differs from the source";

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

// ---- Cover files ----------------------------------------------------------------------------

Result<void, base::OsError> write_whole(const std::string& path, std::string_view bytes) {
  auto file = OutFile::create(path);
  if (!file) return fail(file.error());
  if (auto r = file->write(bytes); !r) return r;
  if (auto r = file->flush(); !r) return r;
  return file->sync_and_close();
}

// ---- The per-track worker -------------------------------------------------------------------

// A block's samples into `d`: integers as they are, floats by their bits.
void digest(SampleDigest& d, const audio::SampleBlock& block) {
  if (block.kind == audio::SampleBlock::Kind::Int) {
    d.add(block.ints);
  } else {
    d.add(block.floats);
  }
}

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
  audio::SampleBlock block;
  for (;;) {
    if (progress.cancelled()) return fail(ExportError(ExportError::Cancelled{}));
    if (auto r = in.next_into(samples::kBlockFrames, block); !r) return fail(ExportError(r.error()));
    if (block.is_end()) break;
    digest(written.handed[0], block);
    if (auto r = writer->write(block); !r) return fail(write_failure(job, r.error()));
  }
  const std::string_view pieces[] = {chunks->head, chunks->cover, chunks->tail};
  if (auto r = std::move(*writer).finish(pieces); !r) return fail(write_failure(job, r.error()));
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

// ---- Verification ---------------------------------------------------------------------------

struct DecoderDelete {
  void operator()(FLAC__StreamDecoder* d) const {
    FLAC__stream_decoder_finish(d);
    FLAC__stream_decoder_delete(d);
  }
};

// A decoded frame's channels, one after another per sample, into `out`.
void interleave(const FLAC__int32* const buffer[], unsigned channels, unsigned n, std::int32_t* out) {
  if (channels == 2) {
    for (unsigned s = 0; s < n; ++s) {
      out[2 * s] = buffer[0][s];
      out[2 * s + 1] = buffer[1][s];
    }
  } else {
    for (unsigned s = 0; s < n; ++s)
      for (unsigned c = 0; c < channels; ++c) out[s * channels + c] = buffer[c][s];
  }
}

std::string decoder_error_text(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC: return "the FLAC stream lost sync";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER: return "a FLAC frame header is damaged";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH: return "a FLAC frame fails its CRC check";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM: return "the FLAC stream can't be parsed";
    default: return FLAC__StreamDecoderErrorStatusString[status];
  }
}

// The written file's STREAMINFO says what the job meant to write: its format and its length,
// with a real MD5 signature.
bool streaminfo_matches(const Job& job, const std::optional<FLAC__StreamMetadata_StreamInfo>& info) {
  const std::uint64_t frames = job.end - job.start;
  return info && info->sample_rate == job.info.sample_rate && info->channels == job.info.channels &&
         info->bits_per_sample == job.spec.bits && info->total_samples != 0 && info->total_samples == frames &&
         // libFLAC skips its MD5 check for an all-zero signature: the placeholder of an unfinished head
         !std::all_of(std::begin(info->md5sum), std::end(info->md5sum), [](FLAC__byte b) { return b == 0; });
}

// The bytes a part's decoder reads: `head` (the file's own head for the first part, a head of its
// STREAMINFO alone for the others), then the file from `at` up to `end` (or its end); and what
// the decoder hands over, of whose samples only a digest is kept.
struct PartStream {
  int fd = -1;
  std::string head;
  std::size_t head_at = 0;
  std::uint64_t at = 0;
  std::uint64_t end = UINT64_MAX;

  std::optional<FLAC__StreamMetadata_StreamInfo> info;
  std::optional<FLAC__StreamDecoderErrorStatus> error;
  std::uint64_t error_at = 0;  // samples decoded before the first error
  std::uint64_t limit = 0;     // samples expected: decoding stops past them
  SampleDigest digest;
  std::vector<std::int32_t> frame;  // one frame interleaved

  PartStream() = default;
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;
  ~PartStream() {
    if (fd >= 0) ::close(fd);
  }
};

FLAC__StreamDecoderWriteStatus on_frame_digest(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                               const FLAC__int32* const buffer[], void* data) {
  auto* d = static_cast<PartStream*>(data);
  const unsigned channels = frame->header.channels;
  const unsigned n = frame->header.blocksize;
  d->frame.resize(std::size_t{n} * channels);
  std::int32_t* out = d->frame.data();
  interleave(buffer, channels, n, out);
  d->digest.add(d->frame);
  // More samples than written: the comparison has failed, the rest need not be decoded.
  return d->digest.count() > d->limit ? FLAC__STREAM_DECODER_WRITE_STATUS_ABORT
                                      : FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_error_digest(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* data) {
  auto* d = static_cast<PartStream*>(data);
  if (!d->error) {
    d->error = status;
    d->error_at = d->digest.count();
  }
}

void on_metadata_part(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* data) {
  if (m->type == FLAC__METADATA_TYPE_STREAMINFO) static_cast<PartStream*>(data)->info = m->data.stream_info;
}

FLAC__bool on_eof_part(const FLAC__StreamDecoder*, void* data) {
  auto* p = static_cast<PartStream*>(data);
  return p->head_at >= p->head.size() && p->at >= p->end;
}

FLAC__StreamDecoderReadStatus on_read_part(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                           void* data) {
  auto* p = static_cast<PartStream*>(data);
  std::size_t filled = 0;
  if (p->head_at < p->head.size()) {
    filled = std::min(*bytes, p->head.size() - p->head_at);
    std::memcpy(buffer, p->head.data() + p->head_at, filled);
    p->head_at += filled;
  }
  while (filled < *bytes && p->at < p->end) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(*bytes - filled, p->end - p->at));
    const ssize_t n = ::pread(p->fd, buffer + filled, want, static_cast<off_t>(p->at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    if (n == 0) {
      p->end = p->at;  // the file ends here
      break;
    }
    filled += static_cast<std::size_t>(n);
    p->at += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want) p->end = p->at;  // a short read: the file ends here
  }
  *bytes = filled;
  return filled == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

}  // namespace

std::size_t flac_parts(std::uint64_t frames) {
  const std::uint64_t blocks = (frames + flac_out::kBlockSize - 1) / flac_out::kBlockSize;
  return std::max<std::size_t>(1, static_cast<std::size_t>((blocks + kVerifyFrames - 1) / kVerifyFrames));
}

Result<void, std::string> verify_written_flac(const Job& job, const std::string& path, const Written& written,
                                              std::size_t part) {
  if (part >= written.handed.size() || written.positions.size() != written.handed.size())
    return fail(std::string(kDiffers));
  const SampleDigest& handed = written.handed[part];
  PartStream stream;
  stream.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (stream.fd < 0) return fail(base::last_os_error().message());
  if (part + 1 < written.positions.size()) stream.end = written.positions[part + 1];
  if (part == 0) {
    stream.at = 0;
  } else {
    // "fLaC" and the file's STREAMINFO block, flagged as the last block of the head.
    constexpr std::size_t kHead = 42;
    std::string head(kHead, '\0');
    const ssize_t n = ::pread(stream.fd, head.data(), kHead, 0);
    if (n != static_cast<ssize_t>(kHead) || head.compare(0, 4, "fLaC") != 0 || (head[4] & 0x7F) != 0)
      return fail(std::string("STREAMINFO doesn't match the source"));
    head[4] = static_cast<char>(0x80);
    stream.head = std::move(head);
    stream.at = written.positions[part];
  }
  stream.limit = handed.count();

  std::unique_ptr<FLAC__StreamDecoder, DecoderDelete> decoder(FLAC__stream_decoder_new());
  if (!decoder) return fail(std::string("the FLAC decoder could not be created"));
  FLAC__StreamDecoder* dec = decoder.get();
  // No MD5 of the decoded audio: every decoded sample is compared with what the encoder was
  // handed, so the stream's signature is right when it is the one the encoder made of them.
  FLAC__stream_decoder_set_md5_checking(dec, false);
  const auto init = FLAC__stream_decoder_init_stream(dec, on_read_part, nullptr, nullptr, nullptr, on_eof_part,
                                                     on_frame_digest, on_metadata_part, on_error_digest, &stream);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) return fail(std::string(FLAC__StreamDecoderInitStatusString[init]));
  auto decoder_text = [&]() -> std::string {
    if (stream.error) return decoder_error_text(*stream.error);
    return FLAC__stream_decoder_get_resolved_state_string(dec);
  };
  if (!FLAC__stream_decoder_process_until_end_of_metadata(dec) || stream.error) return fail(decoder_text());
  if (part == 0 && !streaminfo_matches(job, stream.info)) return fail(std::string("STREAMINFO doesn't match the source"));

  const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(dec);
  // A decoder error while samples were still owed is the decoder's to name; anything more than
  // was written, or any other sample, differs.
  if (stream.error && stream.error_at < handed.count()) return fail(decoder_text());
  if (!decoded && !stream.error && stream.digest.count() < handed.count()) return fail(decoder_text());
  if (!decoded || stream.error || !(stream.digest == handed)) return fail(std::string(kDiffers));
  if (part == 0 && !std::equal(written.md5.begin(), written.md5.end(), std::begin(stream.info->md5sum)))
    return fail(std::string("the MD5 signature doesn't match the decoded audio"));
  return {};
}

Result<void, std::string> verify_written_wav(const Job& job, const std::string& path, const SampleDigest& handed) {
  auto reader = audio::open(path);
  if (!reader) return fail(reader.error().message());
  const auto& info = (*reader)->info();
  if (info.frames != job.end - job.start || info.sample_rate != job.info.sample_rate ||
      info.channels != job.info.channels || info.bits != job.spec.bits || info.float_ != job.spec.float_)
    return fail(std::string("written format differs from the source"));
  SampleDigest got;
  audio::SampleBlock block;
  for (;;) {
    if (auto r = (*reader)->read_into(samples::kBlockFrames, block); !r) return fail(r.error().message());
    if (block.is_end()) break;
    digest(got, block);
    // More samples than written: the comparison has failed, the rest need not be read.
    if (got.count() > handed.count()) break;
  }
  if (!(got == handed)) return fail(std::string(kDiffers));
  return {};
}

namespace {

Result<ExportReport, ExportError> export_unguarded(const analyze::AlbumAnalysis& analysis,
                                                   const release::Release& release,
                                                   const ExportSettings& settings, progress::Progress& progress) {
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
  Run run;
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
  for (const Job& job : p.jobs) run.files.push_back(job.part);

  clock.lap("prepare");
  Syncer syncer;
  const WorkerContext ctx{p.jobs, settings, cover ? &*cover : nullptr, progress, syncer};
  // Each track's verification is an item of its own, in parts for FLAC, so the workers left idle
  // while the last tracks are encoded verify the earlier ones, and all of them share the
  // verification of the last.
  auto written = run_parallel(
      p.jobs.size(), progress, [&ctx](std::size_t i) { return write_track(ctx, i); },
      [&](std::size_t i) { return flac ? flac_parts(p.jobs[i].end - p.jobs[i].start) : std::size_t{1}; },
      [&ctx](std::size_t i, std::size_t part, const Written& w) { return verify_track(ctx, i, part, w); });
  if (!written) return fail(written.error());
  if (auto synced = syncer.wait(); !synced)
    return fail(ExportError(ExportError::Write{p.jobs[synced.error().first].track.path, synced.error().second}));
  if (progress.cancelled()) return fail(ExportError(ExportError::Cancelled{}));
  clock.lap("write");

  std::vector<Run::Move> moves;
  for (const Job& job : p.jobs) moves.push_back({job.part, job.track.path, commit_folder(job.track.path)});
  for (const auto& cover_path : p.covers) {
    const std::string tmp = sibling(cover_path, fmt::format(".{}.part", base::file_name(cover_path).value_or("")));
    run.files.push_back(tmp);
    if (auto r = write_whole(tmp, settings.cover->bytes); !r) {
      // Something already at the temporary name is the obstacle, not the cover file.
      return fail(ExportError(ExportError::Write{r.error().code == EEXIST ? tmp : cover_path, r.error()}));
    }
    moves.push_back({tmp, cover_path, commit_folder(cover_path)});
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
  return report;
}

}  // namespace

Result<ExportReport, ExportError> export_with(const analyze::AlbumAnalysis& analysis, const release::Release& release,
                                              const ExportSettings& settings, progress::Progress& progress) {
  try {
    return export_unguarded(analysis, release, settings, progress);
  } catch (...) {
    // The rollback has run while the exception left the driver.
    return fail(ExportError(ExportError::Stopped{detail::current_exception_text()}));
  }
}

}  // namespace core::export_
