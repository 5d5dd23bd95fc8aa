// The review step: opening a review of the analysed album, the page's record of it, the page's
// form of the user's actions, and the waveform picture of the visible stretch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis/analyze.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/release/release.h"
#include "core/review/session.h"

namespace app::review {

using Session = core::review::session::Session;

// Sample peaks for a review: the session's peak caches (one of 30 seconds per recording) until a
// background thread, started here, has read each whole recording into a BucketPeaks index; from
// then on that recording's views are drawn from memory with the same columns. Dropping the
// reader stops the thread and waits for it.
core::review::session::PeakReader indexed_peak_reader(std::vector<std::string> paths,
                                                      const core::analyze::AlbumAnalysis& analysis);

// Opens the session and answers it with its analyze record {notes, warnings, missing_sides,
// review}. Fails with the text the page shows.
core::Result<std::pair<std::unique_ptr<Session>, nlohmann::ordered_json>, std::string> start(
    const std::vector<std::string>& paths, const core::analyze::Recordings& recordings,
    const core::release::Release& release, const core::config::Config& config, bool fresh,
    std::unique_ptr<core::review::Player> player, core::base::Clock& clock);

nlohmann::ordered_json view(Session& session, std::string_view outcome);
nlohmann::ordered_json track_rows(const Session& session, std::size_t side);

// The action of the page's record tagged by "kind"; fails with a text naming what is wrong.
core::Result<core::review::session::Action, std::string> read_action(const nlohmann::json& dto);

// N as the little-endian count, the (low, high) pairs, then the flags.
std::vector<std::uint8_t> encode_waveform(const std::vector<std::pair<float, float>>& pairs,
                                          const std::vector<std::uint8_t>& flags);
// The picture of the current side's visible stretch in `columns` columns (1 to 8192).
std::vector<std::uint8_t> waveform_bytes(Session& session, std::uint32_t columns);

}  // namespace app::review
