/*
 * Checks parse_release_ref against accepted texts with their IDs, refused texts with the kind and
 * the text carried, and the wording of both refusal messages.
 */
#include "core/release/release_ref.h"

#include <gtest/gtest.h>

namespace core::release_ref {
namespace {

using Kind = ReleaseRefError::Kind;

TEST(ReleaseRef, ReadsIdsAndReleaseAddresses) {
  struct Case {
    const char* text;
    std::uint64_t id;
  };
  // "+123", the full UINT64_MAX and the no-break space around " 123" are all accepted by the base
  // parsing and trimming. Brackets are stripped from each end independently and in any number.
  const Case cases[] = {
      {"123", 123},
      {"r123", 123},
      {"R123", 123},
      {"+123", 123},
      {"[r123]", 123},
      {"[[r123]]", 123},
      {"r123]", 123},
      {" \u00a0123\t", 123},
      {"18446744073709551615", UINT64_MAX},
      {"https://www.discogs.com/release/123-Some-Title", 123},
      {"https://www.discogs.com/Release/123", 123},
      {"https://www.discogs.com/releases/123", 123},
      {"https://www.discogs.com/release/123?ev=rb", 123},
      {"https://www.discogs.com/fr/release/x/release/9", 9},
      {"release/77", 77},
  };
  for (const auto& c : cases) {
    auto id = parse_release_ref(c.text);
    ASSERT_TRUE(id) << c.text << ": " << id.error().message();
    EXPECT_EQ(*id, c.id) << c.text;
  }
}

TEST(ReleaseRef, RefusesMastersAndTextsWithoutAnId) {
  struct Case {
    const char* text;
    Kind kind;
    const char* carried;
  };
  // The carried text keeps brackets but loses outer spaces. "r 123" fails because the space after
  // r is not trimmed. "m0" gives NoReleaseId, not Master, since 0 names no release. An ID one past
  // UINT64_MAX names nothing.
  const Case cases[] = {
      {"m456", Kind::Master, "m456"},
      {" M456 ", Kind::Master, "M456"},
      {"[m456]", Kind::Master, "[m456]"},
      {"https://www.discogs.com/master/456", Kind::Master, "https://www.discogs.com/master/456"},
      {"https://www.discogs.com/masters/456-X", Kind::Master, "https://www.discogs.com/masters/456-X"},
      {"https://x/master/1/release/2", Kind::Master, "https://x/master/1/release/2"},
      {"https://x/release/x/master/3", Kind::Master, "https://x/release/x/master/3"},
      {"r0", Kind::NoReleaseId, "r0"},
      {"0", Kind::NoReleaseId, "0"},
      {"m0", Kind::NoReleaseId, "m0"},
      {"r 123", Kind::NoReleaseId, "r 123"},
      {"", Kind::NoReleaseId, ""},
      {"-5", Kind::NoReleaseId, "-5"},
      {"18446744073709551616", Kind::NoReleaseId, "18446744073709551616"},
      {"https://x/release/", Kind::NoReleaseId, "https://x/release/"},
      {"https://x/release/0", Kind::NoReleaseId, "https://x/release/0"},
      {"https://x/release?id=5", Kind::NoReleaseId, "https://x/release?id=5"},
      {"https://x/release/99999999999999999999", Kind::NoReleaseId, "https://x/release/99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto id = parse_release_ref(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error(), (ReleaseRefError{c.kind, c.carried})) << c.text;
  }
}

TEST(ReleaseRef, RefusalTexts) {
  // The Master message inserts endpoints::public_domain, so this expectation pins that value to
  // discogs.com.
  EXPECT_EQ(parse_release_ref(" m456 ").error().message(),
            "'m456' is a Discogs master, not a specific pressing. Open it on discogs.com and pick the "
            "release you own");
  EXPECT_EQ(parse_release_ref("abc").error().message(), "could not find a Discogs release ID in 'abc'");
}

}  // namespace
}  // namespace core::release_ref
