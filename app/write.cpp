/*
 * Turns the write screen's requests into exports and their summaries. WriteOptions::read accepts
 * the options as an object or a six-value array; out_dir resolves the target folder from the typed
 * text, the configured output-dir or the first recording's folder; defaults reports what the
 * screen starts with; plan copies release, analysis and settings out of App so the export runs
 * without the lock. write_tracks checks under the App lock that the accepted analysis was made of
 * the chosen files, installs a cancel flag and notes files_generation, then runs write on a
 * worker. Its completion clears the analysis and review only if no other files were chosen
 * meanwhile.
 */
#include "app/write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/dto.h"
#include "app/errors.h"
#include "app/handlers.h"
#include "app/record.h"
#include "core/net/http.h"
#include "app/settings.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "core/config/template.h"

namespace app::write {

using Json = nlohmann::ordered_json;

// Returns at the first bad value, so the message names only that one; the caller wraps it as
// "invalid argument 'options' for write_tracks: ...".
core::Result<WriteOptions, std::string> WriteOptions::read(const nlohmann::json& value) {
  WriteOptions o;
  if (value.is_array()) {
    // Array layout is fixed: flac, normalize, true_peak, to_24_bit, out_dir, overwrite.
    if (value.size() != 6) return core::fail(std::string("expected 6 values"));
    // Indices 0 to 3 of the array land in these fields in this order; reordering either side swaps
    // options silently.
    bool* flags[] = {&o.flac, &o.normalize, &o.true_peak, &o.to_24_bit};
    for (int i = 0; i < 4; ++i) {
      if (!value[i].is_boolean()) return core::fail("value " + std::to_string(i) + " is not a boolean");
      *flags[i] = value[i].get<bool>();
    }
    if (!value[4].is_string()) return core::fail(std::string("value 4 is not a string"));
    o.out_dir = value[4].get<std::string>();
    if (!value[5].is_boolean()) return core::fail(std::string("value 5 is not a boolean"));
    o.overwrite = value[5].get<bool>();
    return o;
  }
  if (!value.is_object()) return core::fail(std::string("expected an object"));
  // All five booleans are required in object form; dropping `overwrite` yields "missing field
  // `overwrite`".
  std::pair<const char*, bool*> flags[] = {{"flac", &o.flac},
                                           {"normalize", &o.normalize},
                                           {"true_peak", &o.true_peak},
                                           {"to_24_bit", &o.to_24_bit},
                                           {"overwrite", &o.overwrite}};
  for (auto [key, out] : flags) {
    auto it = value.find(key);
    if (it == value.end()) return core::fail("missing field `" + std::string(key) + "`");
    if (!it->is_boolean()) return core::fail("field `" + std::string(key) + "` is not a boolean");
    *out = it->get<bool>();
  }
  // An absent out_dir stays empty, which out_dir() later treats as nothing typed.
  if (auto it = value.find("out_dir"); it != value.end()) {
    if (!it->is_string()) return core::fail(std::string("field `out_dir` is not a string"));
    o.out_dir = it->get<std::string>();
    // A NUL inside the text would cut the path short at the system call and name another folder,
    // so it is refused here.
    if (auto refusal = args::nul_refusal(o.out_dir)) return core::fail("field `out_dir`: " + *refusal);
  }
  return o;
}

namespace {

// getcwd into a buffer that starts at 4096 bytes and doubles each time the system answers ERANGE
// (too small); any other error becomes the strerror text followed by " (os error N)".
core::Result<std::string, std::string> current_dir() {
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) {
      // errno is saved first because strerror and the string building may change it.
      int e = errno;
      return core::fail(std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")");
    }
    buf.resize(buf.size() * 2);
  }
  // getcwd wrote a NUL-terminated string into a larger buffer; cutting at the terminator drops the
  // padding zeros.
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

// The folder of the first recording, made absolute.
core::Result<std::string, std::string> recording_folder(const std::vector<std::string>& files) {
  if (files.empty()) return core::fail(std::string("no recordings"));
  // Only the first recording decides the folder, and lexical_absolute has nothing to anchor an
  // empty path.
  if (files.front().empty()) return core::fail(std::string("cannot make an empty path absolute"));
  auto cwd = current_dir();
  if (!cwd) return core::fail(cwd.error());
  auto absolute = core::base::lexical_absolute(files.front(), *cwd);
  // "/music/album/side-a.wav" gives "/music/album"; a path with no parent falls back to itself.
  return core::base::parent(absolute).value_or(absolute);
}

}  // namespace

