/*
 * Exercises the configuration module through its public calls: load, save, get, set, unset, the
 * two accessors and the small validators. File tests write TOML text into a TempDir, load it, and
 * compare the whole Config, the error kind, or the exact parse detail: a position line, the quoted
 * source line behind a gutter, a caret line and the problem. Key tests drive get, set and unset on
 * an in-memory Config and check that a refusal leaves it equal to a copy taken beforehand. The
 * load helpers report through EXPECT, so a case table keeps running after one mismatch.
 */
#include "core/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <filesystem>

#include "core/base/text.h"
#include "testing/temp_dir.h"

namespace core::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::read_all;
using testing_support::TempDir;

// The keys array joined by ", " in its own order; every unknown-key message must list them exactly
// so, so reordering `keys` changes what these tests expect.
const char* const kKeyList =
    "discogs-token, output-template, output-dir, format, normalize, true-peak, to-24-bit, "
    "cache-ttl-hours, snap-window-secs, min-confidence, cut-lead-secs, input-device, "
    "record-rate, record-bits, record-dir";
// The offered rates joined by ", ": what rates_list returns and what every record-rate refusal
// ends with.
const char* const kRates = "44100, 48000, 88200, 96000, 176400, 192000";

// The error of loading `text` as config.toml.
ConfigError load_error(const TempDir& tmp, std::string_view text) {
  // Every call writes the same name, so each case overwrites the previous file and the path inside
  // messages is identical across cases.
  auto path = tmp.write("config.toml", text);
  auto c = Config::load(path);
  EXPECT_FALSE(c.has_value()) << text;
  // When the load unexpectedly succeeds, the failure is already recorded and a default error (kind
  // NoHome, empty texts) comes back, so callers can still read its fields.
  return c ? ConfigError{} : c.error();
}

// The kind check is EXPECT, not ASSERT, so a wrong kind is reported and its detail is still
// compared by the caller.
std::string parse_detail(const TempDir& tmp, std::string_view text) {
  auto e = load_error(tmp, text);
  EXPECT_EQ(e.kind, ConfigError::Kind::Parse) << text;
  return e.detail;
}

// The text of a known key.
std::optional<std::string> value_of(const Config& c, std::string_view key) {
  // get must succeed for a known key; a failure is recorded and then reads as an absent value.
  auto v = c.get(key);
  EXPECT_TRUE(v.has_value()) << key;
  return v ? *v : std::nullopt;
}

// Every one of the fifteen fields set. The template holds a quote, a backslash, a non-ASCII
// letter, a tab, a newline and DEL to exercise string escaping; 10 and 1e-7 show how whole and
// tiny doubles are written. 48 hours is above what set accepts, but direct assignment, save and
// load do not apply that check.
Config filled() {
  Config c;
  c.discogs_token = "tok";
  c.output_template = "{album}/{track} \"q\" \\ \u00e9\t\n\x7f";
  c.output_dir = "/music/out";
  c.format = OutputFormat::Flac;
  c.normalize = true;
  c.true_peak = false;
  c.to_24_bit = true;
  c.cache_ttl_hours = 48;
  c.snap_window_secs = 10;
  c.min_confidence = 0.35;
  c.cut_lead_secs = 1e-7;
  c.input_device_name = "hw:1,0";
  c.record_rate = 96000;
  c.record_bits = 24;
  c.record_dir_path = "/music/rec";
  return c;
}

// Unknown names, a wrong-case "Format" and a known name inside a table are all ignored, giving an
// all-absent Config.
TEST(ConfigFile, MissingEmptyAndUnknownOnlyFilesLoadAsAllAbsent) {
  TempDir tmp;
  // A file that does not exist is not an error.
  EXPECT_EQ(Config::load(tmp.file("none.toml")), Config{});
  EXPECT_EQ(Config::load(tmp.write("empty.toml", "")), Config{});
  auto unknown = tmp.write("unknown.toml",
                           "colour = \"red\"\nFormat = \"wav\"\nlist = [1, 2]\n[table]\nformat = 3\n");
  auto c = Config::load(unknown);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, Config{});
  // save writes only set keys and the whole file, so the unknown lines are dropped and the file
  // ends up empty.
  ASSERT_TRUE(c->save(unknown));
  EXPECT_EQ(read_all(unknown), "");
}

TEST(ConfigFile, WritesOneLinePerSetKeyAndReadsBackEqual) {
  TempDir tmp;
  auto path = tmp.file("config.toml");
  auto c = filled();
  ASSERT_TRUE(c.save(path));
  EXPECT_EQ(read_all(path),
            "discogs-token = \"tok\"\n"
            "output-template = \"{album}/{track} \\\"q\\\" \\\\ \u00e9\\t\\n\\u007F\"\n"
            "output-dir = \"/music/out\"\n"
            "format = \"flac\"\n"
            "normalize = true\n"
            "true-peak = false\n"
            "to-24-bit = true\n"
            "cache-ttl-hours = 48\n"
            "snap-window-secs = 10.0\n"
            "min-confidence = 0.35\n"
            "cut-lead-secs = 0.0000001\n"
            "input-device = \"hw:1,0\"\n"
            "record-rate = 96000\n"
            "record-bits = 24\n"
            "record-dir = \"/music/rec\"\n");
  // Loading what save wrote must give an equal Config, including the tiny double written without
  // exponent.
  EXPECT_EQ(Config::load(path), c);

  // An independent reader sees the same values.
  auto table = toml::parse_file(path);
  EXPECT_EQ(table["output-template"].value<std::string>(), c.output_template);
  EXPECT_EQ(table["cut-lead-secs"].value<double>(), 1e-7);

  // Absent fields write no line at all; a double of 1 is written "1.0" so it reads back as a
  // float.
  Config some;
  some.format = OutputFormat::Wav;
  some.min_confidence = 1;
  ASSERT_TRUE(some.save(path));
  EXPECT_EQ(read_all(path), "format = \"wav\"\nmin-confidence = 1.0\n");
}

