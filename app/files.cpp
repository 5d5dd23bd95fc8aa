// Choosing the recordings, reading them, finding the release and picking a candidate.
#include <utility>

#include "app/dto.h"
#include "app/errors.h"
#include "app/handlers.h"
#include "app/names.h"
#include "app/record.h"
#include "core/base/text.h"
#include "core/net/http.h"

namespace app {

core::Result<nlohmann::ordered_json, std::string> App::set_files(std::vector<std::string> paths,
                                                                 nlohmann::ordered_json info) {
  if (recording && recording->writing()) return core::fail(std::string("stop the recording first"));
  recording.reset();
  pending_notes.clear();
  recordings.reset();
  candidates.reset();
  release.reset();
  // Accepted cuts and an open review belong to the recordings they were made of: kept when the
  // same files are chosen again, dropped when others are, since a write would otherwise cut one
  // album's music and tag it with another's names. The review saves its edits as it closes, so
  // a later review of its recordings resumes them.
  if (paths != files) {
    analysis.reset();
    close_review();
  }
  files = std::move(paths);
  ++files_generation;
  return info;
}

nlohmann::ordered_json App::set_found(Resolved resolved) {
  dto::Json j = dto::Json::object();
  if (auto* found = std::get_if<Resolved::Found>(&resolved.kind)) {
    j["release"] = dto::release_dto(found->release);
    j["from"] = found->from;
    j["durations_note"] = found->durations_note ? dto::Json(*found->durations_note) : dto::Json(nullptr);
    j["candidates"] = nullptr;
    j["auto"] = nullptr;
    release = std::move(found->release);
    candidates.reset();
  } else {
    auto& listed = std::get<core::identify::Listed>(resolved.kind);
    j["release"] = nullptr;
    j["from"] = nullptr;
    j["durations_note"] = nullptr;
    dto::Json rows = dto::Json::array();
    for (const auto& row : listed.rows) rows.push_back(row.to_json());
    j["candidates"] = std::move(rows);
    j["auto"] = listed.auto_ ? dto::Json(static_cast<std::uint64_t>(*listed.auto_)) : dto::Json(nullptr);
    candidates = std::move(listed);
    release.reset();
  }
  j["attribution"] = dto::kDataAttribution;
  return j;
}

constexpr std::size_t kMaxSourceBytes = 1000;

// The source of an identification from the page's record; refusals are shown as they are.
core::Result<core::identify::Source, std::string> parse_source(const dto::SourceDto& dto) {
  using core::discogs::search::SearchQuery;
  using core::identify::Source;
  std::string text(core::base::trim(dto.text));
  // Far beyond any title, number or address; a longer text would only fail later on its way to
  // the catalogue, with a message about the request rather than the text.
  if (dto.kind != "guess" && text.size() > kMaxSourceBytes) {
    return core::fail("the text to search for is too long (over " + std::to_string(kMaxSourceBytes) +
                      " bytes): shorten it");
  }
  if (dto.kind == "search") {
    auto q = SearchQuery::text(text);
    if (!q) return core::fail(std::string("the search has nothing to search for"));
    return Source::search(std::move(*q));
  }
  if (dto.kind == "barcode") {
    auto q = SearchQuery::barcode(text);
    if (!q) return core::fail("'" + text + "' is not a barcode: give its digits");
    return Source::search(std::move(*q));
  }
  if (dto.kind == "catno") {
    auto q = SearchQuery::catno(text);
    if (!q) return core::fail(std::string("the cat# has nothing to search for"));
    return Source::search(std::move(*q));
  }
  if (dto.kind == "release") {
    if (text.empty()) return core::fail(std::string("enter a Discogs release ID or URL"));
    return Source::release(std::move(text));
  }
  if (dto.kind == "guess") return Source::guess();
  return core::fail("unknown source '" + dto.kind + "'");
}

namespace handlers {

using dispatch::error_reply;
using dispatch::json_reply;

void set_files(Call& call) {
  auto paths = call.args.paths("paths");
  if (!paths) return call.answer(error_reply(paths.error()));
  for (const auto& path : *paths) {
    if (auto refusal = name_refusal(path)) return call.answer(error_reply(std::move(*refusal)));
  }
  // The sizes and the saved cuts are read before the lock is taken.
  auto record = dto::files_info(*paths);
  core::Result<nlohmann::ordered_json, std::string> info;
  {
    auto app = call.app->lock();
    info = app->set_files(std::move(*paths), std::move(record));
  }
  call.answer(info ? json_reply(std::move(*info)) : error_reply(info.error()));
}

namespace {

ChannelSink channel_of(Call& call, std::uint64_t id) {
  return call.channels ? call.channels(id) : ChannelSink();
}

struct Loaded {
  core::Result<core::analyze::Recordings, std::string> recordings;
  nlohmann::ordered_json infos;
};

// A long command's result belongs to the files it was started for: stored under files chosen
// meanwhile, album A's recordings or release would be written with album B's names into album
// B's folder, and B's saved cuts replaced with A's.
constexpr const char* kFilesChanged = "other recordings were chosen meanwhile; this result was dropped";

}  // namespace

void load_recordings(Call& call) {
  auto channel = call.args.channel("progress");
  if (!channel) return call.answer(error_reply(channel.error()));
  std::vector<std::string> paths;
  CancelFlag flag;
  std::uint64_t generation = 0;
  {
    auto app = call.app->lock();
    paths = app->files;
    generation = app->files_generation;
    flag = app->install_cancel();
  }
  auto forward = std::make_shared<dispatch::Forward>(call.runtime, channel_of(call, *channel), flag);
  auto shared = call.app;
  dispatch::run_async(
      call.runtime, call.answer,
      [paths, forward]() {
        Loaded out{core::fail(std::string()), nlohmann::ordered_json::array()};
        auto loaded = core::analyze::Recordings::load_with(paths, *forward);
        if (!loaded) {
          out.recordings = core::fail(errors::for_ui(loaded.error().message()));
          return out;
        }
        for (std::size_t i = 0; i < paths.size() && i < loaded->analyses.size(); ++i) {
          out.infos.push_back(dto::file_info(paths[i], loaded->analyses[i].info));
        }
        out.recordings = std::move(*loaded);
        return out;
      },
      [shared, generation](Loaded loaded) {
        if (!loaded.recordings) return error_reply(loaded.recordings.error());
        {
          auto app = shared->lock();
          if (app->files_generation != generation) return error_reply(kFilesChanged);
          app->recordings = std::make_shared<const core::analyze::Recordings>(std::move(*loaded.recordings));
        }
        return json_reply(std::move(loaded.infos));
      });
}

void find_release(Call& call) {
  auto source_arg = call.args.value("source");
  if (!source_arg) return call.answer(error_reply(source_arg.error()));
  auto source_dto = dto::SourceDto::read(**source_arg);
  if (!source_dto) return call.answer(error_reply(call.args.error("source", source_dto.error())));
  auto channel = call.args.channel("progress");
  if (!channel) return call.answer(error_reply(channel.error()));
  auto source = parse_source(*source_dto);
  if (!source) return call.answer(error_reply(source.error()));

  std::shared_ptr<const core::run::Clients> clients;
  std::shared_ptr<const core::analyze::Recordings> recordings;
  CancelFlag flag;
  std::uint64_t generation = 0;
  {
    auto app = call.app->lock();
    clients = app->clients();
    generation = app->files_generation;
    recordings = app->recordings;
    flag = app->install_cancel();
  }
  auto forward = std::make_shared<dispatch::Forward>(call.runtime, channel_of(call, *channel), flag);
  auto shared = call.app;
  struct Outcome {
    core::Result<Resolved, std::string> resolved;
  };
  dispatch::run_async(
      call.runtime, call.answer,
      [clients, source = std::move(*source), recordings, forward, flag]() mutable {
        // Esc reaches a catalogue request that hangs, not only the steps between requests.
        core::http::CancelScope cancel(flag.get());
        auto found = core::identify::find(clients->discogs, std::move(source), recordings.get(), *forward);
        Outcome out{core::fail(std::string())};
        if (!found) {
          out.resolved = core::fail(errors::for_ui(found.error().message()));
        } else if (auto* f = std::get_if<core::identify::Found::Release>(&found->kind)) {
          out.resolved = Resolved{Resolved::Found{dto::from_text(f->by), std::nullopt, std::move(f->release)}};
        } else {
          out.resolved = Resolved{std::move(std::get<core::identify::Listed>(found->kind))};
        }
        return out;
      },
      [shared, generation](Outcome out) {
        auto app = shared->lock();
        if (app->files_generation != generation) return error_reply(kFilesChanged);
        if (!out.resolved) return error_reply(out.resolved.error());
        return json_reply(app->set_found(std::move(*out.resolved)));
      });
}

void pick_candidate(Call& call) {
  auto id = call.args.u64("id");
  if (!id) return call.answer(error_reply(id.error()));
  auto channel = call.args.channel("progress");
  if (!channel) return call.answer(error_reply(channel.error()));
  std::shared_ptr<const core::run::Clients> clients;
  std::shared_ptr<const core::identify::Listed> listed;
  CancelFlag flag;
  std::uint64_t generation = 0;
  {
    auto app = call.app->lock();
    if (!app->candidates) return call.answer(error_reply("no candidates to pick from"));
    generation = app->files_generation;
    listed = std::make_shared<const core::identify::Listed>(*app->candidates);
    clients = app->clients();
    flag = app->install_cancel();
  }
  auto shared = call.app;
  using Picked = core::Result<Resolved, std::string>;
  dispatch::run_async(
      call.runtime, call.answer,
      [clients, listed, id = *id, flag]() -> Picked {
        core::http::CancelScope cancel(flag.get());
        auto release = listed->take(clients->discogs, id);
        if (!release) return core::fail(errors::for_ui(release.error().message()));
        return Resolved{Resolved::Found{"your pick", std::nullopt, std::move(*release)}};
      },
      [shared, generation](Picked picked) {
        if (!picked) return error_reply(picked.error());
        auto app = shared->lock();
        if (app->files_generation != generation) return error_reply(kFilesChanged);
        return json_reply(app->set_found(std::move(*picked)));
      });
}

}  // namespace handlers
}  // namespace app
