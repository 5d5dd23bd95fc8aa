/*
 * Opens a review of the analysed album and serves it to the page. start resumes or sets aside the
 * saved cuts, builds the Session with a peak reader whose background thread indexes whole
 * recordings, and returns the first record. view and track_rows turn the session into the ordered
 * JSON record the page reads, read_action turns the page's tagged objects into session actions,
 * and waveform_bytes packs the visible stretch into a binary picture. The App methods and handlers
 * hold the app lock around each use of the open review and flush a review's edits before it is
 * replaced or closed.
 */
#include "app/review.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/dto.h"
#include "app/errors.h"
#include "app/handlers.h"
#include "app/record.h"
#include "core/analysis/waveform.h"
#include "core/audio/peaks.h"
#include "core/base/number.h"
#include "core/identify/run.h"
#include "core/review/saved.h"

namespace app::review {

using core::review::session::Action;
using Json = nlohmann::ordered_json;

namespace {

// The whole-recording peak indexes of one review, filled in by its builder thread.
struct PeakIndexes {
  // Guards ready: the builder thread writes slots while page calls read them from other threads.
  std::mutex lock;
  std::vector<std::shared_ptr<const core::waveform::BucketPeaks>> ready;  // null until built
};

// Shared by every copy of the returned reader lambda, so the thread lives as long as any copy
// does; when the last copy goes, the jthread's destructor requests stop and joins.
struct IndexedReader {
  std::shared_ptr<PeakIndexes> indexes;
  std::vector<std::uint64_t> regions;  // the frames each recording's peak cache holds
  core::review::session::PeakReader caches;
  std::jthread builder;  // last, so it is stopped and joined before the rest goes
};

}  // namespace

// Only the first n recordings, n being the shorter of paths and analysis files, get an index slot
// and a region; any other recording number always goes to the caches.
core::review::session::PeakReader indexed_peak_reader(std::vector<std::string> paths,
                                                      const core::analyze::AlbumAnalysis& analysis) {
  auto reader = std::make_shared<IndexedReader>();
  reader->indexes = std::make_shared<PeakIndexes>();
  // With 3 paths and 2 analysed files, n is 2, so the third path is never indexed.
  const std::size_t n = std::min(paths.size(), analysis.files.size());
  reader->indexes->ready.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The region is in frames, the recording's own rate times kPeakRegionSecs, so recordings with
    // different rates get different limits.
    reader->regions.push_back(core::review::session::kPeakRegionSecs * analysis.files[i].info.sample_rate);
  }
  // The caches are given the full path list before it is trimmed to n below.
  reader->caches = core::review::session::peak_reader(paths, analysis);
  paths.resize(n);
  // The thread captures its own shared indexes and a copy of the trimmed paths, so it touches
  // nothing else of the reader; it reads recordings in order and stops between them once stop is
  // requested.
  reader->builder = std::jthread([indexes = reader->indexes, paths](std::stop_token stop) {
    for (std::size_t i = 0; i < paths.size() && !stop.stop_requested(); ++i) {
      try {
        // The callback keeps the read going only while no stop is requested, so dropping the
        // reader cuts a long read short instead of waiting it out.
        auto built = core::waveform::BucketPeaks::read(paths[i], [&stop] { return !stop.stop_requested(); });
        // A failed or empty result leaves that slot null, so that recording keeps using its cache.
        if (!built || !*built) continue;
        // Held as shared const so a lookup can keep the index alive after releasing the lock.
        auto index = std::make_shared<const core::waveform::BucketPeaks>(std::move(**built));
        // The lock covers only the store, not the long read above, so lookups never wait on a
        // read.
        std::lock_guard lock(indexes->lock);
        indexes->ready[i] = std::move(index);
      } catch (...) {
        // Without its index a recording is drawn from its peak cache, as before the index.
      }
    }
  });
  return [reader](std::size_t recording, std::uint64_t from, std::uint64_t to,
                  std::size_t columns) -> std::optional<core::review::session::Peaks> {
    // The pointer is copied under the lock so the columns below are computed outside it.
    std::shared_ptr<const core::waveform::BucketPeaks> index;
    {
      std::lock_guard lock(reader->indexes->lock);
      // Out-of-range recordings keep a null index and drop through to the caches.
      if (recording < reader->indexes->ready.size()) index = reader->indexes->ready[recording];
    }
    // The index answers what the cache would answer from its region: views that fit it.
    if (index && from < to && to - from <= reader->regions[recording]) {
      // A non-null index means recording is below n, so regions[recording] exists. A zero-width
      // view (from equal to to), or one 31 s wide at 44100 Hz against a 30-second region, skips
      // the index.
      try {
        auto got = index->columns(from, to, columns);
        core::review::session::Peaks out;
        out.reserve(got.size());
        // Each column's min and max become one Peaks element, the shape the caches return.
        for (const auto& p : got) out.emplace_back(p.min, p.max);
        return out;
      } catch (...) {
        // Once an index exists, a failure in it answers no peaks rather than falling back to the
        // cache.
        return std::nullopt;
      }
    }
    return reader->caches(recording, from, to, columns);
  };
}