// A TOML integer is accepted for a double key. get shows 10 as "10" while save writes "10.0", so
// the file is rewritten with floats.
TEST(ConfigFile, IntegerForADoubleKeyLoadsAsThatNumber) {
  TempDir tmp;
  auto path = tmp.write("config.toml", "snap-window-secs = 10\ncut-lead-secs = 0\n");
  auto c = Config::load(path);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->snap_window_secs, 10.0);
  EXPECT_EQ(value_of(*c, "snap-window-secs"), std::optional<std::string>("10"));
  ASSERT_TRUE(c->save(path));
  EXPECT_EQ(read_all(path), "snap-window-secs = 10.0\ncut-lead-secs = 0.0\n");
}

// Load does not apply set's checks to these keys: 48 is above set's 6-hour cap, "{Bad" is an
// unclosed template and the folder does not exist, yet all are kept as written. An input-device of
// only spaces is stored, but input_device() reports nothing.
TEST(ConfigFile, LoadingLeavesTextsAndLargeCacheHoursAlone) {
  TempDir tmp;
  auto c = Config::load(tmp.write("config.toml",
                                  "cache-ttl-hours = 48\noutput-template = \"{Bad\"\n"
                                  "output-dir = \"/does/not/exist\"\ninput-device = \"  \"\n"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cache_ttl_hours, 48u);
  EXPECT_EQ(c->output_template, "{Bad");
  EXPECT_EQ(c->output_dir, "/does/not/exist");
  EXPECT_EQ(c->input_device(), std::nullopt);
}

// Type and range errors point at the value, not the key: `format = ` takes nine columns, so the
// opening quote is column 10, and the six carets span "FLAC" with its quotes.
TEST(ConfigFile, ValueErrorsCarryThePositionOfTheValue) {
  TempDir tmp;
  auto path = tmp.file("config.toml");
  auto e = load_error(tmp, "format = \"FLAC\"\n");
  // message() puts the path and " is not valid config: " before the detail and a line telling the
  // user to fix or delete the file after it.
  EXPECT_EQ(e.message(), path +
                             " is not valid config: TOML parse error at line 1, column 10\n"
                             "1 | format = \"FLAC\"\n"
                             "  |          ^^^^^^\n"
                             "unknown format \"FLAC\", expected \"wav\" or \"flac\"\n"
                             "fix or delete the file, then try again");

  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"# settings\n\nnormalize = \"yes\"\n",
       "TOML parse error at line 3, column 13\n3 | normalize = \"yes\"\n  |             ^^^^^\n"
       "invalid type: string, expected true or false"},
      {"cache-ttl-hours = -1\n",
       "TOML parse error at line 1, column 19\n1 | cache-ttl-hours = -1\n  |                   ^^\n"
       "invalid value: integer `-1`, expected a whole number from 0 to 9223372036854775807"},
      {"record-bits = 70000\n",
       "TOML parse error at line 1, column 15\n1 | record-bits = 70000\n  |               ^^^^^\n"
       "invalid value: integer `70000`, expected a whole number from 0 to 65535"},
      {"record-rate = 4294967296\n",
       "TOML parse error at line 1, column 15\n1 | record-rate = 4294967296\n"
       "  |               ^^^^^^^^^^\n"
       "invalid value: integer `4294967296`, expected a whole number from 0 to 4294967295"},
      {"min-confidence = \"0.5\"\n",
       "TOML parse error at line 1, column 18\n1 | min-confidence = \"0.5\"\n"
       "  |                  ^^^^^\ninvalid type: string, expected a number"},
      {"output-dir = [\"a\",\n  \"b\"]\n",
       "TOML parse error at line 1, column 14\n1 | output-dir = [\"a\",\n"
       "  |              ^^^^^\ninvalid type: array, expected a string"},
      // The first problem in the file is the one reported.
      {"a = 1\nformat = 3\nnormalize = 1\n",
       "TOML parse error at line 2, column 10\n2 | format = 3\n  |          ^\n"
       "invalid type: integer, expected \"wav\" or \"flac\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_detail(tmp, c.text), c.detail) << c.text;
}

TEST(ConfigFile, SyntaxErrorsCarryTheReadersPosition) {
  TempDir tmp;
  auto detail = parse_detail(tmp, "normalize = true\r\n\r\ncache-ttl-hours = 1 2\n");
  EXPECT_THAT(detail, StartsWith("TOML parse error at line 3, column 21\n"
                                 "3 | cache-ttl-hours = 1 2\n"
                                 "  |                     ^\n"));
  // Columns count characters, not bytes.
  detail = parse_detail(tmp, "input-device = \"\u00e9\u00e9\" =\n");
  EXPECT_THAT(detail, StartsWith("TOML parse error at line 1, column 21\n"));
  // The reader quotes what it saw; a line break it quotes stays inside the description.
  detail = parse_detail(tmp, "normalize = tru\n");
  // Three newlines mean exactly four lines: position, quoted line, carets and problem.
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 3) << detail;
  // Hostile nesting (as deep as the size cap lets it be) and stray bytes are refused like any
  // other syntax error.
  for (std::string text : {"x = " + std::string(max_config_bytes - 4, '['), std::string("a = 1\0\n", 7)}) {
    EXPECT_THAT(parse_detail(tmp, text), StartsWith("TOML parse error at line 1, column "));
  }
  // Line numbers widen the gutter.
  detail = parse_detail(tmp, std::string(11, '\n') + "x = \n");
  EXPECT_THAT(detail, StartsWith("TOML parse error at line 12, column 5\n12 | x = \n   |     ^\n"));
}

