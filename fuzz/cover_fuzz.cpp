// Reads arbitrary bytes as the header of a JPEG and of a PNG cover. The reader never fails; what
// it reports must be what those headers can hold, and nothing it reports may come from bytes
// that are not the image's. Run with `-dict=fuzz/cover.dict`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/export/tags_detail.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using core::export_::ImageKind;
  using core::export_::tags::ImageInfo;
  using core::export_::tags::image_info;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const ImageInfo jpeg = image_info(bytes, ImageKind::Jpeg);
  // 16-bit sizes, an 8-bit precision times an 8-bit component count, never a palette.
  check(jpeg.width <= 0xFFFF && jpeg.height <= 0xFFFF);
  check(jpeg.depth <= 255u * 255u);
  check(jpeg.colours == 0);
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) check(jpeg == ImageInfo{});

  const ImageInfo png = image_info(bytes, ImageKind::Png);
  // The largest bit depth is 255 per sample, four samples per pixel with alpha.
  check(png.depth <= 255u * 4u);
  check(png.colours <= 0xFFFFFFFFu / 3u);
  if (png.colours != 0) check(png.depth == 24);
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  if (size < 33 || bytes.substr(0, 8) != kSignature) check(png == ImageInfo{});
  return 0;
}
