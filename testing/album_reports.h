// Hand-made album analyses for the review tests: reports of recordings and sides with their
// cuts given as frames, without reading audio.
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

}  // namespace testing_support
