// The export's cover art, encoded once; FLAC metadata blocks; the image header reader and the
// ID3v2.4 frame encoder that the WAV tags share.
#include <fmt/format.h>

#include "core/export/tags.h"
#include "core/export/tags_detail.h"

namespace core::export_::tags {

namespace {

// FLAC stores a block's length in 24 bits, so a body must stay below 2^24 bytes. Every size check
// in this file compares with >= against this value.
constexpr std::size_t kFlacBlockLimit = std::size_t{1} << 24;
// Metadata block type numbers. flac_block writes them into the first byte of a block header.
constexpr std::uint8_t kPadding = 1;
constexpr std::uint8_t kVorbisComment = 4;
constexpr std::uint8_t kPicture = 6;
// Picture type 3 means front cover. It is used both in the FLAC PICTURE body and in the ID3 APIC
// frame.
constexpr std::uint32_t kFrontCover = 3;
// This vendor string starts every VORBIS_COMMENT body. The FLAC tests expect its exact 17 bytes.
constexpr std::string_view kVendor = "Platterhand 0.4.0";

// Reads two bytes at `at` as an unsigned big-endian number. Callers check the bounds first;
// be32_at joins two of these reads.
std::uint32_t be16_at(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 8) | static_cast<std::uint8_t>(b[at + 1]);
}
std::uint32_t be32_at(std::string_view b, std::size_t at) {
  return (be16_at(b, at) << 16) | be16_at(b, at + 2);
}

// Needs at least 33 bytes: an 8-byte signature, then the IHDR chunk as the first chunk (4-byte
// length, type at 12, 13 data bytes, 4-byte CRC). Width is at 16, height at 20, bit depth at 24
// and colour type at 25.
ImageInfo png_info(std::string_view b) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (b.size() < 33 || b.substr(0, 8) != kSignature || b.substr(12, 4) != "IHDR") return {};
  ImageInfo info;
  info.width = be32_at(b, 16);
  info.height = be32_at(b, 20);
  // The depth is the bit depth times the channel count, so 16-bit RGBA gives 16 * 4 = 64.
  const std::uint32_t bit_depth = static_cast<std::uint8_t>(b[24]);
  switch (static_cast<std::uint8_t>(b[25])) {
    case 0: info.depth = bit_depth; break;      // grey
    case 2: info.depth = bit_depth * 3; break;  // RGB
    case 4: info.depth = bit_depth * 2; break;  // grey + alpha
    case 6: info.depth = bit_depth * 4; break;  // RGBA
    case 3: {
      // Palette entries are always 8-bit RGB triples, whatever the index width.
      info.depth = 24;
      // Walks the chunks after the signature, looking for PLTE before the image data. Each chunk
      // is a 4-byte length, a 4-byte type, its data and a 4-byte CRC, hence the 12-byte step.
      std::size_t at = 8;
      while (at + 8 <= b.size()) {
        const std::uint32_t len = be32_at(b, at);
        const std::string_view type = b.substr(at + 4, 4);
        if (type == "PLTE") {
          // Each entry takes three bytes, so a 48-byte PLTE gives 16 colours.
          info.colours = len / 3;
          break;
        }
        if (type == "IDAT" || type == "IEND") break;
        // Stops when the data plus CRC would run past the end. The check is written as a
        // subtraction so that a huge length can't wrap the sum.
        if (len > b.size() - at - 8 || b.size() - at - 8 - len < 4) break;
        at += 12 + static_cast<std::size_t>(len);
      }
      break;
    }
    // Unknown colour types give all zeros, the same as an unreadable header.
    default: return {};
  }
  return info;
}

