/*
 * Tests the settings commands through Harness, which runs commands by name against a configuration
 * text and gives locked access to the app. They check the masking rule, that get_settings never
 * carries the token and keeps its field order, that save_settings applies all or nothing, drops
 * the catalogue clients and refuses a missing required field, and which fields validate_template
 * lists.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "app/harness_test.h"
#include "app/settings.h"
#include "testing/temp_dir.h"

namespace app::test {
namespace {

using nlohmann::ordered_json;

TEST(Settings, MaskShowsTheLastFourOnlyAboveEightCharacters) {
  EXPECT_EQ(settings::mask("12345678"), "****");
  EXPECT_EQ(settings::mask("123456789"), "****6789");
  // Nine characters in thirteen bytes keep the last four two-byte characters whole; eight two-byte
  // characters are sixteen bytes but only eight characters, so just "****".
  EXPECT_EQ(settings::mask("abcde\u00e9\u00e9\u00e9\u00e9"), "****\u00e9\u00e9\u00e9\u00e9");
  EXPECT_EQ(settings::mask("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), "****");
}

TEST(Settings, GetNeverHoldsTheToken) {
  ::unsetenv("PLATTERHAND_DISCOGS_TOKEN");
  Harness h("discogs-token = \"secret-token-9876\"\nsnap-window-secs = 12.5\nformat = \"wav\"\n");
  auto o = h.run("get_settings");
  auto v = value_of(o);
  EXPECT_EQ(v["discogs_token"], "");
  EXPECT_EQ(v["token_set"], true);
  EXPECT_EQ(v["token_hint"], "****9876");
  EXPECT_EQ(v["token_from_env"], false);
  EXPECT_EQ(v["clear_token"], false);
  EXPECT_EQ(v["snap_window_secs"], "12.5");
  EXPECT_EQ(v["format"], "wav");
  // An output folder absent from the file reads as empty text; only defaults says what empty
  // means.
  EXPECT_EQ(v["output_dir"], "");
  EXPECT_EQ(v["defaults"]["format"], "wav");
  EXPECT_EQ(v["defaults"]["snap_window_secs"], "12.5");
  EXPECT_EQ(v["defaults"]["min_confidence"], "0.3");
  EXPECT_EQ(v["defaults"]["cut_lead_secs"], "0");
  EXPECT_EQ(v["defaults"]["cache_ttl_hours"], "6");
  EXPECT_EQ(v["defaults"]["record_rates"].dump(), "[44100,48000,88200,96000,176400,192000]");
  // Searching the whole dump makes sure the token appears in no field, the hint included.
  EXPECT_EQ(v.dump().find("secret-token"), std::string::npos);
  std::vector<std::string> keys;
  // The key order checks that read()'s insertion order survives in the ordered record.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "discogs_token", "token_set", "token_hint", "token_from_env", "clear_token",
                      "output_dir", "output_template", "format", "normalize", "true_peak",
                      "to_24_bit", "cache_ttl_hours", "snap_window_secs", "min_confidence",
                      "cut_lead_secs", "input_device", "record_rate", "record_bits", "record_dir",
                      "defaults"}));

  // The catalogue cache time is shown as stored, its default capped at the 6 hours allowed.
  const std::pair<const char*, const char*> ttl_cases[] = {{"48", "6"}, {"3", "3"}};
  for (const auto& [stored, shown] : ttl_cases) {
    Harness capped(std::string("cache-ttl-hours = ") + stored + "\n");
    auto c = value_of(capped.run("get_settings"));
    EXPECT_EQ(c["cache_ttl_hours"], stored);
    EXPECT_EQ(c["defaults"]["cache_ttl_hours"], shown) << stored;
  }
}

// The record as the page would send it back, without defaults.
ordered_json edited(const ordered_json& settings) {
  ordered_json e = settings;
  e.erase("defaults");
  return e;
}

TEST(Settings, SaveAppliesAllOrNothing) {
  Harness h("discogs-token = \"secret-token-9876\"\n");
  std::string config_file = h.dir.file("config/config.toml");
  std::string before = testing_support::read_all(config_file);
  auto s = edited(value_of(h.run("get_settings")));
  // "-3" is refused, while " 48000 " is valid once trimmed; it must still not be kept, since the
  // whole save fails.
  s["snap_window_secs"] = "-3";
  s["record_rate"] = " 48000 ";
  auto err = error_of(h.run("save_settings", {{"settings", s}}));
  // The refusal names the key once.
  EXPECT_EQ(err.rfind("invalid value for snap-window-secs: ", 0), 0u) << err;
  // A second search starting after the first match finds nothing, so the key is named exactly
  // once.
  EXPECT_EQ(err.find("snap-window-secs", err.find("snap-window-secs") + 1), std::string::npos) << err;
  // Both the file and the in-memory configuration must be unchanged after the refusal.
  EXPECT_EQ(testing_support::read_all(config_file), before);
  {
    auto app = h.lock();
    EXPECT_FALSE(app->config.record_rate.has_value());
  }

  // An empty snap_window_secs now unsets the key, and a blank token must keep the stored one, as
  // the unchanged hint shows.
  s["snap_window_secs"] = "";
  s["output_dir"] = h.dir.path();
  s["discogs_token"] = "   ";
  auto v = value_of(h.run("save_settings", {{"settings", s}}));
  EXPECT_EQ(v["record_rate"], "48000");
  EXPECT_EQ(v["token_hint"], "****9876");
  EXPECT_EQ(v["discogs_token"], "");
  EXPECT_EQ(v["defaults"]["record_dir"], h.dir.path());

  // clear_token must win over the newly typed token, and the saved file must no longer mention a
  // token at all.
  s["clear_token"] = true;
  s["discogs_token"] = "another-token-1111";
  v = value_of(h.run("save_settings", {{"settings", s}}));
  EXPECT_EQ(v["token_set"], false);
  EXPECT_EQ(testing_support::read_all(config_file).find("token"), std::string::npos);

  ordered_json missing = s;
  missing.erase("format");
  // A missing required field is refused as an argument error before anything is applied.
  EXPECT_EQ(error_of(h.run("save_settings", {{"settings", missing}})),
            "invalid argument 'settings' for save_settings: missing field `format`");
}

TEST(Settings, SavingDropsTheCatalogueClients) {
  Harness h;
  {
    auto app = h.lock();
    // Calling clients() makes clients_ exist, so its absence after saving shows that the save
    // reset it.
    app->clients();
    EXPECT_TRUE(app->clients_);
  }
  auto s = edited(value_of(h.run("get_settings")));
  value_of(h.run("save_settings", {{"settings", s}}));
  auto app = h.lock();
  EXPECT_FALSE(app->clients_);
}

TEST(Settings, ValidateTemplateListsTheFieldsInTheirOrder) {
  Harness h;
  EXPECT_EQ(value_of(h.run("validate_template", {{"text", "{album}/{disc}{discprefix}"}})).dump(),
            R"(["album","disc","discprefix"])");
  EXPECT_EQ(value_of(h.run("validate_template", {{"text", "{albumartist}"}})).dump(),
            R"(["albumartist"])");
  // An empty text is refused by the template parser, and its text is passed through unchanged.
  EXPECT_EQ(error_of(h.run("validate_template", {{"text", ""}})), "template is empty");
}

}  // namespace
}  // namespace app::test