// Trace with files {"/music/album/side-a.wav"}: "  /elsewhere " gives "/elsewhere", " out/flac "
// gives "/music/album/out/flac", blank text gives the configured folder if set, else
// "/music/album"; blank with no files and no config fails "no recordings".
core::Result<std::string, std::string> out_dir(const std::string& typed,
                                               const core::config::Config& config,
                                               const std::vector<std::string>& files) {
  std::string text(core::base::trim(typed));
  if (!text.empty()) {
    // A leading '/' is taken as absolute and returned as typed, after trimming.
    if (text.front() == '/') return text;
    // A typed relative folder means next to the recordings, not the program's current folder,
    // which a desktop program does not choose.
    auto base = files.empty() ? current_dir() : recording_folder(files);
    if (!base) return core::fail(base.error());
    return core::base::lexical_absolute(text, *base);
  }
  // The configured folder is returned as stored, without resolving it against anything.
  if (config.output_dir) return *config.output_dir;
  return recording_folder(files);
}

namespace {

// No analysis counts as zero tracks; each side adds its tracks plus one when hidden_track() yields
// a part to write.
std::size_t track_total(const std::optional<core::analyze::AlbumAnalysis>& analysis) {
  if (!analysis) return 0;
  std::size_t n = 0;
  for (const auto& side : analysis->sides) n += side.tracks.size() + (side.hidden_track() ? 1 : 0);
  return n;
}

}  // namespace

// Key order is kept by ordered_json, and the tests compare the dumped text, so reordering these
// lines changes the answer.
core::Result<Json, std::string> defaults(const core::config::Config& config,
                                         const std::vector<std::string>& files,
                                         const std::optional<core::analyze::AlbumAnalysis>& analysis) {
  // Empty text means nothing typed, so this is the configured folder or the recording folder; with
  // no files it fails "no recordings".
  auto folder = out_dir("", config, files);
  if (!folder) return core::fail(folder.error());
  Json j = Json::object();
  j["out_dir"] = dto::display(*folder);
  j["template"] = config.output_template.value_or(settings::kDefaultTemplate);
  j["tracks"] = track_total(analysis);
  // Any format other than Wav shows FLAC switched on.
  j["flac"] = config.format != core::config::OutputFormat::Wav;
  j["normalize"] = config.normalize.value_or(false);
  j["true_peak"] = config.true_peak.value_or(false);
  j["to_24_bit"] = config.to_24_bit.value_or(false);
  return j;
}

// WritePlan holds release and analysis by value, so building it copies them out of App; the export
// on the worker then reads no shared state.
core::Result<WritePlan, std::string> plan(const WriteOptions& options, const core::config::Config& config,
                                          const std::vector<std::string>& files,
                                          const core::analyze::AlbumAnalysis& analysis,
                                          const core::release::Release& release,
                                          std::shared_ptr<const core::run::Clients> clients) {
  // The template is parsed before the folder is resolved, so a bad setting fails first, prefixed
  // so the user knows where to fix it.
  auto tmpl = core::template_::Template::parse(config.output_template.value_or(settings::kDefaultTemplate));
  if (!tmpl) return core::fail("output-template in Settings: " + tmpl.error().message());
  auto folder = out_dir(options.out_dir, config, files);
  if (!folder) return core::fail(folder.error());
  WritePlan p{release, analysis, {}, std::move(clients)};
  p.settings.out_dir = *folder;
  p.settings.template_ = std::move(*tmpl);
  p.settings.format = options.flac ? core::config::OutputFormat::Flac : core::config::OutputFormat::Wav;
  p.settings.normalize = options.normalize;
  // true_peak and to_24_bit only take effect with normalize on; [normalize false, true_peak true]
  // plans true_peak false.
  p.settings.true_peak = options.normalize && options.true_peak;
  p.settings.to_24_bit = options.normalize && options.to_24_bit;
  p.settings.overwrite = options.overwrite;
  return p;
}