// The analysis runs before the empty-paths check, so its error is the one reported when both
// apply.
core::Result<std::pair<std::unique_ptr<Session>, Json>, std::string> start(
    const std::vector<std::string>& paths, const core::analyze::Recordings& recordings,
    const core::release::Release& release, const core::config::Config& config, bool fresh,
    std::unique_ptr<core::review::Player> player, core::base::Clock& clock) {
  auto options = record::plan_options(config);
  auto analysis = core::analyze::analyze_loaded(recordings, release, {options, true});
  if (!analysis) return core::fail(errors::for_ui(analysis.error().message()));
  if (paths.empty()) return core::fail(std::string("no recordings"));
  // The saved file is found from the first recording's path alone.
  auto saved_path = core::saved::path_for(paths.front());
  auto saved_name = dto::name_of(saved_path);
  // Warnings and missing sides are copied now because the analysis may be moved into the review
  // below.
  Json warnings = analysis->warnings;
  auto missing = analysis->missing_sides;

  std::vector<std::string> notes;
  std::optional<core::review::Review> review;
  // Three outcomes: saved cuts resumed, saved cuts ignored and set aside, or nothing to resume;
  // the last two start from the fresh analysis.
  auto outcome = core::run::resume_saved(saved_path, release.id, paths, *analysis, options, fresh);
  if (auto* resumed = std::get_if<core::run::ResumeOutcome::Resumed>(&outcome.kind)) {
    review.emplace(std::move(resumed->review));
    notes.push_back("Using the saved cuts in " + saved_name + ".");
  } else if (auto* ignored = std::get_if<core::run::ResumeOutcome::Ignored>(&outcome.kind)) {
    // If setting aside fails, start fails; on success it may or may not yield a note to tell.
    auto note = core::run::set_aside_ignored(saved_path, ignored->reason);
    if (!note) return core::fail("setting aside " + saved_name + ": " + note.error().message());
    if (*note) notes.push_back(**note);
    review.emplace(std::move(*analysis), options);
  } else {
    review.emplace(std::move(*analysis), options);
  }

  // The saver and the peak reader both read the review before it is moved into the Session, so
  // these two calls must come first.
  auto saver = core::review::session::saver(release.id, paths, *review);
  if (!saver) return core::fail("reading the recordings: " + saver.error().message());
  auto peaks = indexed_peak_reader(paths, review->analysis);
  auto session = std::make_unique<Session>(std::move(*review), release.id, std::move(player),
                                           std::move(*saver), std::move(peaks), clock);
  // Every note goes into the record, but only the last becomes the session message.
  if (!notes.empty()) session->message = notes.back();
  Json record = Json::object();
  record["notes"] = notes;
  record["warnings"] = std::move(warnings);
  record["missing_sides"] = missing;
  // Built after the message is set, so the first record already shows it.
  record["review"] = view(*session, "continue");
  return std::make_pair(std::move(session), std::move(record));
}

namespace {

Json cut_json(const core::review::CutState& c) {
  Json j = Json::object();
  j["frame"] = c.frame;
  j["confidence"] = dto::number(c.confidence);
  j["flagged"] = c.flagged;
  j["edited"] = c.edited;
  return j;
}

// The lower of the two confidences, ignoring a NaN side: 0.456 and 0.8 give 45.6, rounded to 46;
// two NaNs give 0, and the result saturates at the uint32 range.
std::uint32_t percent(double a, double b) {
  double m = std::isnan(a) ? b : std::isnan(b) ? a : std::min(a, b);
  if (std::isnan(m)) return 0;
  double r = core::base::round_half_away(100.0 * m);
  return core::base::sat_u32(r);
}

}  // namespace