// Any error on a line holding the token replaces its characters with '*' one for one, so columns
// and carets still line up while neither the token nor the digits of a mistyped number reach the
// message.
TEST(ConfigFile, ErrorsOnTheTokenLineNeverShowTheToken) {
  TempDir tmp;
  const std::string secret = "Sup3rS3cr3t";
  struct Case {
    std::string text;
    std::string starts;
  };
  // In the first case the key takes 13 columns and " = " ends at 16, so the opening quote is
  // column 17; the token follows, then the backslash and the bad escape 'q' at 17 + size + 2. The
  // mask of size + 4 stars covers both quotes, the token and "\q". Continuation lines of an array
  // are masked whole: two spaces, quotes, token, " x," is size + 7.
  const std::vector<Case> cases = {
      {"discogs-token = \"" + secret + "\\q\"\n",
       "TOML parse error at line 1, column " + std::to_string(17 + secret.size() + 2) +
           "\n1 | discogs-token = " + std::string(secret.size() + 4, '*') + "\n"},
      {"normalize = true\n  discogs-token =   " + secret + "\n",
       "TOML parse error at line 2, column 21\n2 |   discogs-token =   " +
           std::string(secret.size(), '*') + "\n  |                     ^\n"},
      {"\"discogs-token\"=\"" + secret + "\" x\n", "TOML parse error at line 1, column "},
      {"discogs-token = 12" + std::string("345") + "\n",
       "TOML parse error at line 1, column 17\n1 | discogs-token = *****\n"
       "  |                 ^^^^^\ninvalid type: integer, expected a string"},
      {"discogs-token = \"\"\"\n" + secret + "\n", "TOML parse error at line 2, column "},
      {"discogs-token = \"" + secret, "TOML parse error at line 1, column "},
      // Every line of a value spread over several lines is masked, whatever brackets its
      // comments and strings hold.
      {"discogs-token = [\n  \"" + secret + "\" x,\n]\n",
       "TOML parse error at line 2, column 17\n2 | " + std::string(secret.size() + 7, '*') + "\n"},
      {"discogs-token = [ # ]\n  [\"a]\", 'b]'], \"\"\"]\n]\"\"\"\", \n  \"" + secret + "\" x,\n]\n",
       "TOML parse error at line 4, column 17\n4 | " + std::string(secret.size() + 7, '*') + "\n"},
      // A misspelt key holds the same secret.
      {"Discogs_Token = " + secret + "\n",
       "TOML parse error at line 1, column 17\n1 | Discogs_Token = " +
           std::string(secret.size(), '*') + "\n"},
  };
  for (const auto& c : cases) {
    auto e = load_error(tmp, c.text);
    EXPECT_THAT(e.detail, StartsWith(c.starts)) << c.text;
    // The whole message is searched, not just the quoted line, so the position line and the
    // problem text may not carry the token either.
    EXPECT_THAT(e.message(), Not(HasSubstr("Sup3r"))) << e.message();
    EXPECT_THAT(e.message(), Not(HasSubstr("345"))) << e.message();
  }
}

TEST(ConfigFile, LinesAfterAMultiLineTokenValueAreShown) {
  TempDir tmp;
  auto e = load_error(tmp, "discogs-token = [\n  \"abc\",\n]\nnormalize = 12x\n");
  EXPECT_THAT(e.detail, StartsWith("TOML parse error at line 4, column 15\n4 | normalize = 12x\n"));
}

// Range checks run after the whole file is read, and the messages name the key, without a
// position. Where two values are out of range, the one earlier in `keys` is reported, not the one
// earlier in the file. A TOML nan is read as a number and refused here, shown as "NaN".
TEST(ConfigFile, RangeChecksAfterReading) {
  TempDir tmp;
  struct Case {
    std::string text;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"snap-window-secs = 0.5\n", "snap-window-secs: snap window must be 1–120 seconds, got 0.5"},
      {"min-confidence = 1.5\nsnap-window-secs = 0.5\n",
       "snap-window-secs: snap window must be 1–120 seconds, got 0.5"},
      {"min-confidence = nan\n", "min-confidence: min confidence must be between 0 and 1, got NaN"},
      {"cut-lead-secs = 6\n", "cut-lead-secs: cut lead must be 0–5 seconds, got 6"},
      {"record-bits = 32\nrecord-rate = 22050\n",
       "record-rate: 22050 Hz isn't offered; use one of " + std::string(kRates)},
      {"record-bits = 32\n", "record-bits: 32-bit isn't offered; use 16 or 24"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_detail(tmp, c.text), c.detail) << c.text;
}

