// The two tag chunks a WAV track carries after its data: an "ID3 " chunk with an ID3v2.4 tag
// (with the cover) and a "LIST"/"INFO" chunk for players that read only RIFF fields.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "core/export/tags.h"
#include "core/export/tags_detail.h"

namespace core::export_::tags {

namespace {

// Zero bytes added inside the ID3 tag after the frames; they count in both the tag size and the
// chunk size.
constexpr std::size_t kId3Padding = 1024;

std::string joined(const std::vector<std::string_view>& values, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out.append(sep);
    out.append(values[i]);
  }
  return out;
}

// A name with no entry here gives an empty id, which sends its values to a TXXX frame.
std::string_view text_frame_for(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kFrames{{
      {"TITLE", "TIT2"},
      {"ARTIST", "TPE1"},
      {"ALBUMARTIST", "TPE2"},
      {"ALBUM", "TALB"},
      {"GENRE", "TCON"},
      {"LABEL", "TPUB"},
      {"REMIXER", "TPE4"},
      {"COMPOSER", "TCOM"},
      {"LYRICIST", "TEXT"},
      {"CONDUCTOR", "TPE3"},
  }};
  for (const auto& [tag, frame] : kFrames)
    if (tag == name) return frame;
  return {};
}

// A DATE that is a plain year (at most 65535, an optional "+" in front) becomes a year-only
// timestamp; anything else is kept as written.
std::string recording_time(std::string_view date) {
  // Worked cases: "+1979" gives "1979" and "79" gives "0079". "1979-05" stops at '-', and "70000"
  // is out of range for 16 bits, so both are kept as written. "++5" and "-5" are rejected before
  // parsing.
  std::string_view digits = date;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::string(date);
  std::uint16_t year = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), year);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::string(date);
  return fmt::format("{:04}", year);
}

// Only the first value of each name is used. Number 1 with total 7 gives "1/7"; with no total it
// gives "1".
void numbered(id3_tag::Tag& tag, std::string_view id, const TagList& tags, std::string_view number,
              std::string_view total) {
  const auto n = values(tags, number);
  if (n.empty()) return;
  const auto t = values(tags, total);
  id3_tag::text(tag, id, t.empty() ? std::string(n.front()) : fmt::format("{}/{}", n.front(), t.front()));
}

// Each name becomes one frame at its first position, holding all its values joined by a zero byte.
// The number names are already in TRCK and TPOS. The 10-byte header is cut because wav_chunks
// writes its own header, which counts the cover and padding.
Result<std::string, std::string> id3_frames(const TagList& tags) {
  id3_tag::Tag tag;
  numbered(tag, "TRCK", tags, "TRACKNUMBER", "TRACKTOTAL");
  numbered(tag, "TPOS", tags, "DISCNUMBER", "DISCTOTAL");
  std::vector<std::string_view> seen;
  for (const auto& [name, value] : tags) {
    if (name == "TRACKNUMBER" || name == "TRACKTOTAL" || name == "DISCNUMBER" || name == "DISCTOTAL") continue;
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);
    const std::string text = joined(values(tags, name), std::string_view("\0", 1));
    if (name == "DATE") {
      id3_tag::text(tag, "TDRC", recording_time(text));
    } else if (auto frame = text_frame_for(name); !frame.empty()) {
      id3_tag::text(tag, frame, text);
    } else {
      id3_tag::user_text(tag, name, text);
    }
  }
  // No frames give an empty string, so no ID3 chunk is written unless there is a cover.
  if (tag.frames.empty()) return std::string();
  auto rendered = id3_tag::render(tag);
  if (!rendered) return fail(rendered.error());
  rendered->erase(0, 10);
  return rendered;
}

// Writes a fixed set of fields in table order. GENRE values are joined with "; ", and repeated
// values of the other names are joined with nothing between them.
Result<std::string, std::string> info_list(const TagList& tags) {
  static constexpr std::array<std::array<std::string_view, 3>, 6> kFields{{
      {"INAM", "TITLE", ""},
      {"IART", "ARTIST", ""},
      {"IPRD", "ALBUM", ""},
      {"ICRD", "DATE", ""},
      {"IGNR", "GENRE", "; "},
      {"ITRK", "TRACKNUMBER", ""},
  }};
  std::string entries;
  for (const auto& [id, name, sep] : kFields) {
    const auto all = values(tags, name);
    if (all.empty()) continue;
    const std::string text = joined(all, sep);
    // The entry's size counts the text and its terminating zero, and must fit the size field
    // of the list around it.
    if (text.size() + 2 > 0xFFFFFFFFu - 4 - entries.size() - 8)
      return fail(fmt::format("the {} entry is over RIFF's 4 GB limit", id));
    entries.append(id);
    put_le32(entries, static_cast<std::uint32_t>(text.size() + 1));
    entries.append(text);
    entries.push_back('\0');
    // A pad byte keeps each entry even. "Rock" plus its zero is 5 bytes, so one pad byte follows.
    if (text.size() % 2 == 0) entries.push_back('\0');
  }
  if (entries.empty()) return std::string();
  std::string out("LIST");
  // The list size counts "INFO" and the entries but not its own 8-byte head.
  put_le32(out, static_cast<std::uint32_t>(4 + entries.size()));
  out.append("INFO");
  out.append(entries);
  return out;
}

}  // namespace

// The pieces are written as head, cover, tail. The "ID3 " chunk size is the 10-byte tag header
// plus s plus the padding, so it is odd exactly when s is odd, and then one pad byte follows. With
// s = 101 the chunk is 1135 bytes and the tail starts with 1025 zeros.
Result<WavChunks, std::string> wav_chunks(const TagList& tags, const EncodedCover* cover) {
  auto frames = id3_frames(tags);
  if (!frames) return fail(frames.error());
  WavChunks chunks;
  // Borrowed: the cover must outlive the returned chunks.
  if (cover) chunks.cover = cover->bytes;
  const std::size_t s = frames->size() + chunks.cover.size();
  if (s > 0) {
    if (s + kId3Padding > kSynchsafeMax) return fail(std::string("the ID3 tag is over its 256 MB limit"));
    // The 18 bytes are the 8-byte chunk head and the 10-byte tag header.
    chunks.head.reserve(18 + frames->size());
    chunks.head.append("ID3 ");
    put_le32(chunks.head, static_cast<std::uint32_t>(s + kId3Padding + 10));
    chunks.head.append("ID3\x04\x00\x00", 6);
    put_synchsafe(chunks.head, static_cast<std::uint32_t>(s + kId3Padding));
    chunks.head.append(*frames);
    chunks.tail.assign(kId3Padding + (s % 2), '\0');
  }
  // The INFO list is written even without ID3 frames or a cover, and when the list is empty the
  // tail holds only any ID3 padding.
  auto list = info_list(tags);
  if (!list) return fail(list.error());
  chunks.tail.append(*list);
  return chunks;
}

}  // namespace core::export_::tags