// Boundaries are the side's start, its cuts in order, then its end; row i spans boundary i to i+1,
// so c cuts make c+1 planned rows.
Json track_rows(const Session& session, std::size_t j) {
  const auto& rv = session.review;
  const auto& side = rv.sides[j];
  struct Boundary {
    std::uint64_t frame;
    double confidence;
    bool flagged;
    bool edited;
  };
  std::vector<Boundary> b;
  // Start and end count as full confidence, so a first or last row's percent is its one cut's.
  b.push_back({side.start, 1.0, side.start_flagged, false});
  for (const auto& c : side.cuts) b.push_back({c.frame, c.confidence, c.flagged, c.edited});
  b.push_back({side.end, 1.0, side.end_flagged, false});
  const std::size_t c = side.cuts.size();
  std::optional<std::size_t> selected;
  bool at_end = false;
  // Only the current side gets a selected row: Start selects row 0, Cut k selects row k+1 (the row
  // that cut begins), End selects row c, the last planned row, marked at_end.
  if (j == rv.current) {
    switch (rv.marker.kind) {
      case core::review::Marker::Kind::Start:
        selected = 0;
        break;
      case core::review::Marker::Kind::Cut:
        selected = rv.marker.index + 1;
        break;
      case core::review::Marker::Kind::End:
        selected = c;
        at_end = true;
        break;
    }
  }
  // Null when the analysis lists no such side; then every row shows "?" and "(extra)".
  const std::vector<core::analyze::TrackReport>* listed =
      j < rv.analysis.sides.size() ? &rv.analysis.sides[j].tracks : nullptr;
  // Rows cover both listed tracks and planned spans: 3 tracks and 4 cuts give 5 rows, 5 tracks and
  // 2 cuts give 5 rows with the last two unplanned.
  std::size_t rows = std::max(side.track_count, c + 1);
  Json out = Json::array();
  for (std::size_t i = 0; i < rows; ++i) {
    Json r = Json::object();
    const core::analyze::TrackReport* t = listed && i < listed->size() ? &(*listed)[i] : nullptr;
    r["pos"] = t ? t->position : "?";
    r["title"] = t ? t->title : "(extra)";
    bool planned = i + 1 < b.size();
    if (planned) {
      r["start_frame"] = b[i].frame;
      r["length_frames"] = b[i + 1].frame - b[i].frame;
    } else {
      r["start_frame"] = nullptr;
      r["length_frames"] = nullptr;
    }
    r["listed_secs"] = t && t->listed ? dto::number(*t->listed) : Json(nullptr);
    // A medley part's share of the medley's listed length, not a length of its own.
    r["listed_estimated"] = t && t->listed && t->estimate_group.has_value();
    if (planned) {
      r["confidence"] = percent(b[i].confidence, b[i + 1].confidence);
      // A flag at either end beats an edit: "!" over "*".
      r["mark"] = (b[i].flagged || b[i + 1].flagged) ? "!" : (b[i].edited || b[i + 1].edited) ? "*" : "";
      // A planned row past the listed track count is one the cuts added beyond the listing.
      r["extra"] = i >= side.track_count;
    } else {
      r["confidence"] = nullptr;
      r["mark"] = "";
      r["extra"] = false;
    }
    bool is_selected = selected && *selected == i;
    r["selected"] = is_selected;
    r["at_end"] = is_selected && at_end;
    out.push_back(std::move(r));
  }
  return out;
}

