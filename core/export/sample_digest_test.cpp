#include "core/export/sample_digest.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

namespace core::export_ {
namespace {

std::vector<std::int32_t> ramp_noise(std::size_t n) {
  std::vector<std::int32_t> out(n);
  std::uint32_t x = 7;
  for (auto& s : out) {
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int32_t>(x) >> 8;
  }
  return out;
}

SampleDigest digest_in_pieces(const std::vector<std::int32_t>& s, std::size_t piece) {
  SampleDigest d;
  for (std::size_t at = 0; at < s.size(); at += piece) {
    const std::size_t k = std::min(piece, s.size() - at);
    d.add(std::span(s.data() + at, k));
  }
  return d;
}

TEST(SampleDigest, TheSameStreamGivesTheSameDigestHoweverItIsSplit) {
  const auto s = ramp_noise(10007);
  SampleDigest whole;
  whole.add(s);
  EXPECT_EQ(whole.count(), s.size());
  for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 4096u * 2u, 8191u}) {
    EXPECT_EQ(digest_in_pieces(s, piece), whole) << piece;
  }
}

// Every kind of difference a damaged or mis-encoded file shows: one sample changed by one step
// (at every position of a short stream, so every lane and every place in a round), two samples
// swapped, a sample missing or added (a zero too), and nothing at all against silence.
TEST(SampleDigest, AnyDifferenceInValueOrPlaceOrCountShows) {
  const auto s = ramp_noise(37);
  SampleDigest want;
  want.add(s);
  for (std::size_t i = 0; i < s.size(); ++i) {
    for (std::int32_t delta : {1, -1, 1 << 23}) {
      auto t = s;
      t[i] += delta;
      SampleDigest got;
      got.add(t);
      EXPECT_FALSE(got == want) << i << " " << delta;
    }
  }
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    auto t = s;
    std::swap(t[i], t[i + 1]);
    SampleDigest got;
    got.add(t);
    EXPECT_FALSE(got == want) << "swap " << i;
  }
  auto shorter = s;
  shorter.pop_back();
  auto longer = s;
  longer.push_back(0);
  for (const auto& t : {shorter, longer}) {
    SampleDigest got;
    got.add(t);
    EXPECT_FALSE(got == want) << t.size();
  }
  // Runs of zeros of different lengths, and a zero against a minus one in any lane.
  SampleDigest zeros8, zeros12, empty;
  zeros8.add(std::vector<std::int32_t>(8, 0));
  zeros12.add(std::vector<std::int32_t>(12, 0));
  EXPECT_FALSE(zeros8 == zeros12);
  EXPECT_FALSE(zeros8 == empty);
  for (std::size_t i = 0; i < 8; ++i) {
    std::vector<std::int32_t> t(8, 0);
    t[i] = -1;
    SampleDigest got;
    got.add(t);
    EXPECT_FALSE(got == zeros8) << i;
  }
}

// Float samples count by their bits: a signed zero or another NaN payload differs, the same bits
// do not, and the digest is the one of those bits taken as integers.
TEST(SampleDigest, FloatsByTheirBits) {
  const float nan_a = std::bit_cast<float>(0x7FC00001u);
  const float nan_b = std::bit_cast<float>(0x7FC00002u);
  const std::vector<float> s = {0.5f, -0.0f, nan_a, 1e-40f, -1.0f};
  SampleDigest want;
  want.add(s);
  SampleDigest same;
  same.add(std::vector<float>(s));
  EXPECT_TRUE(same == want);
  std::vector<std::int32_t> bits;
  for (float f : s) bits.push_back(std::bit_cast<std::int32_t>(f));
  SampleDigest as_ints;
  as_ints.add(bits);
  EXPECT_TRUE(as_ints == want);
  for (const auto& [i, v] : {std::pair<std::size_t, float>{1, 0.0f}, {2, nan_b}, {3, 0.0f}}) {
    auto t = s;
    t[i] = v;
    SampleDigest got;
    got.add(t);
    EXPECT_FALSE(got == want) << i;
  }
}

}  // namespace
}  // namespace core::export_
