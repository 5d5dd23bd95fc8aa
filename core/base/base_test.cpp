#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "core/base/file.h"
#include "core/base/hash.h"
#include "core/base/number.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "testing/temp_dir.h"

namespace core::base {
namespace {

TEST(Text, LossyUtf8GivesOneReplacementPerMaximalInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                          // cut-off 3-byte sequence: one U+FFFD
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong lead is invalid on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      // Overlong forms of '/': every byte stands alone, since no valid sequence starts that way.
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", std::string(4 * 3 / 3 * 3, ' ')},  // above U+10FFFF, replaced below
  };
  cases[9].out = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xE0\x80\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xF0\x80\x80\xAF"));
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xB5"));
  std::string s;
  encode_utf8(0x1F3B5, s);
  EXPECT_EQ(s, "\xF0\x9F\x8E\xB5");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n a b \r"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");      // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim("x\xFF "), "x\xFF");                 // invalid bytes are never trimmed
  EXPECT_TRUE(is_blank(" \xE2\x80\xA8 "));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Text, FoldsAsciiCaseOnly) {
  EXPECT_EQ(ascii_lower("FLAC \xC3\x89"), "flac \xC3\x89");
  EXPECT_EQ(ascii_upper("con"), "CON");
  EXPECT_TRUE(ascii_iequals("Lpt9", "LPT9"));
  EXPECT_FALSE(ascii_iequals("\xC3\xA9", "\xC3\x89"));
}