// After SOI (FF D8), walks the marker segments. Each segment is FF, a marker byte and a 2-byte
// length that counts itself but not the marker.
ImageInfo jpeg_info(std::string_view b) {
  if (b.size() < 4 || static_cast<std::uint8_t>(b[0]) != 0xFF || static_cast<std::uint8_t>(b[1]) != 0xD8) return {};
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<std::uint8_t>(b[at]) != 0xFF) return {};
    const std::uint8_t marker = static_cast<std::uint8_t>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    // TEM, RST0 to RST7 and SOI carry no length field, so only the two marker bytes are skipped.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // markers without a length
      at += 2;
      continue;
    }
    // Reaching the scan or the end of the image before any SOF means there is no frame header to
    // read.
    if (marker == 0xD9 || marker == 0xDA) return {};  // end of image, start of scan
    const std::uint32_t len = be16_at(b, at + 2);
    if (len < 2) return {};
    // SOF0 to SOF15, leaving out C4, C8 and CC. Those three sit in the same range but are not
    // frame headers.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // The frame body holds precision, height, width and component count at at+4 to at+9. With
      // precision 8 and 3 components the depth is 24.
      if (len < 8 || at + 10 > b.size()) return {};
      ImageInfo info;
      const std::uint32_t precision = static_cast<std::uint8_t>(b[at + 4]);
      info.height = be16_at(b, at + 5);
      info.width = be16_at(b, at + 7);
      info.depth = precision * static_cast<std::uint8_t>(b[at + 9]);
      return info;
    }
    at += 2 + static_cast<std::size_t>(len);
  }
  return {};
}

}  // namespace

// Any kind other than PNG is read as JPEG.
ImageInfo image_info(std::string_view bytes, ImageKind kind) {
  return kind == ImageKind::Png ? png_info(bytes) : jpeg_info(bytes);
}

std::string_view mime_type(ImageKind kind) { return kind == ImageKind::Png ? "image/png" : "image/jpeg"; }

void put_be32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
  out.append(b, 4);
}

void put_le32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

// Seven bits per byte with the high bit clear, so only the low 28 bits of v survive. Callers check
// against kSynchsafeMax before calling.
void put_synchsafe(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>((v >> 21) & 0x7F), static_cast<char>((v >> 14) & 0x7F),
                     static_cast<char>((v >> 7) & 0x7F), static_cast<char>(v & 0x7F)};
  out.append(b, 4);
}

namespace id3_tag {

namespace {

constexpr char kUtf8 = 3;

// Once a frame has failed, every later frame is skipped, so `error` keeps the first text. The
// header (4-byte id, synchsafe size, two flag bytes) is written before the body, so body_size must
// equal what append_body writes.
void frame(Tag& tag, std::string_view id, std::size_t body_size, auto&& append_body) {
  if (!tag.error.empty()) return;
  if (body_size > kSynchsafeMax) {
    tag.error = fmt::format("the {} frame is over ID3's 256 MB limit", id);
    return;
  }
  tag.frames.append(id);
  put_synchsafe(tag.frames, static_cast<std::uint32_t>(body_size));
  tag.frames.append(2, '\0');  // frame flags
  append_body(tag.frames);
}

}  // namespace

void text(Tag& tag, std::string_view id, std::string_view text) {
  frame(tag, id, 1 + text.size(), [&](std::string& out) {
    out.push_back(kUtf8);
    out.append(text);
  });
}

void user_text(Tag& tag, std::string_view description, std::string_view text) {
  // The 2 counts the encoding byte and the zero between the description and the text.
  frame(tag, "TXXX", 2 + description.size() + text.size(), [&](std::string& out) {
    out.push_back(kUtf8);
    out.append(description);
    out.push_back('\0');
    out.append(text);
  });
}

void picture(Tag& tag, ImageKind kind, std::string_view data) {
  const std::string_view mime = mime_type(kind);
  // encoding, MIME type and its zero, picture type, the empty description's zero, the data
  frame(tag, "APIC", 1 + mime.size() + 1 + 1 + 1 + data.size(), [&](std::string& out) {
    out.push_back(kUtf8);
    out.append(mime);
    out.push_back('\0');
    out.push_back(static_cast<char>(kFrontCover));
    out.push_back('\0');
    out.append(data);
  });
}

// A pending frame error wins over the size check. The header is "ID3", version 4.0, no flags, then
// the frames' size.
Result<std::string, std::string> render(const Tag& tag) {
  if (!tag.error.empty()) return fail(tag.error);
  if (tag.frames.size() > kSynchsafeMax) return fail(std::string("the ID3 tag is over its 256 MB limit"));
  std::string out("ID3\x04\x00\x00", 6);
  put_synchsafe(out, static_cast<std::uint32_t>(tag.frames.size()));
  out.append(tag.frames);
  return out;
}

}  // namespace id3_tag

