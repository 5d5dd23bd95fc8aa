// The worker pool that the export's measuring, writing and verification run on: items in index
// order with the lowest failure winning, in one stage or in two (a first stage, then parts).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/analysis/progress.h"
#include "core/base/result.h"
#include "core/export/export.h"

namespace core::export_ {

// How many threads this process may run on at once (its CPU affinity), at least 1.
std::size_t available_threads();

// Runs work(i) for i in [0, count) on min(available threads, count) workers and answers the
// results in index order, or the error of the lowest failing index. A cancelled sink makes an
// item's outcome Cancelled; after a failure no item above it starts. An exception from `work`
// becomes that item's Stopped error. Every worker is joined before the call returns.
template <class F>
auto run_parallel(std::size_t count, progress::Progress& progress, F&& work)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>, ExportError>;

// The same in two stages: once first(i) has succeeded, then(i, k, its value) runs for each k in
// [0, parts(i)), each as an item of its own that any worker may take. Every first stage is taken
// before any second one, so the long first stages start early and the parts of the second
// stages fill the workers that would otherwise sit idle at the end. Answers the first stages'
// values in index order; outcomes, errors (the lowest index's, its first stage's before its
// parts', a lower part's before a higher's) and cancellation are as for the one-stage form.
template <class F, class N, class G>
auto run_parallel(std::size_t count, progress::Progress& progress, F&& first, N&& parts, G&& then)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>, ExportError>;


// ---- run_parallel -----------------------------------------------------------------------------

namespace detail {
// The text of the exception being handled.
std::string current_exception_text();

// The pool behind both forms of run_parallel: task t < count is item t's first stage, the
// tasks after it the parts of the second stages, item by item (none in the one-stage form).
template <class F, class G>
auto run_stages(std::size_t count, progress::Progress& progress, F& first, std::vector<std::size_t> parts, G& then)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>, ExportError> {
  using A = typename std::invoke_result_t<F&, std::size_t>::value_type;
  // Where each item's parts start among the second-stage tasks.
  std::vector<std::size_t> part_start(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) part_start[i + 1] = part_start[i] + (i < parts.size() ? parts[i] : 0);
  const std::size_t tasks = count + part_start[count];
  std::atomic<std::size_t> next{0};
  // The lowest index that failed so far. A task of an item above it is not started; one below it
  // still runs, so the error reported is the lowest failing index whatever the threads' timing.
  std::atomic<std::size_t> failed{SIZE_MAX};
  const auto record_failure = [&failed](std::size_t i) {
    std::size_t seen = failed.load();
    while (i < seen && !failed.compare_exchange_weak(seen, i)) {
    }
  };
  // Errors by (item, 0 for its first stage or 1 + its part).
  std::mutex errors_lock;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, ExportError>> errors;
  // Each item's first value once it is there, and whether its first stage has ended (either way);
  // the parts read the value, never change it.
  std::mutex between_lock;
  std::condition_variable between_changed;
  std::vector<std::optional<A>> firsts(count);
  std::vector<char> first_ended(count, 0);
  const auto end_first = [&](std::size_t i, std::optional<A> value) {
    std::lock_guard<std::mutex> hold(between_lock);
    if (value) firsts[i] = std::move(value);
    first_ended[i] = 1;
    between_changed.notify_all();
  };
  const auto record_error = [&](std::size_t i, std::size_t stage, ExportError error) {
    record_failure(i);
    std::lock_guard<std::mutex> hold(errors_lock);
    errors.emplace_back(std::make_pair(i, stage), std::move(error));
  };

  // Item i's first stage (stage 0) or its part stage - 1; an error, or nothing.
  const auto run_task = [&](std::size_t i, std::size_t stage) -> std::optional<ExportError> {
    if (stage == 0) {
      if (progress.cancelled()) return ExportError(ExportError::Cancelled{});
      Result<A, ExportError> a = first(i);
      if (!a) return std::move(a.error());
      end_first(i, std::move(*a));
      return std::nullopt;
    }
    const A* a = nullptr;
    {
      std::unique_lock<std::mutex> hold(between_lock);
      between_changed.wait(hold, [&] { return first_ended[i] != 0; });
      if (firsts[i]) a = &*firsts[i];
    }
    if (!a) return std::nullopt;  // the first stage failed and said so
    if (progress.cancelled()) return ExportError(ExportError::Cancelled{});
    Result<void, ExportError> r = then(i, stage - 1, *a);
    if (!r) return std::move(r.error());
    return std::nullopt;
  };

  auto worker = [&]() noexcept {
    for (;;) {
      const std::size_t task = next.fetch_add(1);
      if (task >= tasks) return;
      const bool second = task >= count;
      const std::size_t i =
          second ? static_cast<std::size_t>(std::upper_bound(part_start.begin(), part_start.end(), task - count) -
                                            part_start.begin()) - 1
                 : task;
      const std::size_t stage = second ? 1 + (task - count - part_start[i]) : 0;
      if (i > failed.load()) {
        // Not started; a first stage still tells the parts it has ended.
        if (!second) end_first(i, std::nullopt);
        continue;
      }
      std::optional<ExportError> error;
      try {
        error = run_task(i, stage);
      } catch (...) {
        try {
          error.emplace(ExportError::Stopped{current_exception_text()});
        } catch (...) {
          // Out of memory for the text: the item still counts as failed below.
        }
        if (!error) record_failure(i);
      }
      // A first stage that did not hand over a value has ended all the same.
      if (!second && error) {
        try {
          end_first(i, std::nullopt);
        } catch (...) {
        }
      }
      if (!error) continue;
      try {
        record_error(i, stage, std::move(*error));
      } catch (...) {
        // Out of memory while recording the error: the item counts as failed, so no item above
        // it starts and the call cannot answer success.
        record_failure(i);
        std::lock_guard<std::mutex> hold(errors_lock);
        try {
          errors.emplace_back(std::make_pair(i, stage), ExportError(ExportError::Stopped{"out of memory"}));
        } catch (...) {
        }
      }
    }
  };

  const std::size_t wanted = std::min(available_threads(), tasks);
  std::vector<std::thread> threads;
  try {
    threads.reserve(wanted);
  } catch (...) {
  }
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (...) {
      break;  // the system refused another thread: the ones started share the items
    }
  }
  // Without a single worker thread the calling thread does the work itself (a part then only
  // ever waits for a first stage that has already ended).
  if (threads.empty() && tasks > 0) worker();
  for (auto& t : threads) t.join();

