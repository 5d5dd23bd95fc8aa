/*
 * Checks the sample-peak reader and its cache against peaks folded by hand from known 16-bit
 * samples. peak_column fixes each column's frames, expected_peak folds exactly those frames, and
 * every read must match it exactly. The cache tests swap the file reader for a counting one
 * (CountingCache), so each test can assert how many reads a run of get calls costs, where the
 * region lands, and that a failed refill leaves the old region usable.
 */
#include "core/audio/peaks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testing/audio_bytes.h"
#include "testing/temp_dir.h"

namespace core::audio::peaks {
namespace {

using testing_support::TempDir;

// A 16-bit PCM WAV file of `samples`; `declared_frames` makes the data chunk promise more.
std::string wav16(std::uint32_t rate, std::uint16_t channels,
                  const std::vector<std::int16_t>& samples,
                  std::optional<std::uint32_t> declared_frames = std::nullopt) {
  // The declared branch writes a data chunk size of declared_frames·channels·2 bytes while only
  // the given samples follow, which makes a truncated recording.
  std::vector<std::int32_t> wide(samples.begin(), samples.end());
  if (!declared_frames) return testing_support::wav_pcm(wide, channels, rate, 16);
  testing_support::WavFormat format;
  format.channels = channels;
  format.sample_rate = rate;
  return testing_support::riff_wave(
      testing_support::chunk_le("fmt ", testing_support::fmt_payload(format)) +
      testing_support::chunk_le_declared("data", *declared_frames * channels * 2,
                                         testing_support::pcm_le(wide, 2)));
}

// Deterministic 16-bit noise.
std::vector<std::int16_t> noise16(std::size_t n, std::uint32_t seed) {
  std::vector<std::int16_t> out(n);
  std::uint32_t x = seed;
  for (auto& s : out) {
    // A linear congruential step; the high 16 bits become the sample because the low bits of such
    // a generator repeat with short periods.
    x = x * 1664525u + 1013904223u;
    s = static_cast<std::int16_t>(x >> 16);
  }
  return out;
}

// The sample peak of frames [a, c) of [from, to) straight from the definition.
Peak expected_peak(const std::vector<std::int16_t>& samples, std::uint16_t channels,
                   std::uint64_t from, std::uint64_t to, std::uint64_t a, std::uint64_t c) {
  const std::uint64_t frames = samples.size() / channels;
  // k counts the frames of [from, to) that exist in the file. A reversed range, or one starting at
  // or past the end, gives 0, so every column is (0, 0); for example 70000..70050 over 70000
  // frames gives k = 0.
  const std::uint64_t k = from < std::min(to, frames) ? std::min(to, frames) - from : 0;
  const std::uint64_t lo = std::min(a - from, k), hi = std::min(c - from, k);
  if (lo >= hi) return {};
  // Starting outside full scale lets the first sample replace both bounds; dividing by 32768 maps
  // -32768 to exactly -1.0.
  float mn = 2, mx = -2;
  for (std::uint64_t f = from + lo; f < from + hi; ++f) {
    for (std::uint16_t ch = 0; ch < channels; ++ch) {
      float v = static_cast<float>(samples[f * channels + ch]) / 32768.0f;
      mn = std::fmin(mn, v);
      mx = std::fmax(mx, v);
    }
  }
  return {mn, mx};
}

TEST(PeaksColumns, EveryColumnCoversAFrame) {
  using R = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  auto ranges = [](std::uint64_t from, std::uint64_t to, std::size_t n) {
    R out;
    for (std::size_t i = 0; i < n; ++i) {
      FrameRange r = peak_column(from, to, i, n);
      out.emplace_back(r.start, r.end);
    }
    return out;
  };
  // Span 10 over 4 columns: column 1 runs from ⌊10·1/4⌋ = 2 to ⌈10·2/4⌉ = 5, so neighbouring
  // columns share frame 2.
  EXPECT_EQ(ranges(0, 10, 4), (R{{0, 3}, {2, 5}, {5, 8}, {7, 10}}));
  // Span 2 over 4 columns: columns 0 and 1 both get [5, 6), so narrow views repeat frames rather
  // than leave a column empty.
  EXPECT_EQ(ranges(5, 7, 4), (R{{5, 6}, {5, 6}, {6, 7}, {6, 7}}));
  EXPECT_EQ(ranges(7, 5, 2), (R{{7, 8}, {7, 8}}));
}

TEST(PeaksRead, ColumnsHoldTheExtremesOfTheirFrames) {
  TempDir dir;
  const std::uint16_t channels = 2;
  const std::uint64_t frames = 70000;  // more than one read block
  std::vector<std::int16_t> samples = noise16(frames * channels, 7);
  std::string path = dir.write("noise.wav", wav16(44100, channels, samples));
  // The cases straddle frame 65536, run past the end of the file, ask for more columns than
  // frames, reverse the range, lie wholly past the end, and put 40000 overlapping columns over
  // 70000 frames.
  struct Case {
    std::uint64_t from, to;
    std::size_t n;
  } cases[] = {
      {0, frames, 7},        {0, frames, 1},        {65530, 65540, 3}, {65000, 66000, 1000},
      {69990, 70010, 4},     {100, 102, 5},         {10, 5, 3},        {frames, frames + 50, 2},
      {123, 65536 + 999, 13}, {0, frames, 40000},
  };
  for (const Case& c : cases) {
    auto got = peaks(path, c.from, c.to, c.n);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      FrameRange r = peak_column(c.from, c.to, i, c.n);
      ASSERT_EQ((*got)[i], expected_peak(samples, channels, c.from, c.to, r.start, r.end))
          << c.from << ".." << c.to << " / " << c.n << " column " << i;
    }
  }
  // Zero columns is a valid request and yields an empty result, not an error.
  auto none = peaks(path, 0, frames, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(PeaksRead, SamplesThatAreNotNumbersArePassedOver) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string path = dir.write("f.wav", testing_support::wav_float(std::vector<float>{nan, 0.5f, nan, nan, -0.25f}, 1, 48000));
  auto got = peaks(path, 0, 5, 5);
  ASSERT_TRUE(got) << got.error().message();
  // With one column per frame, a column holding only NaN folds to nothing and reports (0, 0).
  EXPECT_EQ(*got, (std::vector<Peak>{{0, 0}, {0.5f, 0.5f}, {0, 0}, {0, 0}, {-0.25f, -0.25f}}));
  got = peaks(path, 0, 5, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Peak>{{-0.25f, 0.5f}}));
}

TEST(PeaksRead, ErrorsOfTheFileArePassedOn) {
  TempDir dir;
  std::string missing = dir.file("missing.wav");
  auto r = peaks(missing, 0, 10, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "could not read " + missing + ": No such file or directory (os error 2)");

  // The header promises 1000 frames; 100 are there.
  std::string cut = dir.write("cut.wav", wav16(44100, 1, noise16(100, 1), 1000));
  // Reading the promised frames reaches the missing bytes and fails; reading only the 100 frames
  // that exist succeeds.
  auto early = peaks(cut, 0, 1000, 10);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), cut + ": damaged audio file: the file ends early");
  EXPECT_TRUE(peaks(cut, 0, 100, 10));
}

