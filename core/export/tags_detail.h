// The tag encoder under the tag interface: ID3v2.4 frames, the JPEG/PNG header reader and
// big-endian numbers. Shared by the FLAC and WAV halves of the tags; not for other modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/export/cover.h"

namespace core::export_::tags {

// What a FLAC PICTURE block records of an image; all 0 when the header can't be read.
struct ImageInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t depth = 0;   // bits per pixel
  std::uint32_t colours = 0; // palette entries of an indexed image, else 0
  bool operator==(const ImageInfo&) const = default;
};
// Reads the header of a JPEG (first SOFn segment) or PNG (IHDR, PLTE) image. Never fails.
ImageInfo image_info(std::string_view bytes, ImageKind kind);

std::string_view mime_type(ImageKind kind);

void put_be32(std::string& out, std::uint32_t v);
void put_le32(std::string& out, std::uint32_t v);
// The largest value of a 28-bit synchsafe integer (ID3 tag and frame sizes).
inline constexpr std::uint32_t kSynchsafeMax = 0x0FFFFFFF;
void put_synchsafe(std::string& out, std::uint32_t v);

namespace id3_tag {

// An ID3v2.4 tag under construction: its frames in the order added. The first frame that
// can't be encoded is remembered and makes `render` fail.
struct Tag {
  std::string frames;
  std::string error;
};

// A text frame: encoding 3 (UTF-8) and the text, no terminating zero.
void text(Tag& tag, std::string_view id, std::string_view text);
// A TXXX frame: encoding 3, the description, one zero byte, the text.
void user_text(Tag& tag, std::string_view description, std::string_view text);
// An APIC frame: encoding 3, MIME type, picture type 3 (front cover), empty description, data.
void picture(Tag& tag, ImageKind kind, std::string_view data);
// The whole tag: 10-byte header (v2.4.0, no flags, synchsafe size) and the frames, without
// padding or footer. Fails with the text of the first frame that couldn't be encoded, or when
// the frames exceed the tag's 28-bit size.
Result<std::string, std::string> render(const Tag& tag);

}  // namespace id3_tag
}  // namespace core::export_::tags
