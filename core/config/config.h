// The user's settings: fifteen optional values read from and written to config.toml, with the
// checks that keep a bad value out of the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/file.h"
#include "core/base/result.h"

namespace core::config {

// The export's output file format; its text in the file and in Config::get is "wav" or "flac".
enum class OutputFormat { Wav, Flac };
std::string_view format_name(OutputFormat format);

// Why the configuration could not be read, written or changed. message() is the sentence shown.
struct ConfigError {
  enum class Kind { Io, Parse, UnknownKey, Invalid, NoHome };
  Kind kind = Kind::NoHome;
  std::string path;    // Io, Parse: the configuration file (shown lossily as UTF-8)
  std::string key;     // UnknownKey, Invalid
  std::string detail;  // Io: the system error's text; Parse, Invalid: the message

  static ConfigError io(std::string path, const base::OsError& os);
  static ConfigError io(std::string path, std::string error);
  static ConfigError parse(std::string path, std::string detail);
  static ConfigError unknown_key(std::string key);
  static ConfigError invalid(std::string key, std::string detail);
  static ConfigError no_home();

  std::string message() const;
  bool operator==(const ConfigError&) const = default;
};

// The keys in their one order: fields, lines of the file, and the unknown-key message.
inline constexpr std::array<std::string_view, 15> keys = {
    "discogs-token",  "output-template",  "output-dir",    "format",       "normalize",
    "true-peak",      "to-24-bit",        "cache-ttl-hours", "snap-window-secs",
    "min-confidence", "cut-lead-secs",    "input-device",  "record-rate",  "record-bits",
    "record-dir"};

// The largest configuration file read. A real one is under 1 KiB; a huge one can only be a
// mistake or an attack, so it is refused before parsing.
inline constexpr std::uint64_t max_config_bytes = 64 * 1024;

inline constexpr std::array<std::uint32_t, 6> offered_rates = {44100,  48000,  88200,
                                                               96000, 176400, 192000};

struct Config {
  // Fields in key order. `input_device_name` and `record_dir_path` hold input-device and
  // record-dir (the plain names belong to the accessors below).
  std::optional<std::string> discogs_token;
  std::optional<std::string> output_template;
  std::optional<std::string> output_dir;
  std::optional<OutputFormat> format;
  std::optional<bool> normalize;
  std::optional<bool> true_peak;
  std::optional<bool> to_24_bit;
  std::optional<std::uint64_t> cache_ttl_hours;
  std::optional<double> snap_window_secs;
  std::optional<double> min_confidence;
  std::optional<double> cut_lead_secs;
  std::optional<std::string> input_device_name;
  std::optional<std::uint32_t> record_rate;
  std::optional<std::uint16_t> record_bits;
  std::optional<std::string> record_dir_path;

  // A missing file gives every value absent. Fails with Io (unreadable, not UTF-8, not a regular
  // file, larger than max_config_bytes) or Parse (TOML syntax, a key of more than 256 parts or
  // values nested deeper than 256 levels, wrong type, out-of-range value, positioned message; a
  // folder path holding a control character, named by its key).
  static Result<Config, ConfigError> load(const std::string& path);
  // Writes the whole file through "<name>.toml.tmp" (mode 0600) and a rename; fails with Io,
  // always naming `path`.
  Result<void, ConfigError> save(const std::string& path) const;
  // The TOML text that save writes.
  std::string to_toml() const;

  // The key's value as text, or nothing when absent; UnknownKey for any other key.
  Result<std::optional<std::string>, ConfigError> get(std::string_view key) const;
  // Trims the value of white space, then parses, checks and stores it; UnknownKey or Invalid
  // leave the configuration as it was.
  Result<void, ConfigError> set(std::string_view key, std::string_view value);
  // Makes the value absent; UnknownKey for any other key.
  Result<void, ConfigError> unset(std::string_view key);

  // record-dir when set and not empty, else output-dir when set and not empty, else `fallback`.
  std::optional<std::string> record_dir(const std::optional<std::string>& fallback) const;
  // input-device when it holds a character that is not white space.
  std::optional<std::string> input_device() const;

  bool operator==(const Config&) const = default;
};

// "on" or "off".
std::string_view switch_name(bool on);
// on/yes/true and off/no/false, ASCII case ignored, not trimmed; else
// "expected on or off, got '{text}'".
Result<bool, std::string> parse_switch(std::string_view text);
// The lexically absolute path of an existing folder; else "cannot make an empty path absolute",
// the system error text, or "{path} is not an existing folder".
Result<std::string, std::string> existing_dir(std::string_view text);
// An offered rate, else "{rate} Hz isn't offered; use one of {rates}".
Result<std::uint32_t, std::string> validate_record_rate(std::uint32_t rate);
// 16 or 24, else "{bits}-bit isn't offered; use 16 or 24".
Result<std::uint16_t, std::string> validate_record_bits(std::uint16_t bits);
// "44100, 48000, 88200, 96000, 176400, 192000".
std::string rates_list();
// Whether the text holds a C0 control character or DEL; such a token cannot go into a header.
bool has_control_characters(std::string_view text);

}  // namespace core::config
