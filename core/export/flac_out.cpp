/*
 * Writes a FLAC file by letting libFLAC encode the frames while this code writes the stream head
 * itself. create checks the format, configures the encoder, creates the file exclusively, writes a
 * 42-byte placeholder STREAMINFO and the caller's metadata blocks, then starts the encoder with
 * callbacks. The heap-allocated State is the encoder's client data, so on_write and on_metadata
 * update the same file, frame-size bounds, MD5 and kept positions that the writer's methods read.
 * write feeds interleaved samples; finish drains the encoder, flushes, rewrites the head in place
 * with the final facts and syncs, consuming the writer.
 */
#include "core/export/flac_out.h"

#include <FLAC/format.h>
#include <FLAC/stream_encoder.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace core::export_::flac_out {

namespace {

constexpr std::size_t kHeadSize = 42;  // "fLaC", block header, 34-byte STREAMINFO

struct EncoderDelete {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};

// What went wrong, in words rather than libFLAC's state names.
std::string state_text(FLAC__StreamEncoderState state) {
  switch (state) {
    case FLAC__STREAM_ENCODER_CLIENT_ERROR: return "the FLAC encoder could not hand over its output";
    case FLAC__STREAM_ENCODER_IO_ERROR: return "the FLAC encoder failed to read or write";
    case FLAC__STREAM_ENCODER_MEMORY_ALLOCATION_ERROR: return "the FLAC encoder ran out of memory";
    case FLAC__STREAM_ENCODER_FRAMING_ERROR: return "the FLAC encoder could not frame the audio";
    case FLAC__STREAM_ENCODER_VERIFY_DECODER_ERROR:
    case FLAC__STREAM_ENCODER_VERIFY_MISMATCH_IN_AUDIO_DATA: return "the FLAC encoder's own check of its output failed";
    case FLAC__STREAM_ENCODER_UNINITIALIZED: return "the FLAC encoder was not started";
    default: return "the FLAC encoder failed";
  }
}

// Turns an init status into words; ENCODER_ERROR never reaches here, since create reports it
// through encoder_error so a write failure's OS error wins.
std::string init_text(FLAC__StreamEncoderInitStatus status) {
  switch (status) {
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_NUMBER_OF_CHANNELS:
      return "the FLAC encoder can't take this number of channels";
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_BITS_PER_SAMPLE:
      return "the FLAC encoder can't take this bit depth";
    case FLAC__STREAM_ENCODER_INIT_STATUS_INVALID_SAMPLE_RATE:
      return "the FLAC encoder can't take this sample rate";
    case FLAC__STREAM_ENCODER_INIT_STATUS_NOT_STREAMABLE:
      return "the FLAC encoder can't make a streamable file of this format";
    default: return "the FLAC encoder could not be started";
  }
}

}  // namespace

// Shared by the writer and both callbacks through the client-data pointer. Being heap-allocated,
// its address stays fixed when the FlacWriter moves, so the pointer libFLAC holds stays valid.
struct FlacWriter::State {
  OutFile file;
  // Declared after file, so it is destroyed first and the encoder is gone before the file closes.
  std::unique_ptr<FLAC__StreamEncoder, EncoderDelete> encoder;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits = 0;
  bool last_in_head = true;  // STREAMINFO is the only metadata block
  std::uint64_t total_samples = 0;
  // Starts above any 32-bit frame size so the first frame replaces it; if no frame is written it
  // stays there and head() writes 0.
  std::uint32_t min_frame = 0xFFFFFFFFu;
  std::uint32_t max_frame = 0;
  Md5 md5 = {};
  // The first failure of the write callback, which libFLAC can only see as "fatal".
  std::optional<base::OsError> write_failure;
  std::uint32_t keep_every = 0;         // frames between positions kept, 0 for none
  std::vector<std::uint64_t> positions;  // of frames 0, keep_every, ...

  explicit State(OutFile f) : file(std::move(f)) {}

