// Cover art as the catalogue hands it to the export: the image file's bytes and its kind.
// One definition for the whole core (identification downloads it, the export writes it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::export_ {

enum class ImageKind : std::uint8_t { Jpeg = 0, Png = 1 };

struct CoverImage {
  std::string bytes;
  ImageKind kind = ImageKind::Jpeg;
  bool operator==(const CoverImage&) const = default;
};

// The kind of an image by its signature; nothing for anything but PNG and JPEG. Both the
// catalogue's cache and the cover download ask it, so what one keeps the other can use.
inline std::optional<ImageKind> image_kind(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return ImageKind::Png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageKind::Jpeg;
  return std::nullopt;
}

}  // namespace core::export_