// A NUL would cut a folder path short at the system call, so the write looked at another
// folder; every control character in a folder path is refused when the file is read, naming
// the setting, as it is when the folder is set.
TEST(ConfigFile, ControlCharactersInFolderPathsAreRefused) {
  // The cases cover an escaped NUL, an escaped newline, a literal tab (allowed inside a TOML basic
  // string) and DEL; each is named by key and code point in U+XXXX form.
  TempDir tmp;
  struct Case {
    std::string text;
    std::string detail;
  };
  const Case cases[] = {
      {"output-dir = \"/music\\u0000/x\"\n", "output-dir: the path holds a control character (U+0000)"},
      {"format = \"wav\"\nrecord-dir = \"/rec\\nx\"\n",
       "record-dir: the path holds a control character (U+000A)"},
      {"record-dir = \"/rec\tx\"\n", "record-dir: the path holds a control character (U+0009)"},
      {"output-dir = \"/music\\u007F\"\n", "output-dir: the path holds a control character (U+007F)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_detail(tmp, c.text), c.detail) << c.text;

  // A real folder with a tab in its name exists, so set's refusal comes from the control-character
  // check, not from the existence check, and the Config must stay all-absent.
  std::filesystem::create_directory(tmp.file("a\tb"));
  for (const char* key : {"output-dir", "record-dir"}) {
    Config config;
    auto r = config.set(key, tmp.file("a\tb"));
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message(),
              std::string("invalid value for ") + key + ": the path holds a control character (U+0009)");
    EXPECT_EQ(config, Config{});
  }
  // Other texts keep what they hold.
  auto c = Config::load(tmp.write("config.toml", "output-template = \"{album}\\u0001\"\n"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->output_template, "{album}\x01");
}

// Read failures are "could not access <path>: <system text>". Reading a folder gives the system's
// error with its number.
TEST(ConfigFile, ReadFailuresAreIo) {
  TempDir tmp;
  std::filesystem::create_directory(tmp.file("dir.toml"));
  auto e = Config::load(tmp.file("dir.toml"));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(),
            "could not access " + tmp.file("dir.toml") + ": Is a directory (os error 21)");

  // A 0xff byte in both name and content: the content makes the read fail as Io, not Parse, and
  // the path in the message shows the bad name byte as U+FFFD.
  auto bad = tmp.write("bad\xff.toml", "format = \"wav\xff\"\n");
  e = Config::load(bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "could not access " + tmp.path() +
                                     "/bad\uFFFD.toml: stream did not contain valid UTF-8");
}

TEST(ConfigFile, OnlyASmallRegularFileIsRead) {
  TempDir tmp;
  // A FIFO without a writer and a link to an endless device: refused at once, never waited on.
  ASSERT_EQ(::mkfifo(tmp.file("fifo.toml").c_str(), 0600), 0);
  // load follows the link, finds a device rather than a regular file and refuses without reading,
  // which would otherwise never end.
  ASSERT_EQ(::symlink("/dev/zero", tmp.file("zero.toml").c_str()), 0);
  for (const char* name : {"fifo.toml", "zero.toml"}) {
    auto e = Config::load(tmp.file(name));
    ASSERT_FALSE(e.has_value()) << name;
    EXPECT_EQ(e.error().message(), "could not access " + tmp.file(name) + ": not a regular file");
  }
  // A table name or a dotted key of 50,000 parts (100 KB) would overflow the stack inside the
  // TOML reader: the file is refused by its size before it is parsed.
  std::string parts;
  // "a" then 49,999 ".a" is 99,999 bytes, well over 65536, so the size check refuses it before any
  // parsing.
  for (int i = 0; i < 50000; ++i) parts += i ? ".a" : "a";
  for (const std::string& text : {"[" + parts + "]\n", parts + " = 1\n"}) {
    auto e = Config::load(tmp.write("huge.toml", text));
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(),
              "could not access " + tmp.file("huge.toml") + ": larger than 65536 bytes");
  }
  // Up to the cap the file is read as ever.
  std::string padded = "format = \"wav\"\n";
  // Each comment line is 64 bytes. After the 15-byte format line, 1023 of them bring the file to
  // 65,487 bytes; 48 '#' and a newline then make exactly 65,536, the largest size read.
  const std::string comment = "# " + std::string(61, '-') + "\n";
  while (padded.size() + comment.size() <= max_config_bytes) padded += comment;
  padded.append(max_config_bytes - padded.size() - 1, '#').push_back('\n');
  ASSERT_EQ(padded.size(), max_config_bytes);
  auto c = Config::load(tmp.write("full.toml", padded));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->format, OutputFormat::Wav);
  // One byte more than the cap is refused.
  EXPECT_FALSE(Config::load(tmp.write("over.toml", padded + "\n")).has_value());
}