// A PeakCache over a real file whose reads are counted (and can be made to fail).
struct CountingCache {
  std::string path;
  int reads = 0;
  bool fail_next = false;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;

  PeakCache make(const AudioInfo& info, std::uint64_t region) {
    // The lambda captures this, so the CountingCache must outlive the PeakCache and keep its
    // address; the fixture member does both.
    return PeakCache(info, region, [this](std::uint64_t from, std::uint64_t to, std::size_t n)
                         -> Result<std::vector<Peak>, AudioError> {
      ++reads;
      asked.emplace_back(from, to);
      if (fail_next) {
        fail_next = false;
        return fail(AudioError::corrupt(path, "the file ends early"));
      }
      return peaks(path, from, to, n);
    });
  }
};

class PeaksCache : public testing::Test {
 protected:
  void SetUp() override {
    samples_ = noise16(kFrames, 3);
    counting_.path = dir_.write("side.wav", wav16(44100, 1, samples_));
    info_.frames = kFrames;
    info_.sample_rate = 44100;
    info_.channels = 1;
    info_.bits = 16;
  }

  // The exact peak of frames [a, c).
  Peak exact(std::uint64_t a, std::uint64_t c) {
    return expected_peak(samples_, 1, 0, kFrames, a, c);
  }

  static constexpr std::uint64_t kFrames = 20000;
  TempDir dir_;
  std::vector<std::int16_t> samples_;
  CountingCache counting_;
  AudioInfo info_;
};

TEST_F(PeaksCache, BucketFollowsTheRate) {
  for (auto [rate, bucket] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{
           {44100, 22}, {48000, 24}, {96000, 48}, {192000, 96}, {1000, 1}}) {
    AudioInfo info = info_;
    info.sample_rate = rate;
    // Integer division then clamping to 1: 44100 gives 22, and 1000 gives 0, clamped to 1. A null
    // source works because constructing never reads.
    EXPECT_EQ(PeakCache(info, 1000, nullptr).bucket(), bucket) << rate;
  }
}

