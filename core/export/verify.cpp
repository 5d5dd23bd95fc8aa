// Verification: a written track decoded again (FLAC in parts, side by side) and compared with
// what its writer was handed.
#include "core/export/verify.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "core/base/file.h"
#include "core/export/samples.h"

namespace core::export_ {

namespace {

constexpr std::string_view kDiffers = "decoded audio differs from the source";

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

void add_block(SampleDigest& d, const audio::SampleBlock& block) {
  if (block.kind == audio::SampleBlock::Kind::Int) {
    d.add(block.ints);
  } else {
    d.add(block.floats);
  }
}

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
    add_block(got, block);
    // More samples than written: the comparison has failed, the rest need not be read.
    if (got.count() > handed.count()) break;
  }
  if (!(got == handed)) return fail(std::string(kDiffers));
  return {};
}

}  // namespace core::export_
