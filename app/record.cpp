/*
 * Runs one recording session for a found release. Recording::open checks the recordings folder,
 * then checks that the release gives sides to follow, and only then asks the opener for a device.
 * ready() describes that device, the next free file name and the sides; start() and stop() run the
 * take, and stop() turns the recorder's result into warning texts. status(), live() and
 * waveform_bytes() serve the polled record screen from one cached live view, rebuilt from the
 * recorder's envelope at most once per refresh interval. The end-of-side countdown lives in
 * countdown_start_, held_elapsed_, keep_ and hold_, and start() resets all of them for each take.
 */
#include "app/record.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dto.h"
#include "app/handlers.h"
#include "app/review.h"
#include "core/analysis/waveform.h"
#include "core/base/number.h"
#include "core/base/path.h"
#include "core/config/duration.h"
#include "core/config/paths.h"
#include "core/config/template.h"

namespace app::record {

using Json = nlohmann::ordered_json;

core::split::cuts::CutOptions plan_options(const core::config::Config& config) {
  core::split::cuts::CutOptions o;
  o.snap_window = config.snap_window_secs.value_or(10.0);
  o.min_confidence = config.min_confidence.value_or(0.3);
  o.cut_lead = config.cut_lead_secs.value_or(0.0);
  return o;
}

namespace {

// For 96000 Hz, 2 channels and 24 bits: 96000 × 2 × 24 / 8 = 576000 bytes a second. A zero product
// becomes 1, so the divisions in full_text and max_secs never divide by zero.
std::uint64_t bytes_per_second(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  std::uint64_t b = static_cast<std::uint64_t>(rate) * channels * bits / 8;
  return b == 0 ? 1 : b;
}

// Gives the longest take in whole seconds: 4293918719 / 576000 = 7454 s, which is told as
// "2:04:14".
std::string full_text(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  return "the recording stopped at the largest size a WAV file can hold (" +
         core::duration::format_duration(kMaxWavBytes / bytes_per_second(rate, channels, bits)) + ")";
}

// Supplies the plural ending for counts in the warnings, as in "1 sample" and "3 samples".
std::string plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The WAV header the recorder writes for a bit depth: plain PCM for 16-bit, extensible above.
std::uint64_t header_bytes(std::uint16_t bits) { return bits > 16 ? 68 : 44; }

// Whether the take at `path` holds a frame beyond the header of its bit depth; nothing when the
// file can't be looked at.
std::optional<bool> holds_a_frame(const std::string& path, std::uint16_t bits) {
  struct stat st {};
  // A failing stat gives nothing. A failed stop compares the answer with true, so that take is
  // deleted; a finished stop compares it with false, so that take is kept.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // A 24-bit take of 68 bytes is only a header, while one of 69 bytes holds something past it.
  return static_cast<std::uint64_t>(st.st_size) > header_bytes(bits);
}

// Follows the release over an empty envelope, so the sides come from the listing alone. open()
// uses it to refuse a release with no sides, and ready() uses it to list them.
core::live::LiveView follow_plan(const core::release::Release& release,
                                 const core::split::cuts::CutOptions& options) {
  return core::live::follow(core::audio::Envelope{}, release, options);
}

std::uint64_t frames_of(double secs, std::uint32_t rate) {
  // Rounds half away from zero. Zero or negative seconds give frame 0, and a product too large for
  // 64 bits saturates. For example, 3.0 s at 96000 Hz is frame 288000.
  double v = core::base::round_half_away(secs * static_cast<double>(rate));
  return v <= 0 ? 0 : core::base::sat_u64(v);
}

// The seconds `frames` last at `rate`, to a tenth ("73.2"), as the lost stretches are told.
std::string tenths_text(std::uint64_t frames, std::uint32_t rate) {
  char secs[64];
  // A zero rate divides by 1 instead; 384000 frames at 96000 Hz print "4.0".
  std::snprintf(secs, sizeof secs, "%.1f", static_cast<double>(frames) / (rate == 0 ? 1.0 : rate));
  return secs;
}

}  // namespace

// A gap of 384000 frames at frame 288000 with rate 96000, marked late, reads "4.0 s missing at
// 0:03: the computer fell behind". With a zero rate, every gap is placed at 0:00.
std::string gap_text(const player::recorder::Gap& gap, std::uint32_t rate) {
  return tenths_text(gap.frames, rate) + " s missing at " +
         core::duration::format_duration(rate == 0 ? 0 : gap.at / rate) + ": " +
         (gap.late ? "the computer fell behind" : "the input device dropped it");
}

std::optional<std::string> sync_notice() {
  std::string notice;
  // Joins the failures in order with "; ".
  for (const auto& f : sync_failures()) notice += (notice.empty() ? "" : "; ") + f;
  if (notice.empty()) return std::nullopt;
  return notice;
}

std::optional<std::string> silence_text(std::uint64_t silence_ms) {
  // The seconds are truncated, so 3999 ms reads "3 s".
  if (silence_ms < static_cast<std::uint64_t>(player::recorder::kStallMs)) return std::nullopt;
  return "no sound from the input device for " + std::to_string(silence_ms / 1000) + " s";
}

std::optional<std::string> more_gaps_text(std::uint64_t stretches, std::size_t kept,
                                          std::uint64_t lost_frames, std::uint32_t rate) {
  // Gives nothing when every stretch is among the kept gaps. With 18 stretches and 16 kept, it
  // tells "2 more stretches". The seconds count lost_frames over all stretches, not just the
  // untold ones.
  if (stretches <= kept) return std::nullopt;
  const std::uint64_t more = stretches - kept;
  return "and " + std::to_string(more) + " more stretch" + (more == 1 ? "" : "es") + ", " +
         tenths_text(lost_frames, rate) + " s in all";
}

double max_secs(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits) {
  // Unlike full_text, this keeps the fraction: 7454.72 s at 96 kHz stereo 24-bit.
  return static_cast<double>(kMaxWavBytes) /
         static_cast<double>(bytes_per_second(rate, channels, bits));
}

std::string file_for(const std::string& folder, const core::release::Release& release) {
  // Artist and title are sanitized as one path component, so "AC/DC" becomes "AC_DC".
  std::string stem = core::template_::sanitize_component(release.artist + " - " + release.title);
  // The first try has no number and the second is " (2)". Any lstat failure, not only a missing
  // file, ends the search.
  for (std::uint64_t n = 1;; ++n) {
    std::string name = n == 1 ? stem + ".wav" : stem + " (" + std::to_string(n) + ").wav";
    std::string candidate = core::base::join(folder, name);
    struct stat st {};
    // Uses lstat rather than stat, so a symlink whose target is gone still counts as taken.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

core::Result<std::unique_ptr<Recording>, std::string> Recording::open(
    const RecorderOpener& opener, const core::config::Config& config,
    const core::release::Release& release, const core::split::cuts::CutOptions& options) {
  // The music folder is passed as the fallback; getting nothing back means there is no folder to
  // record to.
  auto folder = config.record_dir(core::config::music_dir());
  if (!folder) {
    return core::fail(std::string("there's no folder to record to: choose a recordings folder in Settings"));
  }
  std::error_code ec;
  // The error_code form keeps a filesystem error from throwing; any such error reads as a folder
  // that doesn't exist.
  if (!std::filesystem::is_directory(*folder, ec)) {
    return core::fail("the recordings folder " + dto::display(*folder) +
                      " doesn't exist: choose another in Settings");
  }
  // Checked before the device opens, so a release with no sides never reaches the opener.
  if (follow_plan(release, options).sides.empty()) {
    return core::fail(std::string(
        "this release lists no tracks on Discogs, so there's nothing to follow: pick another release"));
  }
  // Uses 96000 Hz and 24 bits when rate or bits are unset, and passes the opener's error on
  // unchanged.
  auto recorder = opener(config.input_device(), config.record_rate.value_or(96000),
                         config.record_bits.value_or(24));
  if (!recorder) return core::fail(recorder.error());
  return std::make_unique<Recording>(release, std::move(*recorder), *folder, options);
}

Recording::Recording(core::release::Release release, std::unique_ptr<Recorder> recorder,
                     std::string folder, core::split::cuts::CutOptions options)
    : release_(std::move(release)),
      recorder_(std::move(recorder)),
      folder_(std::move(folder)),
      options_(options) {}

Json Recording::ready() const {
  Json j = Json::object();
  j["device"] = recorder_->device_name();
  j["format"] = Json{{"rate", recorder_->rate()}, {"bits", recorder_->bits()},
                     {"channels", recorder_->channels()}};
  auto note = recorder_->note();
  auto advice = recorder_->advice();
  j["note"] = note ? Json(*note) : Json(nullptr);
  j["advice"] = advice ? Json(*advice) : Json(nullptr);
  j["dither"] = recorder_->dither();
  // This path is only a forecast: start() calls file_for again, so a file that appears in the
  // meantime moves the take to the next free name.
  j["path"] = dto::display(file_for(folder_, release_));
  j["max_secs"] = max_secs(recorder_->rate(), recorder_->channels(), recorder_->bits());
  Json sides = Json::array();
  for (const auto& side : follow_plan(release_, options_).sides) {
    sides.push_back(dto::side_dto(side.name, side.tracks.size(), side.listed));
  }
  j["sides"] = std::move(sides);
  return j;
}

core::Result<void, std::string> Recording::start() {
  // The name is chosen at start: the first free one at that moment.
  auto path = file_for(folder_, release_);
  if (auto r = recorder_->start(path); !r) return core::fail(r.error());
  // State is reset only after the recorder has started. The path is kept for stop(), the cached
  // view is dropped, and the refresh interval and countdown go back to their start.
  take_ = path;
  cache_.reset();
  refresh_ = std::chrono::milliseconds(200);
  countdown_start_.reset();
  held_elapsed_.reset();
  keep_ = false;
  hold_ = false;
  return {};
}

core::Result<std::pair<std::string, std::vector<std::string>>, std::string> Recording::stop() {
  // These are read before the stop and used for every warning below, including the header size in
  // holds_a_frame.
  const auto rate = recorder_->rate();
  const auto channels = recorder_->channels();
  const auto bits = recorder_->bits();
  auto stopped = recorder_->stop();
  if (!stopped) {
    // Moving out of an optional leaves it engaged, holding a moved-from string; this is why take_
    // is reset.
    auto take = std::move(take_);
    take_.reset();
    // With no take path there is no file to check, so the recorder's error is the answer.
    if (!take) return core::fail(stopped.error());
    // Keep the take only when a frame reached the disk.
    if (holds_a_frame(*take, bits) == true) {
      return std::make_pair(*take, std::vector<std::string>{
                                       stopped.error() + "; what was written up to then is kept, listen to its end"});
    }
    ::unlink(take->c_str());
    return core::fail(stopped.error());
  }
  const auto& s = *stopped;
  // A take that never got a frame is no recording: choosing it would only fail its analysis.
  if (holds_a_frame(s.path, bits) == false) {
    ::unlink(s.path.c_str());
    take_.reset();
    return core::fail(std::string(kNothingRecordedText));
  }
  std::vector<std::string> warnings;
  // A failure and a full file are told as one or the other; when both are set, only the failure is
  // told.
  if (s.failure) {
    warnings.push_back(*s.failure + "; the recording stopped there, and what was recorded is kept");
  } else if (s.full) {
    warnings.push_back(full_text(rate, channels, bits));
  }
  if (s.first_clip) {
    // The first clipped frame in whole seconds: frame 480000 at 96000 Hz is 0:05. A first clip at
    // frame 0 is still told.
    std::uint64_t at = rate == 0 ? 0 : *s.first_clip / rate;
    warnings.push_back(std::to_string(s.clipped_samples) + " sample" + plural(s.clipped_samples) +
                       " clipped on the way in, the first at " + core::duration::format_duration(at) +
                       "; for the cleanest sound, lower the input gain and record again");
  }
  if (s.dropped_frames > 0) {
    char secs[64];
    // Two decimals: 4800 frames at 96000 Hz read "0.05 s".
    std::snprintf(secs, sizeof secs, "%.2f",
                  static_cast<double>(s.dropped_frames) / static_cast<double>(rate == 0 ? 1 : rate));
    warnings.push_back(std::string("the recording is missing ") + secs +
                       " s of audio the computer couldn't keep up with; listen through it");
  }
  for (const auto& gap : s.gaps)
    warnings.push_back(gap_text(gap, rate) + "; listen there, and record that side again if it is spoiled");
  if (auto more = more_gaps_text(s.stretches, s.gaps.size(), s.lost_frames, rate))
    warnings.push_back(*more + "; listen through the take");
  // Glitches are counted only when no gap was kept, so a take with gaps gets no separate count
  // line.
  if (s.xruns > 0 && s.gaps.empty()) {
    warnings.push_back("the input device glitched " + std::to_string(s.xruns) + " time" +
                       plural(s.xruns) + " and lost some audio; listen through it");
  }
  if (s.rerouted) {
    warnings.push_back(
        "the system's default input changed during the recording; choose the input in Settings so it can't");
  }
  // Success gives the path the recorder reports; take_ is left set.
  return std::make_pair(s.path, std::move(warnings));
}

core::Result<void, std::string> Recording::discard() {
  // Forgets the path first. The recorder ends the take and deletes its file, and any error it
  // returns is the answer.
  take_.reset();
  return recorder_->discard();
}

void Recording::keep() {
  // Keep counts only while a countdown runs. It stops that countdown, and keep_ then holds it off
  // until status sees a view that is not finished.
  if (countdown_start_) {
    countdown_start_.reset();
    keep_ = true;
  }
}

// A hold stores the countdown's elapsed time, never negative, and clears its start. Releasing the
// hold restarts the countdown as if it had begun that long ago, so 2.2 s run before a hold leave
// 2.8 s after it. A hold with no countdown running stores nothing.
void Recording::set_hold(bool held, Clock::time_point now) {
  hold_ = held;
  if (held) {
    if (countdown_start_)
      held_elapsed_ = std::max<Clock::duration>(now - *countdown_start_, Clock::duration::zero());
    countdown_start_.reset();
  } else if (held_elapsed_) {
    countdown_start_ = now - *held_elapsed_;
    held_elapsed_.reset();
  }
}

std::optional<core::live::LiveView> Recording::live(Clock::time_point now, core::base::Clock& clock) {
  if (!recorder_->writing()) return std::nullopt;
  // The cache's age is measured on `now`; the cost of following is timed on `clock`.
  if (cache_ && now - cache_->first < refresh_) return cache_->second;
  auto t0 = clock.now();
  auto envelope = recorder_->envelope();
  // A take with no envelope gives no view, and the previous cache entry stays.
  if (!envelope) return std::nullopt;
  auto view = core::live::follow(*envelope, release_, options_);
  auto spent = clock.now() - t0;
  // The next rebuild waits ten times what this one cost, and at least 200 ms; a follow that took
  // 50 ms keeps the view for 500 ms.
  refresh_ = std::max<Clock::duration>(spent * 10, std::chrono::milliseconds(200));
  cache_.emplace(now, view);
  return view;
}

Json Recording::status(Clock::time_point now, core::base::Clock& clock) {
  auto progress = recorder_->progress();
  auto meter = recorder_->meter();
  auto view = live(now, clock);
  Json countdown = nullptr;
  if (view) {
    if (view->finished && !keep_ && !hold_) {
      // The first poll that sees a finished view, unless it is kept or held, starts the five
      // seconds.
      if (!countdown_start_) countdown_start_ = now;
      auto elapsed = std::max<Clock::duration>(now - *countdown_start_, Clock::duration::zero());
      auto left = std::max<Clock::duration>(std::chrono::seconds(5) - elapsed, Clock::duration::zero());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Rounds up to whole seconds: 4.5 s left shows 5, 4 s shows 4, 0.8 s shows 1, and 0 once
      // five seconds have passed.
      countdown = static_cast<std::uint64_t>((ns + 999'999'999) / 1'000'000'000);
    } else {
      // A view that is not finished, outside a hold, clears keep_ and the held time, so a later
      // end starts a fresh countdown.
      if (!view->finished && !hold_) keep_ = false;
      // music came back after the end: a later finish counts from the start again
      if (!view->finished) held_elapsed_.reset();
      countdown_start_.reset();
    }
  }
  Json must_stop = nullptr;
  if (progress.failure) {
    must_stop = *progress.failure + "; what was recorded is kept";
  } else if (progress.full) {
    must_stop = full_text(recorder_->rate(), recorder_->channels(), recorder_->bits());
  }
  // A zero rate counts as 1, so the seconds below never divide by zero.
  const double rate = recorder_->rate() == 0 ? 1.0 : static_cast<double>(recorder_->rate());
  Json j = Json::object();
  j["recording"] = progress.recording;
  j["secs"] = dto::number(static_cast<double>(progress.frames) / rate);
  j["bytes"] = progress.bytes;
  // Dropped frames and frames lost in gaps together: (4800 + 384000) / 96000 = 4.05 s.
  j["overrun_secs"] =
      dto::number(static_cast<double>(progress.dropped_frames + progress.lost_frames) / rate);
  j["dropouts"] = progress.xruns;
  Json missing = Json::array();
  for (const auto& gap : progress.gaps) missing.push_back(gap_text(gap, recorder_->rate()));
  if (auto more = more_gaps_text(progress.stretches, progress.gaps.size(), progress.lost_frames, recorder_->rate()))
    missing.push_back(*more);
  j["missing"] = std::move(missing);
  j["clipped_samples"] = progress.clipped_samples;
  Json peaks = Json::array();
  for (float p : meter.peak_db) peaks.push_back(dto::number(p));
  Json clipped = Json::array();
  for (bool c : meter.clipped) clipped.push_back(c);
  j["meter"] = Json{{"peak_db", std::move(peaks)}, {"clipped", std::move(clipped)}};
  std::optional<Json> live_record;
  if (view) live_record = live_dto(*view, recorder_->rate(), progress.frames);
  j["live"] = live_record ? std::move(*live_record) : Json(nullptr);
  j["countdown"] = countdown;
  j["must_stop"] = must_stop;
  // A device that fell silent may come back: the take waits, and says so meanwhile.
  const auto silence = progress.failure ? std::nullopt : silence_text(progress.silence_ms);
  j["silence"] = silence ? Json(*silence) : Json(nullptr);
  // An earlier take whose file could not be forced to disk after its stop.
  const auto notice = sync_notice();
  j["notice"] = notice ? Json(*notice) : Json(nullptr);
  return j;
}

std::optional<Json> live_dto(core::live::LiveView view, std::uint32_t rate,
                             std::uint64_t recorded_frames) {
  // A current index past the last side gives nothing.
  if (view.current >= view.sides.size()) return std::nullopt;
  const auto& side = view.sides[view.current];
  const core::live::LiveSide* prev = view.current > 0 ? &view.sides[view.current - 1] : nullptr;
  // The window is anchored at the side's start, otherwise at the previous side's end, otherwise at
  // 0.
  double anchor = side.start ? *side.start : (prev && prev->end) ? *prev->end : 0.0;
  double length = side.listed ? *side.listed : 1200.0;
  // The window runs from 2% of the length before the anchor, never below 0, to 103% of the length
  // past it. It extends to 1% past the recorded time when that is later. With a start of 3 s, 1200
  // s listed and 1300 s recorded, the end is max(1312, 1239) = 1312 s.
  double from = std::max(anchor - 0.02 * length, 0.0);
  double to = std::max(view.recorded + 0.01 * length, anchor + 1.03 * length);
  auto view_from = frames_of(from, rate);
  // The window keeps at least one frame, even when both ends round to the same frame.
  auto view_to = std::max(frames_of(to, rate), view_from + 1);
  auto opt_frames = [rate](const std::optional<double>& s) {
    return s ? Json(frames_of(*s, rate)) : Json(nullptr);
  };
  Json s = Json::object();
  s["name"] = side.name;
  s["file_index"] = 0;
  s["start"] = opt_frames(side.start);
  s["end"] = opt_frames(side.end);
  s["start_flagged"] = false;
  s["expected_secs"] = side.listed ? dto::number(*side.listed) : Json(nullptr);
  Json cuts = Json::array();
  // Cuts are the starts of every track after the first, skipping tracks without a start; a start
  // the follow didn't find is marked predicted.
  for (std::size_t i = 1; i < side.tracks.size(); ++i) {
    if (!side.tracks[i].start) continue;
    cuts.push_back(Json{{"frame", frames_of(*side.tracks[i].start, rate)},
                        {"predicted", !side.tracks[i].found}});
  }
  s["cuts"] = std::move(cuts);
  Json tracks = Json::array();
  for (std::size_t i = 0; i < side.tracks.size(); ++i) {
    const auto& t = side.tracks[i];
    // A track runs to the next track's start, or to the side's end for the last track. If either
    // end is unknown, the length is null; if the next start is not after this one, the length is
    // 0.
    std::optional<double> next = i + 1 < side.tracks.size() ? side.tracks[i + 1].start : side.end;
    Json r = Json::object();
    r["pos"] = t.position;
    r["title"] = t.title;
    r["start_frame"] = opt_frames(t.start);
    if (t.start && next) {
      auto a = frames_of(*t.start, rate);
      auto b = frames_of(*next, rate);
      r["length_frames"] = b > a ? b - a : 0;
    } else {
      r["length_frames"] = nullptr;
    }
    r["listed_secs"] = t.listed ? dto::number(*t.listed) : Json(nullptr);
    r["found"] = t.found;
    tracks.push_back(std::move(r));
  }
  s["tracks"] = std::move(tracks);
  Json sides = Json::array();
  for (const auto& sd : view.sides) {
    sides.push_back(Json{{"name", sd.name}, {"started", sd.start.has_value()}, {"ended", sd.end.has_value()}});
  }
  Json j = Json::object();
  j["rate"] = rate;
  j["current"] = view.current;
  j["waiting"] = view.waiting;
  j["finished"] = view.finished;
  // Names the previous side only while the view waits and that side has ended, as "A" while side B
  // waits to begin.
  j["flip_from"] = (view.waiting && prev && prev->end) ? Json(prev->name) : Json(nullptr);
  j["view_from"] = view_from;
  j["view_to"] = view_to;
  j["recorded_frames"] = recorded_frames;
  j["side"] = std::move(s);
  j["sides"] = std::move(sides);
  return j;
}

std::vector<std::uint8_t> Recording::waveform_bytes(std::uint32_t columns, core::base::Clock& clock) {
  // Zero columns become one column, and anything above 8192 is capped at 8192.
  std::size_t n = columns == 0 ? 1 : std::min<std::uint32_t>(columns, 8192);
  auto progress = recorder_->progress();
  auto envelope = recorder_->envelope().value_or(core::audio::Envelope{});
  auto view = live(clock.now(), clock);
  std::optional<Json> record;
  if (view) record = live_dto(*view, recorder_->rate(), progress.frames);
  std::vector<std::pair<float, float>> pairs;
  std::vector<std::uint8_t> flags;
  if (record) {
    // The picture spans the live record's own window, so it lines up with the frames status
    // reports.
    std::uint64_t from = (*record)["view_from"];
    std::uint64_t to = (*record)["view_to"];
    auto opt = [](const Json& v) {
      return v.is_null() ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(v.get<std::uint64_t>());
    };
    for (const auto& c : core::waveform::envelope_loudness(envelope, recorder_->rate(), from, to, n)) {
      pairs.emplace_back(c.low, c.high);
    }
    flags = core::waveform::live_flags(view->gaps, recorder_->rate(), progress.frames,
                                       opt((*record)["side"]["start"]), opt((*record)["side"]["end"]),
                                       from, to, n);
  } else {
    // Without a live record, every column is drawn flat with one fixed flag.
    pairs.assign(n, {0.0f, 0.0f});
    flags.assign(n, 4);
  }
  return review::encode_waveform(pairs, flags);
}

}  // namespace app::record