// "%+.2f" always prints a sign and two decimals: 3.52 gives "+3.52", -0.4 gives "-0.40". The flag
// picks both the measure and its unit.
std::string normalized_line(double gain_db, bool true_peak) {
  char gain[64];
  std::snprintf(gain, sizeof gain, "%+.2f", gain_db);
  return std::string("Normalized: ") + gain + " dB (album " + (true_peak ? "true peak" : "peak") +
         " to -1 " + (true_peak ? "dBTP" : "dBFS") + ")";
}

// Checked in order: a reason for no image wins, no cover files written gives no line, a reason for
// not embedding comes next, else embedded.
std::optional<std::string> cover_line(const std::optional<std::string>& no_image,
                                      const core::export_::ExportReport& report) {
  if (no_image) return "No cover art: " + *no_image;
  if (report.covers.empty()) return std::nullopt;
  if (report.cover_not_embedded) return "Cover art saved but not embedded: " + *report.cover_not_embedded;
  return std::string("Cover art embedded and saved");
}

core::Result<Json, std::string> write(WritePlan plan, core::progress::Progress& progress) {
  // A missing cover does not fail the write; its reason travels in cover.note to the summary's
  // cover line.
  auto cover = core::run::fetch_cover(*plan.clients, plan.release);
  if (cover.cover) plan.settings.cover = std::move(*cover.cover);
  auto report = core::export_::export_with(plan.analysis, plan.release, plan.settings, progress);
  // Export errors are rewritten by errors::for_ui before they reach the screen.
  if (!report) return core::fail(errors::for_ui(report.error().message()));
  Json j = Json::object();
  j["release_line"] = dto::release_line(plan.release);
  Json tracks = Json::array();
  Json need_review = Json::array();
  for (const auto& t : report->written) {
    tracks.push_back(Json{{"path", dto::display(t.path)},
                          {"position", t.position},
                          {"title", t.title},
                          {"flagged", t.flagged},
                          {"hidden", t.hidden}});
    // Each flagged track is listed as "position title", e.g. "A1 Song A1".
    if (t.flagged) need_review.push_back(t.position + " " + t.title);
  }
  j["tracks"] = std::move(tracks);
  Json covers = Json::array();
  for (const auto& c : report->covers) covers.push_back(dto::display(c));
  j["covers"] = std::move(covers);
  j["formats"] = report->format_lines(plan.analysis, plan.settings.format);
  j["normalized"] = report->gain_db ? Json(normalized_line(*report->gain_db, report->true_peak)) : Json(nullptr);
  // Depths {16, 24} give "Applied TPDF dither at 16-bit and 24-bit"; no depths give null rather
  // than an empty line.
  auto depths = report->dithered_depths();
  if (depths.empty()) {
    j["dither"] = nullptr;
  } else {
    std::string line = "Applied TPDF dither at ";
    for (std::size_t i = 0; i < depths.size(); ++i) {
      if (i > 0) line += " and ";
      line += std::to_string(depths[i]) + "-bit";
    }
    j["dither"] = line;
  }
  const auto cover_text = cover_line(cover.note, *report);
  j["cover"] = cover_text ? Json(*cover_text) : Json(nullptr);
  // What the recovery of an interrupted export kept aside is the user's to know, as a warning.
  Json warnings = plan.analysis.warnings;
  for (const auto& note : report->notes) warnings.push_back(note);
  j["warnings"] = std::move(warnings);
  j["need_review"] = std::move(need_review);
  j["missing_sides"] = plan.analysis.missing_sides;
  j["attribution"] = core::release::attribution(plan.release.id);
  return j;
}

}  // namespace app::write

