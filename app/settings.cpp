/*
 * Converts between the stored configuration and the settings page's JSON record. read() builds the
 * record: the token appears only as a set flag and a masked hint, each of the fourteen value keys
 * as its stored text under an underscore field name, and a "defaults" object gives what empty
 * fields fall back to. Edited::read checks a record the page sends back, and apply() writes it
 * onto a copy of the configuration that replaces the original only if every key is accepted.
 * App::save_settings chains the two with a save to the config file, and the handlers hold the app
 * lock only around reading or saving.
 */
#include "app/settings.h"

#include <array>
#include <string_view>

#include "app/dto.h"
#include "app/errors.h"
#include "app/handlers.h"
#include "core/base/number.h"
#include "core/base/text.h"
#include "core/config/paths.h"
#include "core/config/template.h"

namespace app::settings {

namespace {

// The order of these keys is the order of the value fields in read()'s record and of
// Edited::values, so apply() sets the keys in this order too.
constexpr std::array<std::string_view, 14> kValueKeys{
    "output-dir",       "output-template", "format",        "normalize",    "true-peak",
    "to-24-bit",        "cache-ttl-hours", "snap-window-secs", "min-confidence", "cut-lead-secs",
    "input-device",     "record-rate",     "record-bits",   "record-dir"};

// Only hyphens change, e.g. "snap-window-secs" becomes "snap_window_secs".
std::string field_of(std::string_view key) {
  std::string f(key);
  for (char& c : f) {
    if (c == '-') c = '_';
  }
  return f;
}

}  // namespace

// Counts UTF-8 characters: a byte whose top two bits are 10 continues a character, so starts gets
// one index per character, not per byte.
std::string mask(const std::string& token) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if ((static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  // Nine characters give starts[5] as the cut, e.g. "123456789" becomes "****6789"; cutting at a
  // character start never splits a multi-byte character.
  if (starts.size() <= 8) return "****";
  return "****" + token.substr(starts[starts.size() - 4]);
}

// Any refusal from config.get ends the read with its message; an unset key reads as empty text
// through value_or("").
core::Result<nlohmann::ordered_json, std::string> read(const core::config::Config& config) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto token = config.get("discogs-token");
  if (!token) return core::fail(token.error().message());
  std::string token_text = token->value_or("");
  // The token field is always sent empty, so the stored token never reaches the page; only its
  // presence and the masked hint do.
  j["discogs_token"] = "";
  j["token_set"] = !token_text.empty();
  j["token_hint"] = token_text.empty() ? std::string() : mask(token_text);
  j["token_from_env"] = core::config::env_token().has_value();
  j["clear_token"] = false;
  for (auto key : kValueKeys) {
    auto v = config.get(key);
    if (!v) return core::fail(v.error().message());
    j[field_of(key)] = v->value_or("");
  }
  // Display texts for what each field means when left empty, some taken from the configuration and
  // some fixed.
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["output_dir"] = "next to the recording";
  d["output_template"] = config.output_template.value_or(kDefaultTemplate);
  d["format"] = config.format == core::config::OutputFormat::Wav ? "wav" : "flac";
  d["normalize"] = "off";
  d["true_peak"] = "off";
  d["to_24_bit"] = "off";
  // The stored hours capped at 6, or 6 when unset: stored 48 shows "6", stored 3 shows "3".
  d["cache_ttl_hours"] = std::to_string(std::min<std::uint64_t>(config.cache_ttl_hours.value_or(6), 6));
  d["snap_window_secs"] = core::base::format_double(config.snap_window_secs.value_or(10.0));
  d["min_confidence"] = core::base::format_double(config.min_confidence.value_or(0.3));
  d["cut_lead_secs"] = core::base::format_double(config.cut_lead_secs.value_or(0.0));
  d["input_device"] = "the system default";
  d["record_rate"] = "96000";
  d["record_bits"] = "24";
  // The record folder is worked out with the stored one removed, so this shows the folder used
  // when the field is empty, or "none: choose one" when there is none.
  auto without = config;
  without.record_dir_path.reset();
  auto folder = without.record_dir(core::config::music_dir());
  d["record_dir"] = folder ? dto::display(*folder) : std::string("none: choose one");
  d["record_rates"] = {44100, 48000, 88200, 96000, 176400, 192000};
  j["defaults"] = std::move(d);
  return j;
}

core::Result<Edited, std::string> Edited::read(const nlohmann::json& record) {
  if (!record.is_object()) return core::fail(std::string("expected a settings object"));
  Edited e;
  // An absent optional field leaves `out` as it was; a present field that is not a string fails,
  // naming the field.
  auto text = [&record](const std::string& field, bool required, std::string& out) -> core::Result<void, std::string> {
    auto it = record.find(field);
    if (it == record.end()) {
      if (required) return core::fail("missing field `" + field + "`");
      return {};
    }
    if (!it->is_string()) return core::fail("field `" + field + "` is not a string");
    out = it->get<std::string>();
    return {};
  };
  if (auto r = text("discogs_token", true, e.discogs_token); !r) return core::fail(r.error());
  // All three flags are type-checked, but only clear_token is kept; the other two are echoes of
  // what read() sent.
  for (const char* b : {"token_set", "token_from_env", "clear_token"}) {
    auto it = record.find(b);
    if (it == record.end()) continue;
    if (!it->is_boolean()) return core::fail("field `" + std::string(b) + "` is not a boolean");
    if (std::string_view(b) == "clear_token") e.clear_token = it->get<bool>();
  }
  // token_hint and defaults are checked for type only and otherwise ignored, so the page may send
  // read()'s record back whole.
  if (auto it = record.find("token_hint"); it != record.end() && !it->is_string()) {
    return core::fail(std::string("field `token_hint` is not a string"));
  }
  if (auto it = record.find("defaults"); it != record.end() && !it->is_object()) {
    return core::fail(std::string("field `defaults` is not an object"));
  }
  // The seven keys not listed here may be absent; they then read as empty text, which apply()
  // turns into an unset.
  static const std::array<std::string_view, 7> kRequired{"output-dir",       "output-template",
                                                         "format",           "cache-ttl-hours",
                                                         "snap-window-secs", "min-confidence",
                                                         "cut-lead-secs"};
  for (auto key : kValueKeys) {
    bool required = std::find(kRequired.begin(), kRequired.end(), key) != kRequired.end();
    std::string value;
    if (auto r = text(field_of(key), required, value); !r) return core::fail(r.error());
    e.values.emplace_back(std::string(key), std::move(value));
  }
  return e;
}

// Works on a copy, so a refusal at any key leaves `config` untouched. Values are trimmed: " 48000
// " is set as "48000", and "" or blanks unset the key.
core::Result<void, std::string> apply(core::config::Config& config, const Edited& edited) {
  auto copy = config;
  for (const auto& [key, value] : edited.values) {
    auto trimmed = core::base::trim(value);
    if (!trimmed.empty()) {
      // The refusal of a value already names its key.
      if (auto r = copy.set(key, trimmed); !r) return core::fail(r.error().message());
    } else if (auto r = copy.unset(key); !r) {
      return core::fail(r.error().message());
    }
  }
  // clear_token wins over a typed token; a token that trims to empty keeps the stored one, so
  // sending back read()'s empty token changes nothing.
  if (edited.clear_token) {
    if (auto r = copy.unset("discogs-token"); !r) return core::fail(r.error().message());
  } else if (auto t = core::base::trim(edited.discogs_token); !t.empty()) {
    if (auto r = copy.set("discogs-token", t); !r) return core::fail(r.error().message());
  }
  config = std::move(copy);
  return {};
}

// Template::parse alone decides whether the text is accepted. Fields are listed in this array's
// order, each once, found by their "{name}" text, e.g. "{album}/{disc}{discprefix}" gives album,
// disc, discprefix.
core::Result<nlohmann::ordered_json, std::string> validate_template(const std::string& text) {
  auto parsed = core::template_::Template::parse(text);
  if (!parsed) return core::fail(parsed.error().message());
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const char* name : {"albumartist", "artist", "album", "year", "disc", "discprefix", "track",
                           "title", "side", "position", "label", "catno", "ext"}) {
    if (text.find("{" + std::string(name) + "}") != std::string::npos) fields.push_back(name);
  }
  return fields;
}

}  // namespace app::settings