TEST(Text, UnicodeLowerCaseIsFullAndLocaleFree) {
  EXPECT_EQ(unicode_lower("Intro \xC3\x89T\xC3\x89"), "intro \xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(unicode_lower("I"), "i");                                   // not the Turkish dotless i
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                     // İ lengthens
  EXPECT_EQ(unicode_lower("\xF0\x90\x90\x80"), "\xF0\x90\x90\xA8");  // Deseret, outside the BMP
  EXPECT_EQ(unicode_lower("A\xFF"), "a\xEF\xBF\xBD");
}

TEST(Number, ShortestTexts) {
  struct Case {
    double v;
    const char* plain;
    const char* fraction;
  } cases[] = {
      {130.0, "130", "130.0"},  {0.5, "0.5", "0.5"},     {1.25, "1.25", "1.25"},
      {1000, "1000", "1000.0"}, {0.35, "0.35", "0.35"},  {-2.0, "-2", "-2.0"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0"},
      {1e-7, "0.0000001", "0.0000001"},                   {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.v), c.plain);
    EXPECT_EQ(format_double_fraction(c.v), c.fraction);
    EXPECT_EQ(std::stod(format_double(c.v)), c.v);
  }
}

TEST(Number, RoundingAndSaturation) {
  EXPECT_EQ(round_half_away(2.5), 3.0);
  EXPECT_EQ(round_half_away(-2.5), -3.0);
  EXPECT_EQ(round_half_away(0.49999999999999994), 0.0);
  EXPECT_EQ(sat_u64(std::nan("")), 0u);
  EXPECT_EQ(sat_u64(-5.0), 0u);
  EXPECT_EQ(sat_u64(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(sat_i32(-1e30), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(sat_i64(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(sat_u32(4294967295.9), 4294967295u);
  EXPECT_EQ(sat_usize(3.99), 3u);
}

TEST(Number, TotalOrderAndUpperMedian) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(total_less(-0.0f, 0.0f));
  EXPECT_TRUE(total_less(std::numeric_limits<float>::infinity(), nan));
  EXPECT_TRUE(total_less(-nan, -std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(total_less(-1.0, 2.0));
  EXPECT_EQ(upper_median({}), std::nullopt);
  EXPECT_EQ(upper_median({3, 1, 2}), 2.0f);
  EXPECT_EQ(upper_median({4, 1, 3, 2}), 3.0f);  // the upper middle of an even count
  EXPECT_TRUE(std::isnan(*upper_median({nan, nan, 1})));
}

TEST(Path, ComponentsIgnoreTrailingSlashAndDots) {
  EXPECT_EQ(file_name("a/b/"), "b");
  EXPECT_EQ(file_name("a/b/."), "b");
  EXPECT_EQ(file_name("a/.."), std::nullopt);
  EXPECT_EQ(file_name("/"), std::nullopt);
  EXPECT_EQ(file_stem("dir/side.a.wav"), "side.a");
  EXPECT_EQ(file_stem(".bashrc"), ".bashrc");
  EXPECT_EQ(extension("x.WAV"), "WAV");
  EXPECT_EQ(extension(".bashrc"), std::nullopt);
  EXPECT_EQ(parent("a/b/"), "a");
  EXPECT_EQ(parent("a"), "");
  EXPECT_EQ(parent("/a"), "/");
  EXPECT_EQ(parent("/"), std::nullopt);
  EXPECT_EQ(with_extension("/c/config.toml", "toml.tmp"), "/c/config.toml.tmp");
  EXPECT_EQ(join("/a/", "b"), "/a/b");
  EXPECT_EQ(join("/a", "/b"), "/b");
  EXPECT_EQ(lexical_absolute("x/./y//z/../w", "/home/u"), "/home/u/x/y/z/../w");
  EXPECT_EQ(lexical_absolute("/a/./b", "/ignored"), "/a/b");
  EXPECT_EQ(lexical_absolute(".", "/home/u"), "/home/u");
}

TEST(Hash, Fnv1a64KnownValues) {
  EXPECT_EQ(hex16(fnv1a64("")), "cbf29ce484222325");
  EXPECT_EQ(hex16(fnv1a64("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64("bc", fnv1a64("a")), fnv1a64("abc"));
}

TEST(File, ReplaceIsAtomicAndPrivate) {
  testing_support::TempDir dir;
  auto target = dir.file("f.json");
  auto old_mask = ::umask(022);
  ASSERT_TRUE(replace_file(target, "one", {.fsync = true}));
  ::umask(old_mask);
  EXPECT_EQ(testing_support::read_all(target), "one");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A temporary name that already exists is refused and the target stays whole.
  dir.write("taken.tmp", "x");
  auto r = replace_file(target, "two", {}, dir.file("taken.tmp"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(testing_support::read_all(target), "one");

  // A failed rename (the target is a non-empty folder) leaves no temporary file behind.
  ASSERT_TRUE(create_dirs(dir.file("sub/inner")));
  ASSERT_FALSE(replace_file(dir.file("sub"), "three", {}, dir.file("t.tmp")));
  EXPECT_NE(::access(dir.file("t.tmp").c_str(), F_OK), 0);
}

TEST(File, OsErrorTextAndReads) {
  EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)");
  testing_support::TempDir dir;
  auto r = read_file(dir.file("missing"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os.code, ENOENT);
  EXPECT_EQ(*read_file(dir.write("x", std::string("a\0b", 3))), std::string("a\0b", 3));
}

TEST(File, ReadFileTakesOnlyRegularFilesUpToItsCap) {
  testing_support::TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
  // A FIFO without a writer, a link to an endless device and a folder: refused at once.
  for (const std::string& path : {fifo, dir.file("zero"), dir.path()}) {
    SCOPED_TRACE(path);
    auto r = read_file(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().not_regular);
    EXPECT_EQ(r.error().message(),
              path == dir.path() ? "Is a directory (os error 21)" : "not a regular file");
  }
  // The cap counts the bytes read: exactly the cap is read, one more is refused.
  const std::string file = dir.write("eight", "12345678");
  EXPECT_EQ(*read_file(file, 8), "12345678");
  auto over = read_file(file, 7);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().too_large);
  EXPECT_EQ(over.error().message(), "larger than 7 bytes");
  std::string big(200000, 'x');
  EXPECT_EQ(*read_file(dir.write("big", big), big.size()), big);
  EXPECT_FALSE(read_file(dir.file("big"), big.size() - 1));
}

// A file whose size is already over the cap is refused by its size: a 2 GiB file in the place of
// a small one costs neither memory nor the time to read up to the cap.
TEST(File, ReadFileRefusesAFileAlreadyOverItsCapWithoutReading) {
  testing_support::TempDir dir;
  const std::string huge = dir.sparse("huge", std::uint64_t{2} << 30);
  const std::uint64_t before = testing_support::bytes_read_by_this_thread();
  auto r = read_file(huge, 1 << 20);
  const std::uint64_t read = testing_support::bytes_read_by_this_thread() - before;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().too_large);
  EXPECT_EQ(r.error().message(), "larger than 1048576 bytes");
  EXPECT_LT(read, 4096u) << "bytes read before refusing";
}

}  // namespace
}  // namespace core::base
