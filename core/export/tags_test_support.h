// Shared by the export's tests: small cover images and an independent reader of ID3v2.4 frames.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace export_fixtures {

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::uint32_t le32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
inline std::uint32_t be32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3]));
}
inline std::uint32_t synchsafe_at(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 7) | (static_cast<std::uint8_t>(b[at + i]) & 0x7F);
  return v;
}

// The head of a PNG image: signature, IHDR (and a PLTE of `palette` entries for colour type 3),
// then a few stray bytes standing in for the image data. Readers take no more than the head.
inline std::string png(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t colour_type,
                       std::uint32_t palette = 0) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += be32(13) + "IHDR" + be32(width) + be32(height);
  out.push_back(static_cast<char>(bit_depth));
  out.push_back(static_cast<char>(colour_type));
  out.append(3, '\0');
  out += be32(0);  // CRC, not checked by readers of the head
  if (palette) out += be32(palette * 3) + "PLTE" + std::string(palette * 3, '\x10') + be32(0);
  out += be32(4) + "IDAT" + std::string("\x01\x02\x03\x04", 4) + be32(0);
  out += be32(0) + "IEND" + be32(0);
  return out;
}

// A baseline JPEG head: SOI, an APP0 segment, SOF0 with the size and components.
inline std::string jpeg(std::uint16_t width, std::uint16_t height, std::uint8_t components) {
  std::string out("\xFF\xD8", 2);
  out += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  out += std::string("\xFF\xC0", 2);
  const std::uint16_t len = static_cast<std::uint16_t>(8 + 3 * components);
  out.push_back(static_cast<char>(len >> 8));
  out.push_back(static_cast<char>(len));
  out.push_back(8);
  out.push_back(static_cast<char>(height >> 8));
  out.push_back(static_cast<char>(height));
  out.push_back(static_cast<char>(width >> 8));
  out.push_back(static_cast<char>(width));
  out.push_back(static_cast<char>(components));
  for (int c = 0; c < components; ++c) out += std::string{static_cast<char>(c + 1), '\x11', '\x00'};
  out += std::string("\xFF\xD9", 2);
  return out;
}

struct Id3Frame {
  std::string id;
  std::uint16_t flags = 0;
  std::string body;
};

// The frames of ID3v2.4 frame bytes (no tag header), read by the format's rules; stops at
// padding. An unreadable frame ends the list with an id of "!".
inline std::vector<Id3Frame> id3_frames(std::string_view b) {
  std::vector<Id3Frame> out;
  std::size_t at = 0;
  while (at + 10 <= b.size() && b[at] != '\0') {
    Id3Frame f;
    f.id = std::string(b.substr(at, 4));
    const std::uint32_t size = synchsafe_at(b, at + 4);
    f.flags = static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at + 8]) << 8 | static_cast<std::uint8_t>(b[at + 9]));
    if (at + 10 + size > b.size()) {
      out.push_back({"!", 0, {}});
      return out;
    }
    f.body = std::string(b.substr(at + 10, size));
    out.push_back(std::move(f));
    at += 10 + size;
  }
  return out;
}

}  // namespace export_fixtures
