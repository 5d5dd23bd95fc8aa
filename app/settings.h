// The settings screen's records: the configuration as texts (the token only as a masked hint),
// what empty fields default to, and applying an edited record all or nothing.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/base/result.h"
#include "core/config/config.h"

namespace app::settings {

inline constexpr const char* kDefaultTemplate =
    "{albumartist}/{year} - {album}/{discprefix}{track} {title}.{ext}";

// What the page sends back: the token fields and the fourteen value texts, in key order.
struct Edited {
  std::string discogs_token;
  bool clear_token = false;
  std::vector<std::pair<std::string, std::string>> values;  // (kebab-case key, text)

  // Keys in any order, unknown keys ignored; the required ones must be present, every known one
  // of its type. Fails with a text naming the field.
  static core::Result<Edited, std::string> read(const nlohmann::json& record);
};

core::Result<nlohmann::ordered_json, std::string> read(const core::config::Config& config);
// "****" and, above 8 characters, the token's last 4.
std::string mask(const std::string& token);
// Applies every value, then the token, to a copy; the configuration changes only on success.
core::Result<void, std::string> apply(core::config::Config& config, const Edited& edited);
// The template fields a template text uses, or the template's refusal.
core::Result<nlohmann::ordered_json, std::string> validate_template(const std::string& text);

}  // namespace app::settings
