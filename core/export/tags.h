// Track tags from the release model, the export's cover art encoded once, FLAC metadata blocks
// and the WAV tag chunks. Both output formats share one tag list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/export/cover.h"
#include "core/release/release.h"

namespace core::export_ {

// How the plan numbers a track (the tags and the output name use the same numbers).
struct Numbering {
  std::uint32_t track = 0;
  std::uint32_t track_total = 0;
  std::uint32_t disc = 0;
  std::uint32_t disc_total = 0;
  bool operator==(const Numbering&) const = default;
};

namespace tags {

// Ordered (NAME, value) pairs; a name may repeat, no pair twice, no blank value.
using Tag = std::pair<std::string, std::string>;
using TagList = std::vector<Tag>;

// The tag list of one track; `track` is absent for a hidden track. Never fails.
TagList build(const release::Release& release, const release::Track* track, const Numbering& numbering);

// Every value of `name`, in list order.
std::vector<std::string_view> values(const TagList& tags, std::string_view name);

// The cover encoded once per export, read by every track worker.
struct EncodedCover {
  enum class Kind : std::uint8_t { Id3, Flac };
  Kind kind = Kind::Flac;
  // Id3: one complete ID3v2.4 APIC frame. Flac: one complete PICTURE metadata block.
  std::string bytes;

  // Fails with the tag encoder's text, or the FLAC block size limit.
  static Result<EncodedCover, std::string> create(const CoverImage& image, bool for_flac);
};

// One metadata block: type byte (last-block flag clear), 24-bit big-endian length, body.
// Fails with "a tag block is over FLAC's 16 MB limit" from 2^24 body bytes on.
Result<std::string, std::string> flac_block(std::uint8_t type, std::string_view body);

// VORBIS_COMMENT, the cover's PICTURE block (borrowed) when given, PADDING of 1024 bytes, in
// this order; `list` gives them as the writer takes them. Fails like flac_block.
struct FlacBlocks {
  std::string comments;
  const std::string* picture = nullptr;
  std::string padding;
  std::vector<std::string_view> list() const;
};
Result<FlacBlocks, std::string> flac_blocks(const TagList& tags, const EncodedCover* cover);

// The three pieces written after a WAV file's data: "ID3 " chunk head and frames, the cover's
// APIC frame (borrowed), tag padding with the pad byte and the "LIST"/"INFO" chunk.
// Fails with the tag encoder's text.
struct WavChunks {
  std::string head;
  std::string_view cover;
  std::string tail;
};
Result<WavChunks, std::string> wav_chunks(const TagList& tags, const EncodedCover* cover);

}  // namespace tags
}  // namespace core::export_