// The UTF-8 byte-order mark some editors put at the start of a file.
const std::string kBom = "\xEF\xBB\xBF";

// `n` key parts joined by dots: "a.a.a".
std::string dotted(std::size_t n, std::string_view part = "a") {
  // Zero parts give an empty string.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += '.';
    out += part;
  }
  return out;
}

TEST(ConfigFile, DeepKeysAndNestingAreRefusedBeforeParsing) {
  TempDir tmp;
  // Each is under the size cap, and the TOML reader would recurse once per level: a 31,000-part
  // key (62 KB) ended the program with a stack overflow.
  struct Case {
    std::string text;
    std::string at;  // the position line of the message
    std::string problem;
  };
  const std::string keys_problem = "a key of more than 256 parts";
  const std::string nesting_problem = "values nested more than 256 levels deep";
  // Positions point at the key part where a limit is passed: column 14 follows the 13 characters
  // of "x = { y = 1, ". For nesting, x is level 1 and each bracket or key part one more: in "x =
  // [" the bracket at column 5 is level 2, so column 260 is level 257, the first past 256. In the
  // inline-table case the 253 parts with their dots end at column 510, " = [[{ " follows, and "b"
  // at 518 is level 257. A 200-part header plus a 100-part key makes 300 levels.
  const std::vector<Case> cases = {
      {dotted(31000) + " = 1\n", "line 1, column 1", keys_problem},
      {"format = \"wav\"\n[" + dotted(31000) + "]\n", "line 2, column 2", keys_problem},
      {"[[ " + dotted(10000, "\"q.q\"") + " ]]\n", "line 1, column 4", keys_problem},
      {"x = { y = 1, " + dotted(257, "b") + " = 2 }\n", "line 1, column 14", keys_problem},
      // Parts under the cap each, too deep together.
      {"[" + dotted(200) + "]\n" + dotted(100, "b") + " = 1\n", "line 2, column 1",
       nesting_problem},
      {"x = [" + std::string(300, '[') + std::string(300, ']') + "]\n", "line 1, column 260",
       nesting_problem},
      {"x = {" + dotted(253) + " = [[{ b.c = 1 }]]}\n", "line 1, column 518", nesting_problem},
      // A byte-order mark, as some editors save, is not a key: the TOML reader passes over it
      // and counts columns after it.
      {kBom + "[" + dotted(31000) + "]\n", "line 1, column 2", keys_problem},
      {kBom + "[[" + dotted(31000) + "]]\n", "line 1, column 3", keys_problem},
      {kBom + " [" + dotted(31000) + "]\n", "line 1, column 3", keys_problem},
      {kBom + "\t[[ " + dotted(257, "'q'") + " ]]\nformat = 1\n", "line 1, column 5",
       keys_problem},
      {kBom + dotted(31000) + " = 1\n", "line 1, column 1", keys_problem},
      // Only the first mark is passed over; the reader stops at a second.
      {kBom + kBom + "[" + dotted(31000) + "]\n", "line 1, column 1",
       "expected space or tab, saw '\\uFEFF'"},
      {kBom + "x = [" + std::string(300, '[') + std::string(300, ']') + "]\n", "line 1, column 260",
       nesting_problem},
      {kBom + "[" + dotted(200) + "]\n" + dotted(100, "b") + " = 1\n", "line 2, column 1",
       nesting_problem},
  };
  // Each case is also loaded a second time to check the full message, not only the detail.
  for (const auto& c : cases) {
    auto detail = parse_detail(tmp, c.text);
    EXPECT_THAT(detail, StartsWith("TOML parse error at " + c.at + "\n")) << c.text.substr(0, 80);
    EXPECT_THAT(detail, testing::EndsWith(c.problem)) << c.text.substr(0, 80);
    // The offending line is quoted in part, never its whole 62 KB.
    EXPECT_LT(detail.size(), 400u) << detail.substr(0, 600);
    auto e = load_error(tmp, c.text);
    EXPECT_THAT(e.message(), StartsWith(tmp.file("config.toml") + " is not valid config: "));
  }

  // At the limit, and with dots in strings and comments, the file is read as ever.
  const std::vector<std::string> fine = {
      dotted(256) + " = 1\nformat = \"flac\"\n",
      kBom + "format = \"flac\"\n[" + dotted(256) + "]\n",
      kBom + " format = \"flac\"\n[[" + dotted(255) + "]]\n",
      "format = \"flac\"\n[" + dotted(128) + "]\n" + dotted(128, "b") + " = 1\n[" + dotted(200) +
          "]\nc = { d = 1 }\n",
      "format = \"flac\" # " + dotted(300) + "\noutput-template = \"" + dotted(300, "{album}") +
          "\"\nx = '''\n" + dotted(300) + "\n'''\n",
      "format = \"flac\"\nx = [" + std::string(200, '[') + std::string(200, ']') + "]\n",
  };
  for (const auto& text : fine) {
    auto c = Config::load(tmp.write("config.toml", text));
    ASSERT_TRUE(c.has_value()) << c.error().message().substr(0, 200);
    EXPECT_EQ(c->format, OutputFormat::Flac);
  }
}

