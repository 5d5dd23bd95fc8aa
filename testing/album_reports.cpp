/*
 * Builds analyzer results for tests: file and side reports with made-up sizes, tracks and cuts,
 * and an Analyzed computed from real samples through the envelope and gap functions.
 */
#include "testing/album_reports.h"

#include <algorithm>
#include <utility>

#include "core/audio/envelope.h"
#include "core/audio/gaps.h"

namespace testing_support {

core::analyze::FileReport file_report(double secs, std::vector<core::audio::gaps::Gap> gaps,
                                      std::string path) {
  core::analyze::FileReport f;
  f.path = std::move(path);
  f.gaps = std::move(gaps);
  f.info.sample_rate = kReportRate;
  // The product is truncated, so fractional frames are dropped.
  f.info.frames = static_cast<std::uint64_t>(secs * kReportRate);
  f.info.channels = 2;
  f.info.bits = 16;
  return f;
}

core::analyze::SideReport side_report(std::string name, std::size_t file_index,
                                      std::uint64_t start, std::uint64_t end,
                                      std::vector<std::uint64_t> cuts,
                                      std::vector<std::optional<double>> listed) {
  core::analyze::SideReport r;
  r.name = std::move(name);
  r.file = file_index;
  r.start_frame = start;
  r.end_frame = end;
  // Tracks lie between consecutive bounds: start 0, cuts {100} and end 300 give tracks 0 to 100
  // and 100 to 300, numbered 1 and 2.
  std::vector<std::uint64_t> bounds{start};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(end);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    core::analyze::TrackReport t;
    t.index = k;
    t.position = std::to_string(k + 1);
    t.title = "track " + std::to_string(k + 1);
    // Tracks past the end of listed get no listed value.
    t.listed = k < listed.size() ? listed[k] : std::nullopt;
    t.start_frame = bounds[k];
    t.end_frame = bounds[k + 1];
    r.tracks.push_back(t);
  }
  for (std::uint64_t c : cuts) {
    r.cuts.push_back(core::split::cuts::Cut{static_cast<double>(c) / kReportRate, 0.5, true});
  }
  return r;
}

core::analyze::Analyzed analyzed_samples(const std::vector<float>& samples, std::uint32_t rate,
                                         std::uint16_t channels) {
  core::audio::envelope::Builder builder(rate, channels);
  builder.push(samples);
  core::analyze::Analyzed a;
  a.envelope = builder.envelope();
  // Each step needs the ones before it: levels come from the envelope, the quiet mask from both,
  // and gaps from all three.
  a.levels = core::audio::gaps::levels(a.envelope);
  a.quiet = core::audio::gaps::quiet_mask(a.envelope, a.levels);
  a.gaps = core::audio::gaps::find_gaps_in(a.envelope, a.levels, a.quiet);
  a.info.sample_rate = rate;
  a.info.channels = channels;
  a.info.bits = 16;
  // The max keeps zero channels from dividing by zero.
  a.info.frames = samples.size() / std::max<std::uint16_t>(channels, 1);
  return a;
}

}  // namespace testing_support