TEST_F(PeaksCache, AViewInsideTheRegionReadsNothing) {
  PeakCache cache = counting_.make(info_, 2200);
  auto first = cache.get(1100, 2200, 50);  // one bucket per column
  ASSERT_TRUE(first);
  EXPECT_EQ(counting_.reads, 1);
  // Centred on 1650: 550 rounded down to a bucket, 101 buckets.
  EXPECT_EQ(cache.region_start(), 550u);
  // The read covers 2200 / 22 = 100 buckets plus one, from 550 to 2772.
  EXPECT_EQ(counting_.asked.back(), (std::pair<std::uint64_t, std::uint64_t>{550, 550 + 22 * 101}));
  // 1100 is a bucket boundary and each column is 22 frames wide, so the cached columns equal the
  // exact peaks.
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_EQ((*first)[i], exact(1100 + 22 * i, 1122 + 22 * i)) << i;
  }

  auto again = cache.get(1100, 2200, 50);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // 550..2750 lies inside the cached 550..2772, so ten columns of 220 frames come from the cache
  // with no read.
  auto inside = cache.get(550, 2750, 10);
  ASSERT_TRUE(inside);
  EXPECT_EQ(counting_.reads, 1);
  EXPECT_EQ((*inside)[0], exact(550, 550 + 220));
}

TEST_F(PeaksCache, AOneFrameColumnCoversOneBucket) {
  PeakCache cache = counting_.make(info_, 2200);
  // A one-frame view widens to its whole bucket: frame 113 lies in [110, 132).
  auto got = cache.get(113, 114, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<Peak>{exact(110, 132)}));
}

TEST_F(PeaksCache, AViewWiderThanTheRegionIsReadDirectly) {
  PeakCache cache = counting_.make(info_, 2200);
  ASSERT_TRUE(cache.get(0, 1000, 4));
  EXPECT_EQ(counting_.reads, 1);
  for (int i = 0; i < 2; ++i) {
    // 2210 frames exceed the 2200-frame region, so each call reads directly and leaves the region
    // at 0.
    auto wide = cache.get(5000, 5000 + 2210, 3);
    ASSERT_TRUE(wide);
    EXPECT_EQ((*wide)[1], exact(peak_column(5000, 7210, 1, 3).start, peak_column(5000, 7210, 1, 3).end));
  }
  EXPECT_EQ(counting_.reads, 3);
  EXPECT_EQ(cache.region_start(), 0u);  // the cache stays where it was
  ASSERT_TRUE(cache.get(0, 1000, 4));
  EXPECT_EQ(counting_.reads, 3);
}

TEST_F(PeaksCache, LeavingTheRegionRecentresIt) {
  PeakCache cache = counting_.make(info_, 2200);
  ASSERT_TRUE(cache.get(0, 1000, 4));
  ASSERT_TRUE(cache.get(9000, 10000, 4));
  EXPECT_EQ(counting_.reads, 2);
  // The centre 9500 minus 1100 is 8400, and 8400 % 22 = 18, so the region starts at the bucket
  // boundary 8382.
  EXPECT_EQ(cache.region_start(), 9500u - 1100u - (8400u % 22u));
  ASSERT_TRUE(cache.get(9000, 10000, 8));
  EXPECT_EQ(counting_.reads, 2);
}

TEST_F(PeaksCache, NothingPastTheEndOfTheFile) {
  PeakCache cache = counting_.make(info_, 2200);
  // The last bucket holding audio is [19998, 20020): frames 19998 and 19999.
  auto got = cache.get(kFrames - 2, kFrames + 100, 4);
  ASSERT_TRUE(got) << got.error().message();
  // Column 0 covers 19998..20024, but only frames 19998 and 19999 exist.
  EXPECT_EQ((*got)[0], exact(19998, 20000));
  EXPECT_EQ((*got)[1], (Peak{}));
  EXPECT_EQ((*got)[3], (Peak{}));
}

TEST_F(PeaksCache, AFailedRefillKeepsTheOldRegion) {
  PeakCache cache = counting_.make(info_, 2200);
  auto before = cache.get(1100, 2200, 5);
  ASSERT_TRUE(before);
  counting_.fail_next = true;
  // 15000..16000 lies outside 550..2772, so a refill is tried and fails.
  auto failed = cache.get(15000, 16000, 5);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), counting_.path + ": damaged audio file: the file ends early");
  EXPECT_EQ(cache.region_start(), 550u);
  auto after = cache.get(1100, 2200, 5);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *before);
  // Two reads in all: the first fill and the failed refill. The repeated view came from the old
  // cache.
  EXPECT_EQ(counting_.reads, 2);
}

TEST_F(PeaksCache, WithRegionReadsItsFile) {
  auto cache = PeakCache::with_region(counting_.path, 4400);
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->bucket(), 22u);
  EXPECT_TRUE(cache->cached().empty());
  auto got = cache->get(2200, 4400, 100);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[7], exact(2200 + 22 * 7, 2222 + 22 * 7));
  // 4400 / 22 = 200 buckets plus one.
  EXPECT_EQ(cache->cached().size(), 201u);
  EXPECT_TRUE(cache->get(0, 10, 0)->empty());

  std::string missing = dir_.file("gone.wav");
  auto none = PeakCache::with_region(missing, 4400);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "could not read " + missing + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace core::audio::peaks