// ordered_json keeps keys in insertion order, so the record's key order is fixed by the order of
// the assignments below.
Json view(Session& session, std::string_view outcome) {
  const auto& rv = session.review;
  Json sides = Json::array();
  for (std::size_t j = 0; j < rv.sides.size(); ++j) {
    const auto& side = rv.sides[j];
    // A side whose file index is out of range shows an empty file name and a rate and length of 0.
    const core::analyze::FileReport* file =
        side.file_index < rv.analysis.files.size() ? &rv.analysis.files[side.file_index] : nullptr;
    Json s = Json::object();
    s["name"] = side.name;
    std::string file_name;
    if (file) {
      file_name = dto::name_of(file->path);
      // When name_of gives nothing, the path's display form is shown instead.
      if (file_name.empty()) file_name = dto::display(file->path);
    }
    s["file_name"] = file_name;
    s["file_index"] = side.file_index;
    s["rate"] = file ? file->info.sample_rate : 0;
    s["frames"] = file ? file->info.frames : 0;
    s["start"] = side.start;
    s["end"] = side.end;
    s["start_flagged"] = side.start_flagged;
    // One side has no order among others to check; its length, if it is off, the warnings tell.
    const bool order_to_check = side.mapping_flagged && rv.sides.size() >= 2;
    s["mapping_flagged"] = order_to_check;
    s["track_count"] = side.track_count;
    Json cuts = Json::array();
    std::size_t flagged = 0;
    for (const auto& c : side.cuts) {
      cuts.push_back(cut_json(c));
      if (c.flagged) ++flagged;
    }
    s["cuts"] = std::move(cuts);
    s["tracks"] = track_rows(session, j);
    std::optional<double> expected;
    if (j < rv.analysis.sides.size()) expected = rv.analysis.sides[j].listed;
    s["expected_secs"] = expected ? dto::number(*expected) : Json(nullptr);
    Json notes = Json::array();
    // Notes run in the order cuts, start, end, side order; a side with nothing to check has an
    // empty list.
    if (flagged >= 1) notes.push_back(std::to_string(flagged) + " cut(s) to check");
    if (side.start_flagged) notes.push_back("check start");
    if (side.end_flagged) notes.push_back("check end");
    if (order_to_check) notes.push_back("check side order (m)");
    s["notes"] = std::move(notes);
    sides.push_back(std::move(s));
  }
  Json j = Json::object();
  j["current"] = rv.current;
  j["sides"] = std::move(sides);
  j["dirty"] = rv.is_dirty();
  using Mode = core::review::session::Mode;
  // Mapping and Marked both report mode "mapping"; marked stays null until a side is marked.
  if (auto* m = std::get_if<Mode::Mapping>(&session.mode.kind)) {
    j["mode"] = "mapping";
    j["mapping"] = Json{{"cursor", m->cursor}, {"marked", nullptr}};
  } else if (auto* mk = std::get_if<Mode::Marked>(&session.mode.kind)) {
    j["mode"] = "mapping";
    j["mapping"] = Json{{"cursor", mk->cursor}, {"marked", mk->marked}};
  } else if (std::holds_alternative<Mode::ConfirmQuit>(session.mode.kind)) {
    j["mode"] = "confirm_quit";
    j["mapping"] = nullptr;
  } else {
    j["mode"] = "normal";
    j["mapping"] = nullptr;
  }
  j["message"] = session.message ? Json(*session.message) : Json(nullptr);
  // selected_index is the cut's index for a cut and 0 for start and end, so selected tells them
  // apart.
  switch (rv.marker.kind) {
    case core::review::Marker::Kind::Start:
      j["selected"] = "start";
      j["selected_index"] = 0;
      break;
    case core::review::Marker::Kind::Cut:
      j["selected"] = "cut";
      j["selected_index"] = rv.marker.index;
      break;
    case core::review::Marker::Kind::End:
      j["selected"] = "end";
      j["selected_index"] = 0;
      break;
  }
  j["selected_frame"] = rv.selected_frame();
  auto v = session.view();
  j["view_from"] = v.from;
  j["view_to"] = v.to;
  j["zoom"] = session.zoom;
  j["can_zoom_in"] = session.can_zoom_in();
  j["true_peaks"] = session.uses_true_peaks();
  j["attribution"] = session.attribution;
  j["outcome"] = std::string(outcome);
  return j;
}