namespace app {

// Returns a fresh read() so the page shows the values as stored; clients_ is reset only after the
// file is saved.
core::Result<nlohmann::ordered_json, std::string> App::save_settings(const nlohmann::json& record) {
  auto edited = settings::Edited::read(record);
  if (!edited) return core::fail(edited.error());
  if (auto r = settings::apply(config, *edited); !r) return core::fail(r.error());
  if (auto r = config.save(paths.config_file); !r) return core::fail(r.error().message());
  clients_.reset();
  return settings::read(config);
}

namespace handlers {

using dispatch::error_reply;
using dispatch::json_reply;

// The lock covers only the read; the answer is sent after it is released.
void get_settings(Call& call) {
  core::Result<nlohmann::ordered_json, std::string> r;
  {
    auto app = call.app->lock();
    r = settings::read(app->config);
  }
  call.answer(r ? json_reply(std::move(*r)) : error_reply(errors::for_ui(r.error())));
}

// The record is checked once before taking the lock, so a malformed record is refused as an
// argument error naming "settings"; refusals from applying or saving go through errors::for_ui
// instead.
void save_settings(Call& call) {
  auto record = call.args.value("settings");
  if (!record) return call.answer(error_reply(record.error()));
  if (auto e = settings::Edited::read(**record); !e) {
    return call.answer(error_reply(call.args.error("settings", e.error())));
  }
  core::Result<nlohmann::ordered_json, std::string> r;
  {
    auto app = call.app->lock();
    r = app->save_settings(**record);
  }
  call.answer(r ? json_reply(std::move(*r)) : error_reply(errors::for_ui(r.error())));
}

void validate_template(Call& call) {
  auto text = call.args.text("text");
  if (!text) return call.answer(error_reply(text.error()));
  auto r = settings::validate_template(*text);
  // The template's refusal is passed on as it is, without errors::for_ui.
  call.answer(r ? json_reply(std::move(*r)) : error_reply(r.error()));
}

}  // namespace handlers
}  // namespace app