TEST(ConfigFile, ALongLineIsQuotedAroundTheErrorOnly) {
  TempDir tmp;
  // A line too long to quote whole is shown as a window: here "[" plus 50 parts (99 characters)
  // makes 100, followed by an ellipsis.
  EXPECT_EQ(parse_detail(tmp, "format = \"wav\"\n[" + dotted(31000) + "]\n"),
            "TOML parse error at line 2, column 2\n"
            "2 | [" + dotted(50) + "\u2026\n"
            "  |  ^\n"
            "a key of more than 256 parts");
  // Wherever the error sits on a long line, the carets stand under it in the part shown.
  struct Case {
    std::string text;
    std::string under;  // the characters the carets stand under; "" past the line's end
  };
  const std::string ys(300, 'y');
  const Case cases[] = {
      {"x = \"" + ys + "\" z\n", "z"},
      {"x = \"" + ys + "\n", ""},
      {"x = [" + std::string(300, '[') + std::string(300, ']') + "]\n", "["},
      {"x = '" + ys + "\u00e9' 1\n", "1"},
      {"discogs-token = \"" + ys + "\" z\n", "*"},
  };
  for (const auto& c : cases) {
    const std::string detail = parse_detail(tmp, c.text);
    std::vector<std::string> lines;
    // Splits on '\n'; the bound `from <= detail.size()` keeps a final empty piece, so a trailing
    // newline would show up as a fifth line.
    for (std::size_t from = 0; from <= detail.size();) {
      auto nl = std::min(detail.find('\n', from), detail.size());
      lines.push_back(detail.substr(from, nl - from));
      from = nl + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << detail;
    ASSERT_THAT(lines[1], StartsWith("1 | ")) << detail;
    std::vector<std::string> shown;
    // One entry per UTF-8 character of the quoted text after its "1 | " gutter, so index k matches
    // column k + 4 of the caret line, whose "  | " gutter is also four characters.
    core::base::for_each_char(std::string_view(lines[1]).substr(4),
                              [&](char32_t, std::string_view ch) { shown.emplace_back(ch); });
    // The window holds at most 102 characters, ellipses included.
    EXPECT_LE(shown.size(), 102u) << detail;
    const auto caret = lines[2].find('^');
    ASSERT_NE(caret, std::string::npos) << detail;
    std::string under;
    // Collects the characters above the run of carets; when the carets stand past the line's end,
    // k starts at or beyond shown.size() and nothing is collected.
    for (std::size_t k = caret - 4; k < shown.size() && lines[2][k + 4] == '^'; ++k) under += shown[k];
    EXPECT_THAT(under, StartsWith(c.under)) << detail;
    if (c.under.empty()) {
      EXPECT_EQ(under, "") << detail;
    }
    EXPECT_THAT(under, Not(HasSubstr("\u2026"))) << detail;
    if (c.under == "*") {
      EXPECT_THAT(detail, Not(HasSubstr("yyy"))) << detail;  // the token's line is masked
    }
  }
}

// Missing folders are created as the process's umask allows, while the file itself is always 0600.
TEST(ConfigFile, SaveCreatesTheFolderAndAPrivateFile) {
  TempDir tmp;
  auto path = tmp.file("a/b/config.toml");
  auto c = filled();
  // A fixed mask of 022 makes a new folder 0777 minus 022, which is 0755.
  auto old_mask = ::umask(022);
  auto first = c.save(path);
  // A temporary file left by an earlier failed save is replaced.
  tmp.write("a/b/config.toml.tmp", "stale");
  auto second = c.save(path);
  ::umask(old_mask);
  ASSERT_TRUE(first && second);

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("a/b/config.toml.tmp")));
  EXPECT_EQ(Config::load(path), c);
}