// Kinds are matched exactly and case-sensitively, so "Next" is an unknown variant.
core::Result<Action, std::string> read_action(const nlohmann::json& dto) {
  if (!dto.is_object()) return core::fail(std::string("expected an object tagged by kind"));
  auto kind_it = dto.find("kind");
  if (kind_it == dto.end()) return core::fail(std::string("missing field `kind`"));
  if (!kind_it->is_string()) return core::fail(std::string("field `kind` is not a string"));
  std::string kind = kind_it->get<std::string>();
  // Any JSON number is accepted and read as a double; a missing or non-number field fails naming
  // its key.
  auto number = [&dto](const char* key) -> core::Result<double, std::string> {
    auto it = dto.find(key);
    if (it == dto.end()) return core::fail("missing field `" + std::string(key) + "`");
    if (!it->is_number()) return core::fail("field `" + std::string(key) + "` is not a number");
    return it->get<double>();
  };
  namespace A = core::review::session;
  if (kind == "next_side") return Action(A::Action::NextSide{});
  if (kind == "prev_side") return Action(A::Action::PrevSide{});
  if (kind == "prev") return Action(A::Action::Prev{});
  if (kind == "next") return Action(A::Action::Next{});
  if (kind == "nudge") {
    auto it = dto.find("ms");
    if (it == dto.end()) return core::fail(std::string("missing field `ms`"));
    // An unsigned value above INT64_MAX is refused, smaller ones are converted; signed integers
    // such as -20 pass as they are, and 1.5 fails as not an integer.
    if (it->is_number_unsigned()) {
      auto u = it->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return core::fail(std::string("field `ms` is out of range"));
      return Action(A::Action::Nudge{static_cast<std::int64_t>(u)});
    }
    if (!it->is_number_integer()) return core::fail(std::string("field `ms` is not an integer"));
    return Action(A::Action::Nudge{it->get<std::int64_t>()});
  }
  if (kind == "snap_prev_gap") return Action(A::Action::SnapPrevGap{});
  if (kind == "snap_next_gap") return Action(A::Action::SnapNextGap{});
  if (kind == "add") return Action(A::Action::Add{});
  if (kind == "delete") return Action(A::Action::Delete{});
  if (kind == "undo") return Action(A::Action::Undo{});
  if (kind == "zoom_in") return Action(A::Action::ZoomIn{});
  if (kind == "zoom_out") return Action(A::Action::ZoomOut{});
  if (kind == "scroll") {
    auto by = number("by");
    if (!by) return core::fail(by.error());
    return Action(A::Action::Scroll{*by});
  }
  if (kind == "play") {
    auto before = number("before");
    if (!before) return core::fail(before.error());
    auto after = number("after");
    if (!after) return core::fail(after.error());
    return Action(A::Action::Play{*before, *after});
  }
  if (kind == "stop") return Action(A::Action::Stop{});
  if (kind == "map") return Action(A::Action::Map{});
  if (kind == "accept") return Action(A::Action::Accept{});
  if (kind == "quit") return Action(A::Action::Quit{});
  if (kind == "yes") return Action(A::Action::Yes{});
  if (kind == "dismiss") return Action(A::Action::Dismiss{});
  return core::fail("unknown variant `" + kind + "`");
}

// Two pairs and two flags give 4 + 16 + 2 = 22 bytes; the reserve expects one flag byte per pair.
std::vector<std::uint8_t> encode_waveform(const std::vector<std::pair<float, float>>& pairs,
                                          const std::vector<std::uint8_t>& flags) {
  std::vector<std::uint8_t> out;
  out.reserve(4 + 9 * pairs.size());
  auto put32 = [&out](std::uint32_t v) {
    // Lowest byte first whatever the host's byte order.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<std::uint32_t>(pairs.size()));
  for (const auto& [low, high] : pairs) {
    std::uint32_t bits;
    // memcpy takes the float's bit pattern as is, four bytes per value.
    std::memcpy(&bits, &low, 4);
    put32(bits);
    std::memcpy(&bits, &high, 4);
    put32(bits);
  }
  out.insert(out.end(), flags.begin(), flags.end());
  return out;
}

std::vector<std::uint8_t> waveform_bytes(Session& session, std::uint32_t columns) {
  // Out-of-range requests are clamped, not refused: 0 gives 1 column, 100000 gives 8192.
  std::size_t n = std::clamp<std::uint32_t>(columns, 1, 8192);
  const auto& rv = session.review;
  const auto& side = rv.sides[rv.current];
  const auto& file = rv.analysis.files[side.file_index];
  auto v = session.view();
  // With true peaks the shape is drawn from them; without, from the file's envelope alone.
  auto true_peaks = session.true_peaks(n);
  std::vector<core::audio::peaks::Peak> peaks;
  if (true_peaks) {
    for (const auto& [lo, hi] : *true_peaks) peaks.push_back({lo, hi});
  }
  auto cols = core::waveform::shape(file.envelope, file.info.sample_rate, v.from, v.to, n,
                                    true_peaks ? &peaks : nullptr);
  // One flag byte per column from the file's gaps and the side's start and end over the same view.
  auto flags = core::waveform::column_flags(file.gaps, file.info.sample_rate, side.start, side.end,
                                            v.from, v.to, n);
  std::vector<std::pair<float, float>> pairs;
  pairs.reserve(cols.size());
  for (const auto& c : cols) pairs.emplace_back(c.low, c.high);
  return encode_waveform(pairs, flags);
}

}  // namespace app::review

