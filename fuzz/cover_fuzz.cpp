// Reads arbitrary bytes as the header of a JPEG and of a PNG cover. The reader never fails; what
// it reports must be what those headers can hold, and nothing it reports may come from bytes
// that are not the image's. Where GdkPixbuf (libpng, libjpeg) reads the same bytes as an image's
// header, the cover's type and the reader's width and height must be what it read. Run with
// `-dict=fuzz/cover.dict`.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/export/tags_detail.h"
#include "core/identify/run.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// What GdkPixbuf reads from an image's header: its format's name and its size.
struct PixbufHeader {
  std::string format;
  int width = 0;
  int height = 0;
};

void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* header = static_cast<std::optional<PixbufHeader>*>(data);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  gchar* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
  *header = PixbufHeader{name ? name : "", width, height};
  g_free(name);
  // Only the header is wanted: a size of nothing stops the loader before it decodes (and before
  // it asks for the memory of a picture of up to 65535 by 65535 pixels).
  gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// The header as GdkPixbuf reads it, when it reads one.
std::optional<PixbufHeader> pixbuf_header(std::string_view bytes) {
  std::optional<PixbufHeader> header;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &header);
  // Stopped loaders and broken images end in errors, which do not matter here.
  GError* error = nullptr;
  if (!bytes.empty()) {
    (void)gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size(), &error);
    g_clear_error(&error);
  }
  (void)gdk_pixbuf_loader_close(loader, &error);
  g_clear_error(&error);
  g_object_unref(loader);
  if (header && (header->width <= 0 || header->height <= 0)) header.reset();
  return header;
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

  // Against an independent reader, on the bytes it takes for an image's header.
  const auto kind = core::run::image_kind(bytes);
  if (auto header = pixbuf_header(bytes)) {
    if (header->format == "png" || header->format == "jpeg") {
      const ImageKind read = header->format == "png" ? ImageKind::Png : ImageKind::Jpeg;
      // A cover is taken for a JPEG only with a marker right after the start of image; libjpeg
      // also takes one with stray bytes between them (with a warning). Otherwise the types agree.
      static constexpr std::string_view kJpegStart{"\xFF\xD8\xFF", 3};
      if (read == ImageKind::Jpeg && !bytes.starts_with(kJpegStart)) {
        check(!kind);
        return 0;
      }
      check(kind == read);
      // Where the reader read a size too (it gives none where libjpeg skips stray bytes before
      // a marker, which it does not), the two agree.
      const ImageInfo info = read == ImageKind::Png ? png : jpeg;
      if (info.width != 0 && info.height != 0) {
        check(info.width == static_cast<std::uint32_t>(header->width));
        check(info.height == static_cast<std::uint32_t>(header->height));
      }
    } else {
      // Another format's image is no cover of ours.
      check(!kind);
    }
  }
  return 0;
}
