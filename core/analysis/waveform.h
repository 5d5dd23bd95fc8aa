// Waveform columns for the review and record screens: one bar (low, high) per column, from the
// loudness envelope or from sample peaks, and a flag byte per column that colours it. Every
// function takes only what it needs (envelope or gaps, sample rate, frame range), so a loaded
// recording and an album report can both call it. Nothing here fails; 0 columns give empty lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"
#include "core/audio/peaks.h"

namespace core::waveform {

// The bar of one column: -1 <= low <= 0 <= high <= 1, below and above the centre line.
struct Column {
  float low = 0;
  float high = 0;

  friend bool operator==(const Column&, const Column&) = default;
};

// Flag bits of a column.
inline constexpr std::uint8_t kInGap = 1;         // the column's middle lies inside a gap
inline constexpr std::uint8_t kOutsideMusic = 2;  // before the music of the side or after it
inline constexpr std::uint8_t kNotRecorded = 4;   // at or past the frame limit (live view)

// Frames of loudness/flag column i of n over [from, to): [from + ⌊span·i/n⌋,
// from + ⌊span·(i+1)/n⌋). A reversed range counts as empty (span 0).
audio::peaks::FrameRange column_range(std::uint64_t from, std::uint64_t to, std::size_t i,
                                      std::size_t n);

// Symmetric columns: the loudest window under each column on a 60 dB scale ending at the
// recording's loudest window (but at least -59 dB). Columns with no window under them are (0, 0).
std::vector<Column> envelope_loudness(const audio::Envelope& envelope, std::uint32_t sample_rate,
                                      std::uint64_t from, std::uint64_t to, std::size_t n);

// The review waveform. Without `peaks` (nullptr): `envelope_loudness`. With them: one column per
// peak, on the same 60 dB scale with the recording's peak sample at full height (from, to and n
// play no part); an envelope peak at or below -60 dB makes every column (0, 0).
std::vector<Column> shape(const audio::Envelope& envelope, std::uint32_t sample_rate,
                          std::uint64_t from, std::uint64_t to, std::size_t n,
                          const std::vector<audio::peaks::Peak>* peaks);

// Review flags: kInGap when the column's middle (seconds) lies in some gap [start, end);
// kOutsideMusic when the column ends at or before `music_start` or starts at or after
// `music_end` (the side's music span in frames).
std::vector<std::uint8_t> column_flags(const std::vector<audio::gaps::Gap>& gaps,
                                       std::uint32_t sample_rate, std::uint64_t music_start,
                                       std::uint64_t music_end, std::uint64_t from,
                                       std::uint64_t to, std::size_t n);

// Record-screen flags: kInGap as above; kOutsideMusic unless the music has started before the
// column's end and has not ended at or before its start (every column has it before the music
// starts); kNotRecorded when the column starts at or after `limit`.
std::vector<std::uint8_t> live_flags(const std::vector<audio::gaps::Gap>& gaps,
                                     std::uint32_t sample_rate, std::uint64_t limit,
                                     std::optional<std::uint64_t> music_start,
                                     std::optional<std::uint64_t> music_end, std::uint64_t from,
                                     std::uint64_t to, std::size_t n);

// The sample peaks of a whole recording, one per bucket of a PeakCache over the same file
// (max(rate / 2000, 1) frames, buckets starting at multiples of it), built once so that every
// view at close zoom is drawn from memory: 8 bytes per bucket, about 1/36 of a 96 kHz 24-bit
// stereo file. A view answers exactly what a PeakCache whose region holds the view answers.
class BucketPeaks {
 public:
  // Reads the whole recording at `path` once, block by block, into one peak per bucket: the
  // smallest and largest sample over all channels of the bucket's frames that exist (in full
  // scale 1.0 as `read_f32` scales integers; values that are not numbers passed over, none left
  // giving (0, 0)), exactly what the cache's reads give. `keep_going` is asked before each block
  // and false gives up (nullopt). Fails with the AudioError of opening or reading the file ("the
  // file ends early" for a truncated recording).
  static Result<std::optional<BucketPeaks>, audio::AudioError> read(const std::string& path,
                                                                    const std::function<bool()>& keep_going);

  // The peak columns of [from, to) (from < to), as PeakCache::get answers a view that lies inside
  // its region: column [a, c) folds buckets [⌊a / bucket⌋, max(⌈max(a + 1, c) / bucket⌉,
  // ⌊a / bucket⌋ + 1)) that hold audio; no such bucket gives (0, 0).
  std::vector<audio::peaks::Peak> columns(std::uint64_t from, std::uint64_t to,
                                          std::size_t n) const;

  std::uint64_t bucket() const { return bucket_; }
  const std::vector<audio::peaks::Peak>& buckets() const { return buckets_; }

 private:
  std::uint64_t bucket_ = 1;
  std::vector<audio::peaks::Peak> buckets_;  // every bucket holding at least one frame
};

}  // namespace core::waveform
