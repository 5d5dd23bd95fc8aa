// The write step: the write screen's defaults, the plan of an export copied out of App, and the
// summary of what was written.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/analysis/analyze.h"
#include "core/analysis/progress.h"
#include "core/base/result.h"
#include "core/config/config.h"
#include "core/export/export.h"
#include "core/identify/run.h"
#include "core/release/release.h"

namespace app::write {

struct WriteOptions {
  bool flac = true;
  bool normalize = false;
  bool true_peak = false;
  bool to_24_bit = false;
  std::string out_dir;
  bool overwrite = false;

  // An object (unknown keys ignored, out_dir optional) or an array of the six values.
  static core::Result<WriteOptions, std::string> read(const nlohmann::json& value);
};

struct WritePlan {
  core::release::Release release;
  core::analyze::AlbumAnalysis analysis;
  core::export_::ExportSettings settings;
  std::shared_ptr<const core::run::Clients> clients;
};

// The output folder: the typed one (relative to the first recording's folder), else output-dir,
// else the first recording's folder. Fails with "no recordings" or the system's text.
core::Result<std::string, std::string> out_dir(const std::string& typed,
                                               const core::config::Config& config,
                                               const std::vector<std::string>& files);

core::Result<nlohmann::ordered_json, std::string> defaults(
    const core::config::Config& config, const std::vector<std::string>& files,
    const std::optional<core::analyze::AlbumAnalysis>& analysis);

core::Result<WritePlan, std::string> plan(const WriteOptions& options, const core::config::Config& config,
                                          const std::vector<std::string>& files,
                                          const core::analyze::AlbumAnalysis& analysis,
                                          const core::release::Release& release,
                                          std::shared_ptr<const core::run::Clients> clients);

// Runs on a worker: the cover, the export, the summary record.
core::Result<nlohmann::ordered_json, std::string> write(WritePlan plan, core::progress::Progress& progress);

// "Normalized: +3.52 dB (album peak to -1 dBFS)".
std::string normalized_line(double gain_db, bool true_peak);

// The summary's cover line: "No cover art: {why}" when there was no image, "Cover art saved but
// not embedded: {why}" when the tracks could not carry it, "Cover art embedded and saved" when
// cover files were written; else none.
std::optional<std::string> cover_line(const std::optional<std::string>& no_image,
                                      const core::export_::ExportReport& report);

}  // namespace app::write
