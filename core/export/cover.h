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

}  // namespace core::export_
