// A running digest of a stream of 32-bit samples: the samples handed to a track's writer are
// digested as they go, and verification digests what the written file decodes to and compares
// the two (and the counts), instead of producing the samples a second time from the source.
// Every sample goes through a 64-bit multiply-rotate-multiply round into one of four lanes
// (by its position), so the digest depends on each value and its place in the stream but not
// on how the stream is split into calls. Each round is one-to-one in the sample and in the lane,
// so two streams of the same length that differ in a single sample always differ here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace core::export_ {

class SampleDigest {
 public:
  void add(std::span<const std::int32_t> samples) {
    add_values(samples.data(), samples.size(), [](std::int32_t v) { return v; });
  }
  // Float samples by their bits, so that NaN payloads and signed zeros count.
  void add(std::span<const float> samples) {
    add_values(samples.data(), samples.size(), [](float v) { return std::bit_cast<std::int32_t>(v); });
  }

  // Samples digested so far.
  std::uint64_t count() const { return count_; }
  // The lanes and the count folded into one number (for a record on disk; two digests that
  // differ may give the same value, with a chance of one in 2^64).
  std::uint64_t value() const {
    std::uint64_t v = count_ * kP3;
    for (std::uint64_t lane : lanes_) v = rotl(v ^ (lane * kP2), 27) * kP1 + kP3;
    return v;
  }

  friend bool operator==(const SampleDigest& a, const SampleDigest& b) {
    return a.count_ == b.count_ && a.lanes_[0] == b.lanes_[0] && a.lanes_[1] == b.lanes_[1] &&
           a.lanes_[2] == b.lanes_[2] && a.lanes_[3] == b.lanes_[3];
  }

 private:
  static constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
  static constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
  static constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;

  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static void step64(std::uint64_t& lane, std::uint64_t v) {
    lane = rotl(lane + v * kP2, 31) * kP1;
  }
  static void step(std::uint64_t& lane, std::int32_t v) {
    step64(lane, static_cast<std::uint32_t>(v));
  }

  template <class T, class Bits>
  void add_values(const T* s, std::size_t n, Bits bits) {
    std::size_t i = 0;
    // Up to the next position that starts a round of all four lanes.
    for (; i < n && (count_ + i) % 4 != 0; ++i) step(lanes_[(count_ + i) % 4], bits(s[i]));
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    for (; i + 4 <= n; i += 4) {
      step(a, bits(s[i]));
      step(b, bits(s[i + 1]));
      step(c, bits(s[i + 2]));
      step(d, bits(s[i + 3]));
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
    for (; i < n; ++i) step(lanes_[(count_ + i) % 4], bits(s[i]));
    count_ += n;
  }

  // No lane starts at zero, where a run of zero samples would leave it.
  std::uint64_t lanes_[4] = {kP3 + kP1 + kP2, kP3 + kP2, kP3, kP3 - kP1};
  std::uint64_t count_ = 0;
};

}  // namespace core::export_
