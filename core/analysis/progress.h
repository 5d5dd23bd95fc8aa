// The progress sink of every long core operation (reading recordings, identifying the release,
// writing the tracks) and the step record it carries. The desktop shell implements the sink.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace core::progress {

// One recording's envelope is being computed: `file` counts from 0, `fraction` runs from 0 to 1.
struct Reading {
  std::size_t file = 0;
  std::size_t of = 0;
  std::string name;
  double fraction = 0.0;

  friend bool operator==(const Reading&, const Reading&) = default;
};

// The catalogue is being searched for `what`.
struct Searching {
  std::string what;

  friend bool operator==(const Searching&, const Searching&) = default;
};

// Candidate release `n` (counting from 1) of `of` is being fetched.
struct Fetching {
  std::size_t n = 0;
  std::size_t of = 0;

  friend bool operator==(const Fetching&, const Fetching&) = default;
};

// Missing track durations are being looked up.
struct FillingDurations {
  friend bool operator==(const FillingDurations&, const FillingDurations&) = default;
};

// The album peak is being measured before writing.
struct Measuring {
  friend bool operator==(const Measuring&, const Measuring&) = default;
};

// Track `track` (counting from 1) of `of` is being written to the file named `name`.
struct Writing {
  std::size_t track = 0;
  std::size_t of = 0;
  std::string name;

  friend bool operator==(const Writing&, const Writing&) = default;
};

// The variants in their fixed order.
using Step = std::variant<Reading, Searching, Fetching, FillingDurations, Measuring, Writing>;

// The kind of a step as the page knows it: "reading", "searching", "fetching",
// "filling_durations", "measuring" or "writing".
std::string_view kind(const Step& step);

// The sink. It is borrowed for the length of one operation and may be called from several threads
// at once, so every implementation must be safe for concurrent calls. `report` never fails and
// must not block the work for long.
class Progress {
 public:
  virtual ~Progress() = default;
  virtual void report(Step step) = 0;
  // True once the user has asked to stop the running operation.
  virtual bool cancelled() = 0;
};

// A sink that drops every step and is never cancelled: for callers without a progress display.
class Silent final : public Progress {
 public:
  void report(Step) override {}
  bool cancelled() override { return false; }
};

}  // namespace core::progress