namespace app {

namespace handlers {

using dispatch::error_reply;
using dispatch::json_reply;

namespace {

// Whether the analysis was made of exactly these recordings, in this order.
bool made_of(const core::analyze::AlbumAnalysis& analysis, const std::vector<std::string>& files) {
  // Order counts: a reversed, shortened, duplicated or partly replaced list all fail, because
  // paths are compared index by index.
  if (analysis.files.size() != files.size()) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (analysis.files[i].path != files[i]) return false;
  }
  return true;
}

}  // namespace

// The App lock is held only while the record is built and is released before answering.
void write_defaults(Call& call) {
  core::Result<nlohmann::ordered_json, std::string> r;
  {
    auto app = call.app->lock();
    r = write::defaults(app->config, app->files, app->analysis);
  }
  call.answer(r ? json_reply(std::move(*r)) : error_reply(r.error()));
}

void write_tracks(Call& call) {
  // Arguments are checked before the lock is taken, so a malformed request never waits on App.
  auto options_arg = call.args.value("options");
  if (!options_arg) return call.answer(error_reply(options_arg.error()));
  auto options = write::WriteOptions::read(**options_arg);
  if (!options) return call.answer(error_reply(call.args.error("options", options.error())));
  auto channel = call.args.channel("progress");
  if (!channel) return call.answer(error_reply(channel.error()));
  std::shared_ptr<write::WritePlan> plan;
  CancelFlag flag;
  std::uint64_t generation = 0;
  {
    auto app = call.app->lock();
    auto clients = app->clients();
    // Checks run in order: an accepted analysis, the same files it was made of, then a found
    // release.
    if (!app->analysis) return call.answer(error_reply("accept the review first (Enter)"));
    // The music is read from the analysis's recordings, the names and folder come from the
    // chosen ones: the two must be the same files.
    if (!made_of(*app->analysis, app->files)) {
      return call.answer(
          error_reply("the accepted cuts are of other recordings: read and review these first"));
    }
    if (!app->release) return call.answer(error_reply("find the release first"));
    auto p = write::plan(*options, app->config, app->files, *app->analysis, *app->release, clients);
    if (!p) return call.answer(error_reply(p.error()));
    plan = std::make_shared<write::WritePlan>(std::move(*p));
    // The generation is read under the same lock as the plan, so the completion can tell whether
    // other files were chosen while the write ran.
    flag = app->install_cancel();
    generation = app->files_generation;
  }
  auto forward = std::make_shared<dispatch::Forward>(
      call.runtime, call.channels ? call.channels(*channel) : ChannelSink(), flag);
  auto shared = call.app;
  using Summary = core::Result<nlohmann::ordered_json, std::string>;
  // The first function runs on a worker without the App lock; the second turns its result into the
  // reply.
  dispatch::run_async(
      call.runtime, call.answer,
      [plan, forward, flag]() -> Summary {
        // A cover download in flight hears the cancel as the tracks do.
        core::http::CancelScope cancel(flag.get());
        // The plan is moved out of its shared holder; this relies on the worker function running
        // once.
        return write::write(std::move(*plan), *forward);
      },
      [shared, generation](Summary summary) {
        if (!summary) return error_reply(summary.error());
        auto app = shared->lock();
        // The written review is ended; accepted cuts and a review of recordings chosen since
        // are not the written ones and stay.
        if (app->files_generation == generation) {
          app->analysis.reset();
          app->close_review();
        }
        // a take whose sync failed after its analysis is told with what was written from it
        for (auto& failure : record::sync_failures()) (*summary)["warnings"].push_back(std::move(failure));
        return json_reply(std::move(*summary));
      });
}

}  // namespace handlers
}  // namespace app