TEST(ConfigFile, SaveFailuresNameTheConfigurationFile) {
  TempDir tmp;
  auto blocker = tmp.write("file", "x");
  // A regular file stands where a folder is needed, so the folder cannot be created; the message
  // still names the configuration file's path, not the blocking file.
  auto r = Config{}.save(blocker + "/config.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not access " + blocker + "/config.toml: File exists (os error 17)");

  // The rename fails when a folder holds the file's place; the old content is untouched.
  std::filesystem::create_directories(tmp.file("cfg/config.toml/x"));
  r = filled().save(tmp.file("cfg/config.toml"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(r.error().path, tmp.file("cfg/config.toml"));
  EXPECT_TRUE(std::filesystem::exists(tmp.file("cfg/config.toml/x")));
}

// Matching is exact: the empty key, a case change or a surrounding space is unknown, and get, set
// and unset all fail with the same error.
TEST(ConfigKeys, UnknownKeysAreRefusedExactly) {
  Config c;
  for (std::string key : {"", "Format", " format", "format ", "colour"}) {
    auto g = c.get(key);
    ASSERT_FALSE(g.has_value()) << key;
    EXPECT_EQ(g.error().message(), "unknown config key '" + key + "' (known keys: " + kKeyList + ")");
    EXPECT_EQ(c.set(key, "wav").error(), ConfigError::unknown_key(key));
    EXPECT_EQ(c.unset(key).error(), ConfigError::unknown_key(key));
  }
  EXPECT_EQ(c, Config{});
}

TEST(ConfigKeys, GetGivesEveryValueAsText) {
  auto c = filled();
  // Above set's 120-second range, yet get reports it: get formats without checking.
  c.snap_window_secs = 130.0;
  // Switches show as on and off; doubles drop a trailing ".0" (unlike save), and 1e-7 is shown
  // without exponent.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"discogs-token", "tok"},     {"output-dir", "/music/out"},   {"format", "flac"},
      {"normalize", "on"},          {"true-peak", "off"},           {"cache-ttl-hours", "48"},
      {"snap-window-secs", "130"},  {"min-confidence", "0.35"},     {"cut-lead-secs", "0.0000001"},
      {"input-device", "hw:1,0"},   {"record-rate", "96000"},       {"record-bits", "24"},
      {"record-dir", "/music/rec"},
  };
  for (const auto& [key, text] : want) EXPECT_EQ(value_of(c, key), std::optional<std::string>(text)) << key;
  // Unsetting each key in turn must leave an all-absent Config equal to a default one.
  for (auto key : keys) {
    ASSERT_TRUE(c.unset(key));
    EXPECT_EQ(value_of(c, key), std::optional<std::string>()) << key;
  }
  EXPECT_EQ(c, Config{});
}

struct SetCase {
  std::string key;
  std::string value;
  std::string result;  // the text get gives afterwards, or the refusal's message
  bool ok = true;
};

TEST(ConfigKeys, SetParsesChecksAndStores) {
  const std::string rates = kRates;
  // Trimming covers Unicode white space such as U+3000 and U+00A0. format accepts any case;
  // switches take yes and FALSE but not "1". cache-ttl-hours accepts a leading '+' and is capped
  // at 6. Numbers accept "5.", ".5" and exponents; 1e-400 underflows to 0 and "-0" keeps its sign,
  // but infinity, NaN, overflow to 1e400 and hex are "not a number".
  const std::vector<SetCase> cases = {
      {"discogs-token", "  abc \u3000", "abc"},
      {"discogs-token", " \t", "invalid value for discogs-token: token is empty", false},
      {"discogs-token", "abc\r\nX-Evil: 1", "invalid value for discogs-token: token has control characters", false},
      {"discogs-token", "a\x7f" "b", "invalid value for discogs-token: token has control characters", false},
      {"output-template", " {album}/{track} ", "{album}/{track}"},
      {"output-template", "a/../b",
       "invalid value for output-template: template must be a relative path inside the output folder", false},
      {"output-template", "{album", "invalid value for output-template: unclosed '{' in template", false},
      {"output-template", "", "invalid value for output-template: template is empty", false},
      {"format", "FLAC", "flac"},
      {"format", " Wav ", "wav"},
      {"format", "MP3", "invalid value for format: expected flac or wav, got 'MP3'", false},
      {"normalize", "  yes ", "on"},
      {"true-peak", "FALSE", "off"},
      {"to-24-bit", "1", "invalid value for to-24-bit: expected on or off, got '1'", false},
      {"cache-ttl-hours", "0", "0"},
      {"cache-ttl-hours", "+6", "6"},
      {"cache-ttl-hours", "48",
       "invalid value for cache-ttl-hours: at most 6 hours: the Discogs API terms limit how old "
       "shown data can be", false},
      {"cache-ttl-hours", "-1", "invalid value for cache-ttl-hours: expected a whole number of hours", false},
      {"cache-ttl-hours", "2.5", "invalid value for cache-ttl-hours: expected a whole number of hours", false},
      {"cache-ttl-hours", "99999999999999999999",
       "invalid value for cache-ttl-hours: expected a whole number of hours", false},
      {"snap-window-secs", "1e2", "100"},
      {"snap-window-secs", "5.", "5"},
      {"snap-window-secs", "+120", "120"},
      {"min-confidence", ".5", "0.5"},
      {"min-confidence", "1e-400", "0"},
      {"min-confidence", "-0", "-0"},
      {"cut-lead-secs", "0.25", "0.25"},
      {"snap-window-secs", "abc", "invalid value for snap-window-secs: 'abc' is not a number", false},
      {"snap-window-secs", "inf", "invalid value for snap-window-secs: 'inf' is not a number", false},
      {"snap-window-secs", "-Infinity", "invalid value for snap-window-secs: '-Infinity' is not a number", false},
      {"snap-window-secs", "NaN", "invalid value for snap-window-secs: 'NaN' is not a number", false},
      {"snap-window-secs", "1e400", "invalid value for snap-window-secs: '1e400' is not a number", false},
      {"snap-window-secs", "1e", "invalid value for snap-window-secs: '1e' is not a number", false},
      {"snap-window-secs", ".", "invalid value for snap-window-secs: '.' is not a number", false},
      {"snap-window-secs", "0x10", "invalid value for snap-window-secs: '0x10' is not a number", false},
      {"snap-window-secs", "130.0",
       "invalid value for snap-window-secs: snap window must be 1–120 seconds, got 130", false},
      {"min-confidence", "1.25",
       "invalid value for min-confidence: min confidence must be between 0 and 1, got 1.25", false},
      {"cut-lead-secs", "1000",
       "invalid value for cut-lead-secs: cut lead must be 0–5 seconds, got 1000", false},
      {"input-device", " hw:0 ", "hw:0"},
      {"input-device", "\u00a0", "invalid value for input-device: device name is empty", false},
      {"record-rate", "+48000", "48000"},
      {"record-rate", "22050",
       "invalid value for record-rate: 22050 Hz isn't offered; use one of " + rates, false},
      {"record-rate", "44.1k",
       "invalid value for record-rate: expected a rate in Hz, one of " + rates, false},
      {"record-rate", "4294967296",
       "invalid value for record-rate: expected a rate in Hz, one of " + rates, false},
      {"record-bits", "16", "16"},
      {"record-bits", "32", "invalid value for record-bits: 32-bit isn't offered; use 16 or 24", false},
      {"record-bits", "70000", "invalid value for record-bits: expected 16 or 24", false},
      {"record-bits", "", "invalid value for record-bits: expected 16 or 24", false},
  };
  for (const auto& c : cases) {
    Config config;
    // A stored value gives the refusal cases something to keep, so `before` checks that other
    // fields survive too.
    config.record_rate = 44100;
    auto before = config;
    auto r = config.set(c.key, c.value);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.key << "=" << c.value << ": " << r.error().message();
      EXPECT_EQ(value_of(config, c.key), std::optional<std::string>(c.result)) << c.key << "=" << c.value;
    } else {
      ASSERT_FALSE(r.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(r.error().kind, ConfigError::Kind::Invalid);
      EXPECT_EQ(r.error().message(), c.result);
      EXPECT_EQ(config, before);
    }
  }
}

// Runs the test body inside `dir` and returns to the previous working folder afterwards.
class InFolder {
 public:
  // old_ is captured in the initializer list, before the change, so it is the folder to return to.
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

TEST(ConfigKeys, FoldersAreMadeAbsoluteAndMustExist) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.file("music/out"));
  tmp.write("file", "x");
  InFolder in(tmp.path());

  Config c;
  // set trims first, then existing_dir makes the path absolute against the working folder and
  // normalises it lexically: the double slash, "." and the trailing slash go.
  ASSERT_TRUE(c.set("output-dir", " music//./out/ "));
  EXPECT_EQ(c.output_dir, tmp.path() + "/music/out");
  ASSERT_TRUE(c.set("record-dir", "music/out/.."));
  // ".." is kept as written, not resolved against the file system.
  EXPECT_EQ(c.record_dir_path, tmp.path() + "/music/out/..");

  EXPECT_EQ(existing_dir(""), core::fail(std::string("cannot make an empty path absolute")));
  // Two spaces trim to an empty text, which existing_dir refuses.
  EXPECT_EQ(c.set("output-dir", "  ").error().message(),
            "invalid value for output-dir: cannot make an empty path absolute");
  EXPECT_EQ(c.set("output-dir", "missing").error().message(),
            "invalid value for output-dir: " + tmp.path() + "/missing is not an existing folder");
  EXPECT_EQ(existing_dir("file"), core::fail(tmp.path() + "/file is not an existing folder"));
  EXPECT_EQ(existing_dir("/"), std::string("/"));
  // A NUL byte would end the path early at the system call ("music" exists).
  EXPECT_EQ(existing_dir(std::string("music\0/out", 10)),
            core::fail(tmp.path() + std::string("/music\0/out", 11) + " is not an existing folder"));
}