// Bit 7 is masked off, so the last-block flag is never set here. Type 4 with "abc" gives 04 00 00
// 03 followed by "abc".
Result<std::string, std::string> flac_block(std::uint8_t type, std::string_view body) {
  if (body.size() >= kFlacBlockLimit) return fail(std::string("a tag block is over FLAC's 16 MB limit"));
  std::string out;
  out.reserve(4 + body.size());
  out.push_back(static_cast<char>(type & 0x7F));
  const auto n = static_cast<std::uint32_t>(body.size());
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

Result<EncodedCover, std::string> EncodedCover::create(const CoverImage& image, bool for_flac) {
  if (for_flac) {
    const std::string_view mime = mime_type(image.kind);
    // Eight 32-bit fields plus the MIME text and the image. A JPEG gives 32 + 10 + its size.
    const std::size_t body_size = 8 * 4 + mime.size() + image.bytes.size();
    // Refuse before copying a huge image into a body that can't be stored anyway.
    if (body_size >= kFlacBlockLimit) return fail(std::string("a tag block is over FLAC's 16 MB limit"));
    // An unreadable header still yields a picture, with width, height, depth and colours all 0.
    const ImageInfo info = image_info(image.bytes, image.kind);
    std::string body;
    body.reserve(body_size);
    put_be32(body, kFrontCover);
    put_be32(body, static_cast<std::uint32_t>(mime.size()));
    body.append(mime);
    put_be32(body, 0);  // description length
    put_be32(body, info.width);
    put_be32(body, info.height);
    put_be32(body, info.depth);
    put_be32(body, info.colours);
    put_be32(body, static_cast<std::uint32_t>(image.bytes.size()));
    body.append(image.bytes);
    auto block = flac_block(kPicture, body);
    if (!block) return fail(block.error());
    return EncodedCover{Kind::Flac, std::move(*block)};
  }
  // Builds a tag holding one APIC frame and cuts its 10-byte tag header. What remains is the bare
  // frame, which wav_chunks places after the other frames inside its own tag.
  id3_tag::Tag tag;
  id3_tag::picture(tag, image.kind, image.bytes);
  auto rendered = id3_tag::render(tag);
  if (!rendered) return fail(rendered.error());
  rendered->erase(0, 10);
  return EncodedCover{Kind::Id3, std::move(*rendered)};
}

// Comments always come first and padding always last. The picture sits between them only when one
// was given.
std::vector<std::string_view> FlacBlocks::list() const {
  std::vector<std::string_view> out;
  out.push_back(comments);
  if (picture) out.push_back(*picture);
  out.push_back(padding);
  return out;
}

// The body is the vendor length and vendor, the comment count, then each NAME=value prefixed by
// its little-endian length, with no framing bit. The check after each entry stops the body from
// growing once it reaches the limit.
Result<FlacBlocks, std::string> flac_blocks(const TagList& tags, const EncodedCover* cover) {
  std::string body;
  put_le32(body, static_cast<std::uint32_t>(kVendor.size()));
  body.append(kVendor);
  put_le32(body, static_cast<std::uint32_t>(tags.size()));
  for (const auto& [name, value] : tags) {
    const std::size_t len = name.size() + 1 + value.size();
    if (len >= kFlacBlockLimit) return fail(std::string("a tag block is over FLAC's 16 MB limit"));
    put_le32(body, static_cast<std::uint32_t>(len));
    body.append(name);
    body.push_back('=');
    body.append(value);
    if (body.size() >= kFlacBlockLimit) return fail(std::string("a tag block is over FLAC's 16 MB limit"));
  }
  FlacBlocks blocks;
  auto comments = flac_block(kVorbisComment, body);
  if (!comments) return fail(comments.error());
  blocks.comments = std::move(*comments);
  // Borrows cover->bytes, so the cover must outlive the returned blocks.
  if (cover) blocks.picture = &cover->bytes;
  // 1024 zero bytes are far below the limit, so this block can't fail.
  blocks.padding = *flac_block(kPadding, std::string(1024, '\0'));
  return blocks;
}

}  // namespace core::export_::tags
