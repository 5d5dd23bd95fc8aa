// The records exchanged with the page about the chosen recordings and the release. Built afresh
// for every answer; only `SourceDto` is ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/audio/audio.h"
#include "core/base/result.h"
#include "core/identify/identify.h"
#include "core/release/release.h"

namespace app::dto {

using Json = nlohmann::ordered_json;

// A double as JSON: null when not finite.
Json number(double v);
// Path or name text with invalid UTF-8 replaced.
std::string display(const std::string& bytes);
// The last path component as text; empty when there is none ("..", a root).
std::string name_of(const std::string& path);

// {path, name, size}; size 0 when the metadata cannot be read.
Json file_entry(const std::string& path);
// {name, container, sample_rate, channels, bits, float, frames, secs}.
Json file_info(const std::string& path, const core::audio::AudioInfo& info);
// {files, saved_release, guesses} for the given paths.
Json files_info(const std::vector<std::string>& paths);

// The label text: the first label's name, then its catalogue number when it has one.
std::optional<std::string> label_text(const core::release::Release& release);
// "Artist – Title · 1979 · UK · Label AB 1 · Discogs 123", leaving out absent pieces.
std::string release_line(const core::release::Release& release);
Json release_dto(const core::release::Release& release);
// {name, tracks, expected_secs} for a side.
Json side_dto(const std::string& name, std::size_t tracks, std::optional<double> expected_secs);

std::string from_text(const core::identify::FoundBy& by);

inline constexpr const char* kDataAttribution = "Data provided by Discogs.";

// What find_release identifies by: kind and text, as an object or a two-string array.
struct SourceDto {
  std::string kind;
  std::string text;
  // Fails with a text naming what is wrong.
  static core::Result<SourceDto, std::string> read(const nlohmann::json& value);
};

}  // namespace app::dto