  // The head as the file starts it (block sizes 65535/0, unknown frame sizes, no MD5) or, once
  // the audio is complete, with the final stream facts.
  std::string head(bool final) const {
    std::string out("fLaC", 4);
    // Bit 7 marks the last metadata block, so STREAMINFO carries it only when no caller blocks
    // follow.
    out.push_back(static_cast<char>(last_in_head ? 0x80 : 0x00));
    out.append("\x00\x00\x22", 3);
    // Appends v big-endian in the given number of bytes, as FLAC's fixed-width fields require.
    auto put = [&](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    // The shorter last frame does not lower the minimum block size (the format allows it).
    put(final ? kBlockSize : 65535, 2);
    put(final ? kBlockSize : 0, 2);
    // Frame sizes have 24 bits in STREAMINFO; 0 means unknown, which is what the placeholder and
    // an empty stream get.
    put(min_frame < (1u << 24) ? min_frame : 0, 3);
    put(max_frame < (1u << 24) ? max_frame : 0, 3);
    // 36 bits of total samples; a count at or above 2^36 is written as 0, meaning unknown.
    const std::uint64_t total = total_samples < (std::uint64_t{1} << 36) ? total_samples : 0;
    // Packs 20 bits of rate, 3 of channels-1, 5 of bits-1 and the 36-bit total into 8 bytes; for
    // 44100 Hz stereo 16-bit that is (44100<<44)|(1<<41)|(15<<36)|total. The whole head is
    // 4+4+2+2+3+3+8+16 = 42 bytes either way.
    put((std::uint64_t{sample_rate} << 44) | (std::uint64_t{channels - 1u} << 41) |
            (std::uint64_t{bits - 1u} << 36) | total,
        8);
    // All zeros in the placeholder; on_metadata fills it before the final head is built.
    out.append(reinterpret_cast<const char*>(md5.data()), md5.size());
    return out;
  }

  // The OS error the write callback saw, else the encoder's state in words.
  WriteError encoder_error() const {
    if (write_failure) return WriteError::from_os(*write_failure);
    return WriteError::from_text(state_text(FLAC__stream_encoder_get_state(encoder.get())));
  }
};

namespace {

FLAC__StreamEncoderWriteStatus on_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                        uint32_t samples, uint32_t frame, void* data) {
  // The client data given to init_stream in create.
  auto* s = static_cast<FlacWriter::State*>(data);
  // libFLAC writes its own "fLaC", STREAMINFO and vendor comment first (no samples): we write
  // the head ourselves, so those bytes are dropped.
  if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  // Each call hands over one whole frame.
  if (s->keep_every != 0 && frame % s->keep_every == 0) {
    try {
      // file.length() counts buffered bytes too, so this is the offset where this frame will
      // start.
      s->positions.push_back(s->file.length());
    } catch (...) {
      // A failed push_back leaves write_failure empty, so encoder_error then reports the encoder's
      // state instead.
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
  }
  if (auto r = s->file.write({reinterpret_cast<const char*>(buffer), bytes}); !r) {
    // Only the first OS error is kept; the encoder may call again or fail later for this same
    // cause.
    if (!s->write_failure) s->write_failure = r.error();
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  // Clamped to 32 bits; head() then writes any size of 2^24 or more as 0.
  const auto size = static_cast<std::uint32_t>(std::min<size_t>(bytes, 0xFFFFFFFFu));
  s->min_frame = std::min(s->min_frame, size);
  s->max_frame = std::max(s->max_frame, size);
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// libFLAC hands over STREAMINFO at finish; only its MD5 is taken, because head() builds the rest
// from State.
void on_metadata(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto* s = static_cast<FlacWriter::State*>(data);
  if (metadata->type == FLAC__METADATA_TYPE_STREAMINFO)
    std::memcpy(s->md5.data(), metadata->data.stream_info.md5sum, s->md5.size());
}

}  // namespace

// The moves and destructor are defined here, where State is complete, as unique_ptr<State> needs.
FlacWriter::FlacWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
FlacWriter::FlacWriter(FlacWriter&&) noexcept = default;
FlacWriter& FlacWriter::operator=(FlacWriter&&) noexcept = default;
FlacWriter::~FlacWriter() = default;

Result<FlacWriter, WriteError> FlacWriter::create(const std::string& path, std::uint32_t sample_rate,
                                                  std::uint16_t channels, std::uint16_t bits,
                                                  std::span<const std::string_view> blocks, SyncLater later) {
  // Checked before libFLAC sees the format, so 8, 32-bit or more than two channels fail with this
  // one message.
  if (channels < 1 || channels > 2 || (bits != 16 && bits != 24))
    return fail(WriteError::from_text("FLAC output must be 16 or 24-bit mono or stereo"));
  std::unique_ptr<FLAC__StreamEncoder, EncoderDelete> encoder(FLAC__stream_encoder_new());
  if (!encoder) return fail(WriteError::from_text("the FLAC encoder could not be created"));
  FLAC__StreamEncoder* e = encoder.get();
  // A rate outside the streamable subset (96001 Hz) is still a valid FLAC stream; asking for the
  // subset there would make the encoder refuse to start.
  const bool ok = FLAC__stream_encoder_set_streamable_subset(e, FLAC__format_sample_rate_is_subset(sample_rate)) &&
                  FLAC__stream_encoder_set_channels(e, channels) &&
                  FLAC__stream_encoder_set_bits_per_sample(e, bits) &&
                  FLAC__stream_encoder_set_sample_rate(e, sample_rate) &&
                  FLAC__stream_encoder_set_compression_level(e, 5) &&
                  FLAC__stream_encoder_set_blocksize(e, kBlockSize) &&
                  FLAC__stream_encoder_set_verify(e, false);
  // A setter fails only when the encoder is in a wrong state, so that state is what gets reported.
  if (!ok) return fail(WriteError::from_text(state_text(FLAC__stream_encoder_get_state(e))));

  auto file = OutFile::create(path, later);
  if (!file) return fail(WriteError::from_os(file.error()));
  auto state = std::make_unique<State>(std::move(*file));
  state->sample_rate = sample_rate;
  state->channels = channels;
  state->bits = bits;

  // Empty blocks are dropped so that the last non-empty one, not an empty trailing one, carries
  // the last flag.
  std::vector<std::string_view> kept;
  for (auto b : blocks)
    if (!b.empty()) kept.push_back(b);
  state->last_in_head = kept.empty();
  // The placeholder has the same 42-byte length as the final head, so overwriting it later shifts
  // nothing after it.
  if (auto r = state->file.write(state->head(false)); !r) return fail(WriteError::from_os(r.error()));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Each block keeps its low seven bits and gets bit 7 only if it is last, whatever it arrived
    // with: 0x84 not last becomes 0x04.
    const char first = static_cast<char>((kept[i][0] & 0x7F) | (i + 1 == kept.size() ? 0x80 : 0x00));
    if (auto r = state->file.write({&first, 1}); !r) return fail(WriteError::from_os(r.error()));
    if (auto r = state->file.write(kept[i].substr(1)); !r) return fail(WriteError::from_os(r.error()));
  }

  // No seek or tell callbacks are given, so libFLAC cannot patch the head itself; finish does that
  // through write_at.
  const auto status = FLAC__stream_encoder_init_stream(e, on_write, nullptr, nullptr, on_metadata, state.get());
  if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    ::unlink(path.c_str());  // ours alone: it was created exclusively above
    if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return fail(state->encoder_error());
    return fail(WriteError::from_text(init_text(status)));
  }
  // Moved in only after a successful init; on the earlier returns the local unique_ptr deletes the
  // encoder.
  state->encoder = std::move(encoder);
  return FlacWriter(std::move(state));
}

// Applies to frames written after the call, since on_write reads it as each frame arrives.
void FlacWriter::keep_frame_positions(std::uint32_t every) { state_->keep_every = every; }

const std::vector<std::uint64_t>& FlacWriter::frame_positions() const { return state_->positions; }

void FlacWriter::keep_content() { state_->file.keep_content(); }

const std::optional<Content>& FlacWriter::content() const { return state_->file.content(); }

Result<void, WriteError> FlacWriter::write(std::span<const std::int32_t> samples) {
  State& s = *state_;
  // A frame here is one sample per channel: 8000 stereo values make 4000. None returns without
  // calling the encoder.
  const std::size_t frames = samples.size() / s.channels;
  if (frames == 0) return {};
  if (!FLAC__stream_encoder_process_interleaved(s.encoder.get(), samples.data(), static_cast<uint32_t>(frames)))
    return fail(s.encoder_error());
  // Per-channel count, as STREAMINFO's total samples field needs.
  s.total_samples += frames;
  return {};
}

Result<Md5, WriteError> FlacWriter::finish() && {
  State& s = *state_;
  // Encodes the last partial frame; its on_write call and then on_metadata with the MD5 happen
  // inside this call.
  if (!FLAC__stream_encoder_finish(s.encoder.get())) return fail(s.encoder_error());
  // A write-callback failure is reported even if finish itself returned true.
  if (s.write_failure) return fail(WriteError::from_os(*s.write_failure));
  // Buffered frames must reach the file before the head is patched and the file is synced and
  // closed.
  if (auto r = s.file.flush(); !r) return fail(WriteError::from_os(r.error()));
  if (auto r = s.file.write_at(0, s.head(true)); !r) return fail(WriteError::from_os(r.error()));
  if (auto r = s.file.sync_and_close(); !r) return fail(WriteError::from_os(r.error()));
  return s.md5;
}

}  // namespace core::export_::flac_out
