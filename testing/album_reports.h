// Hand-made album analyses for the review tests: reports of recordings and sides with their
// cuts given as frames, without reading audio; and analysed recordings of generated samples.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/analysis/analyze.h"

namespace testing_support {

// Frames per second in these albums.
inline constexpr std::uint64_t kReportRate = 44100;

// A 16-bit stereo recording of `secs` seconds at kReportRate with the given gaps.
core::analyze::FileReport file_report(double secs, std::vector<core::audio::gaps::Gap> gaps = {},
                                      std::string path = "a.wav");

// A side report whose boundaries are `start`, the cut frames and `end`, one track between each
// (positions "1", "2", ..., titles "track 1", ...), every cut planned at confidence 0.5 and
// flagged; track k is listed at listed[k] seconds when given.
core::analyze::SideReport side_report(std::string name, std::size_t file_index,
                                      std::uint64_t start, std::uint64_t end,
                                      std::vector<std::uint64_t> cuts,
                                      std::vector<std::optional<double>> listed = {});

// A recording of interleaved samples at full scale 1.0, analysed as `Analyzed::load` analyses a
// file: envelope, levels, quiet flags and gaps; 16 bits.
core::analyze::Analyzed analyzed_samples(const std::vector<float>& samples, std::uint32_t rate,
                                         std::uint16_t channels = 1);

}  // namespace testing_support
