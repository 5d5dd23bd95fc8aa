/*
 * Builds the JSON records the page receives about chosen files, read recordings and a found
 * release, and parses the one record the page sends back, the identification source. Paths and
 * names pass through display so invalid UTF-8 is replaced before it reaches a JSON string, and
 * doubles pass through number so a non-finite value becomes null. release_dto combines label_text,
 * release_line and side_dto, and takes its side lengths from the album layout built from the same
 * release.
 */
#include "app/dto.h"

#include <cmath>
#include <sys/stat.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "core/release/layout.h"
#include "core/review/saved.h"

namespace app::dto {

Json number(double v) {
  // A ratio such as 0/0 or x/0 would be NaN or infinity, which JSON has no number for, so it
  // reaches the page as null.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

std::string display(const std::string& bytes) { return core::base::lossy_utf8(bytes); }

// core::base::file_name yields nothing for a path such as "/tmp/x/..", which then gets the empty
// name.
std::string name_of(const std::string& path) {
  auto name = core::base::file_name(path);
  return name ? display(*name) : std::string();
}

Json file_entry(const std::string& path) {
  struct stat st {};
  std::uint64_t size = 0;
  // stat follows symbolic links, so a link reports its target's size; a missing or unreadable file
  // keeps size 0 instead of failing the whole list.
  if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
  Json j = Json::object();
  j["path"] = display(path);
  j["name"] = name_of(path);
  j["size"] = size;
  return j;
}

Json file_info(const std::string& path, const core::audio::AudioInfo& info) {
  Json j = Json::object();
  j["name"] = name_of(path);
  // Any container other than Wav is labelled "AIFF".
  j["container"] = info.container == core::audio::Container::Wav ? "WAV" : "AIFF";
  j["sample_rate"] = info.sample_rate;
  j["channels"] = info.channels;
  j["bits"] = info.bits;
  j["float"] = info.float_;
  j["frames"] = info.frames;
  // For example, 441000 frames at 44100 Hz give 10.0 seconds; a zero sample rate gives a
  // non-finite ratio, which number turns into null.
  j["secs"] = number(static_cast<double>(info.frames) / static_cast<double>(info.sample_rate));
  return j;
}

Json files_info(const std::vector<std::string>& paths) {
  Json files = Json::array();
  for (const auto& p : paths) files.push_back(file_entry(p));
  Json guesses = Json::array();
  for (const auto& g : core::identify::guess_queries(paths)) {
    Json e = Json::object();
    e["text"] = g.text;
    // Any source other than FileNames is shown as "folder name".
    e["from"] = g.source == core::identify::GuessSource::FileNames ? "file names" : "folder name";
    guesses.push_back(std::move(e));
  }
  Json j = Json::object();
  j["files"] = std::move(files);
  auto saved = core::saved::release_for(paths);
  // Null when no saved release is found for these paths.
  j["saved_release"] = saved ? Json(*saved) : Json(nullptr);
  j["guesses"] = std::move(guesses);
  return j;
}

std::optional<std::string> label_text(const core::release::Release& release) {
  // Only the first label is used; for example name "Label" with catno "AB 1" gives "Label AB 1",
  // and without a catno just "Label".
  if (release.labels.empty()) return std::nullopt;
  const auto& label = release.labels.front();
  if (!label.catno) return label.name;
  return label.name + " " + *label.catno;
}

std::string release_line(const core::release::Release& release) {
  // With every piece present this gives "Artist – Title · 1979 · UK · Label AB 1 · Discogs 123";
  // the ID piece is always appended last.
  std::string line = release.artist + " \u2013 " + release.title;
  auto piece = [&line](const std::string& s) { line += " \u00b7 " + s; };
  if (release.year) piece(std::to_string(*release.year));
  if (release.country) piece(*release.country);
  if (auto label = label_text(release)) piece(*label);
  piece("Discogs " + std::to_string(release.id));
  return line;
}

Json side_dto(const std::string& name, std::size_t tracks, std::optional<double> expected_secs) {
  Json j = Json::object();
  j["name"] = name;
  j["tracks"] = tracks;
  j["expected_secs"] = expected_secs ? number(*expected_secs) : Json(nullptr);
  return j;
}

Json release_dto(const core::release::Release& release) {
  auto layout = core::layout::AlbumLayout::from_release(release);
  auto label = label_text(release);
  Json j = Json::object();
  j["id"] = release.id;
  j["url"] = core::release::release_page(release.id);
  j["artist"] = release.artist;
  j["title"] = release.title;
  j["year"] = release.year ? Json(*release.year) : Json(nullptr);
  j["country"] = release.country ? Json(*release.country) : Json(nullptr);
  j["label"] = label ? Json(*label) : Json(nullptr);
  j["formats"] = release.formats;
  j["line"] = release_line(release);
  Json tracks = Json::array();
  for (const auto& t : release.tracks) {
    Json e = Json::object();
    e["position"] = t.position;
    e["title"] = t.title;
    e["artist"] = t.artist ? Json(*t.artist) : Json(nullptr);
    e["duration_secs"] = t.duration ? number(static_cast<double>(*t.duration)) : Json(nullptr);
    // A medley part's length is its share of the medley's listed length, not one of its own.
    e["duration_estimated"] = t.duration.has_value() && t.estimate_group.has_value();
    // The source's display name is lowercased; null when the track has no recorded source.
    e["source"] = t.duration_source
                      ? Json(core::base::ascii_lower(core::release::display_name(*t.duration_source)))
                      : Json(nullptr);
    tracks.push_back(std::move(e));
  }
  j["tracks"] = std::move(tracks);
  Json sides = Json::array();
  for (const auto* side : layout.sides()) {
    // Sides without tracks are skipped, so a release with no tracks yields an empty sides list.
    if (side->tracks.empty()) continue;
    std::optional<double> secs;
    // A side whose layout has no duration gets a null expected_secs.
    if (side->duration) secs = static_cast<double>(*side->duration);
    sides.push_back(side_dto(side->name, side->tracks.size(), secs));
  }
  j["sides"] = std::move(sides);
  j["has_cover"] = !release.images.empty();
  j["attribution"] = core::release::attribution(release.id);
  return j;
}

std::string from_text(const core::identify::FoundBy& by) {
  using K = core::identify::FoundBy::Kind;
  switch (by.kind) {
    case K::Given:
      return "the release given";
    case K::Saved:
      return "the saved cuts in " + by.file_name;
    case K::OnlyMatch:
      return "the only match";
    case K::TextAsId:
      return "the release with that ID, since the search found nothing";
  }
  // Reached only for a kind outside the four cases, which gets the empty string.
  return {};
}

core::Result<SourceDto, std::string> SourceDto::read(const nlohmann::json& value) {
  if (value.is_array()) {
    // The array form must be exactly [kind, text], both strings; a third element or a number is
    // refused.
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) {
      return core::fail(std::string("expected two strings, kind then text"));
    }
    return SourceDto{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object()) return core::fail(std::string("expected an object with kind and text"));
  SourceDto dto;
  // Keys are checked in this order, so a record missing both fields reports `kind`; fields other
  // than these two are ignored.
  for (const char* key : {"kind", "text"}) {
    auto it = value.find(key);
    if (it == value.end()) return core::fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return core::fail("field `" + std::string(key) + "` is not a string");
    (std::string_view(key) == "kind" ? dto.kind : dto.text) = it->get<std::string>();
  }
  return dto;
}

}  // namespace app::dto