namespace app {

// Recordings are checked before the release, so with neither the first refusal is given.
core::Result<nlohmann::ordered_json, std::string> App::analyze(bool fresh) {
  if (!recordings) return core::fail(std::string("read the recordings first"));
  if (!release) return core::fail(std::string("find the release first"));
  // The open review saves its last edits first: they are not lost, and a review of the same
  // recordings resumes them.
  if (review) review->flush();
  // A player failure leaves the old review open, already flushed.
  auto player = player_factory(files);
  if (!player) return core::fail(player.error());
  auto started = review::start(files, *recordings, *release, config, fresh, std::move(*player),
                               clock ? *clock : core::base::system_clock());
  if (!started) return core::fail(started.error());
  review = std::move(started->first);
  // An analysis accepted in the previous review is dropped, so a new one must be accepted again.
  analysis.reset();
  auto record = std::move(started->second);
  // Pending notes follow start's own notes and are cleared, so each is told once.
  for (auto& note : pending_notes) record["notes"].push_back(std::move(note));
  pending_notes.clear();
  // A take whose sync failed after its stop is told with its analysis at the latest.
  for (auto& failure : record::sync_failures()) record["notes"].push_back(std::move(failure));
  return record;
}

void App::close_review() {
  if (!review) return;
  // Moved out first so the app shows no open review from here on; then its edits are saved and
  // playback stopped.
  auto session = std::move(review);
  session->flush();
  session->apply(core::review::session::Action::Stop{});
}

namespace handlers {

using dispatch::bytes_reply;
using dispatch::error_reply;
using dispatch::json_reply;

// The app is locked only for the analysis; the reply is sent after the lock is released.
void analyze(Call& call) {
  auto fresh = call.args.boolean("fresh");
  if (!fresh) return call.answer(error_reply(fresh.error()));
  core::Result<nlohmann::ordered_json, std::string> r;
  {
    auto app = call.app->lock();
    r = app->analyze(*fresh);
  }
  call.answer(r ? json_reply(std::move(*r)) : error_reply(r.error()));
}

namespace {

// The review going on; a take whose sync failed after its analysis is told on it, once.
nlohmann::ordered_json going_on(review::Session& session) {
  if (auto notice = record::sync_notice()) session.message = *notice;
  return review::view(session, "continue");
}

}  // namespace

void review_state(Call& call) {
  auto app = call.app->lock();
  if (!app->review) return call.answer(error_reply("no review is open"));
  call.answer(json_reply(going_on(*app->review)));
}

// The action is parsed before the lock is taken, so a malformed action never waits on it or
// touches the review.
void review_apply(Call& call) {
  auto dto = call.args.value("action");
  if (!dto) return call.answer(error_reply(dto.error()));
  auto action = review::read_action(**dto);
  if (!action) return call.answer(error_reply(call.args.error("action", action.error())));
  auto app = call.app->lock();
  if (!app->review) return call.answer(error_reply("no review is open"));
  auto outcome = app->review->apply(*action);
  using O = core::review::session::Outcome;
  nlohmann::ordered_json v;
  if (auto* w = std::get_if<O::Write>(&outcome.kind)) {
    // The record is built before the analysis is moved out of the outcome into the app.
    v = review::view(*app->review, "write");
    app->analysis = std::move(w->analysis);
  } else if (std::holds_alternative<O::Quit>(outcome.kind)) {
    // The record is taken before closing, since closing empties app->review.
    v = review::view(*app->review, "quit");
    app->close_review();
  } else {
    v = going_on(*app->review);
  }
  call.answer(json_reply(std::move(v)));
}

void review_waveform(Call& call) {
  auto columns = call.args.u32("columns");
  if (!columns) return call.answer(error_reply(columns.error()));
  std::vector<std::uint8_t> bytes;
  {
    auto app = call.app->lock();
    if (!app->review) return call.answer(error_reply("no review is open"));
    // Bytes are built under the lock and sent after it is released.
    bytes = review::waveform_bytes(*app->review, *columns);
  }
  call.answer(bytes_reply(std::move(bytes)));
}

void review_playhead(Call& call) {
  std::optional<core::review::player::Position> at;
  {
    auto app = call.app->lock();
    // Null when no review is open, rather than an error.
    if (app->review) at = app->review->playhead();
  }
  call.answer(json_reply(at ? nlohmann::ordered_json::array({at->recording, at->frame})
                            : nlohmann::ordered_json(nullptr)));
}

void review_close(Call& call) {
  {
    auto app = call.app->lock();
    // Closing with no review open is a no-op; the answer is null either way.
    app->close_review();
  }
  call.answer(json_reply(nullptr));
}

}  // namespace handlers
}  // namespace app