// Empty strings count as unset when choosing a folder: an empty record-dir falls through to
// output-dir, and an empty output-dir to the fallback.
TEST(ConfigValues, RecordDirAndInputDevice) {
  Config c;
  EXPECT_EQ(c.record_dir(std::nullopt), std::nullopt);
  EXPECT_EQ(c.record_dir(std::string("/home/u/Music")), "/home/u/Music");
  c.output_dir = "/out";
  c.record_dir_path = "";
  EXPECT_EQ(c.record_dir(std::string("/home/u/Music")), "/out");
  c.record_dir_path = "/rec";
  EXPECT_EQ(c.record_dir(std::nullopt), "/rec");
  c.output_dir = "";
  c.record_dir_path.reset();
  EXPECT_EQ(c.record_dir(std::nullopt), std::nullopt);

  c.input_device_name = " \t";
  EXPECT_EQ(c.input_device(), std::nullopt);
  c.input_device_name = " hw:1 ";
  // The name comes back untrimmed; white space only decides whether it counts.
  EXPECT_EQ(c.input_device(), " hw:1 ");
}

TEST(ConfigValues, SmallHelpers) {
  EXPECT_EQ(switch_name(true), "on");
  EXPECT_EQ(switch_name(false), "off");
  EXPECT_EQ(parse_switch("TRUE"), true);
  EXPECT_EQ(parse_switch("No"), false);
  // parse_switch does not trim, so a leading space fails; set trims before calling it.
  EXPECT_EQ(parse_switch(" on"), core::fail(std::string("expected on or off, got ' on'")));
  EXPECT_EQ(rates_list(), kRates);
  EXPECT_EQ(validate_record_rate(192000), 192000u);
  EXPECT_EQ(validate_record_bits(24), 24u);
  EXPECT_TRUE(has_control_characters(std::string("a\0b", 3)));
  EXPECT_TRUE(has_control_characters("\x1f"));
  // C2 85 is U+0085, outside C0 and DEL, so it is not counted, nor are é and '~'.
  EXPECT_FALSE(has_control_characters("\xc2\x85 \u00e9~"));
}

}  // namespace
}  // namespace core::config