  if (!errors.empty()) {
    std::stable_sort(errors.begin(), errors.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return fail(std::move(errors.front().second));
  }
  if (failed.load() != SIZE_MAX) return fail(ExportError(ExportError::Stopped{"out of memory"}));
  std::vector<A> out;
  out.reserve(count);
  for (auto& a : firsts) {
    // Only an outcome lost to an exhausted memory leaves a gap.
    if (!a) return fail(ExportError(ExportError::Stopped{"out of memory"}));
    out.push_back(std::move(*a));
  }
  return out;
}
}  // namespace detail

template <class F>
auto run_parallel(std::size_t count, progress::Progress& progress, F&& work)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>, ExportError> {
  using A = typename std::invoke_result_t<F&, std::size_t>::value_type;
  auto none = [](std::size_t, std::size_t, const A&) -> Result<void, ExportError> { return {}; };
  return detail::run_stages(count, progress, work, {}, none);
}

template <class F, class N, class G>
auto run_parallel(std::size_t count, progress::Progress& progress, F&& first, N&& parts, G&& then)
    -> Result<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>, ExportError> {
  std::vector<std::size_t> counts(count);
  for (std::size_t i = 0; i < count; ++i) counts[i] = parts(i);
  return detail::run_stages(count, progress, first, std::move(counts), then);
}

}  // namespace core::export_
