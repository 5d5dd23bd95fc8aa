/*
 * Counts the CPUs this process may run on, and turns the exception being handled into text for the
 * pool's Stopped errors.
 */
#include "core/export/pool.h"

#include <sched.h>

namespace core::export_ {

std::size_t available_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned hc = std::thread::hardware_concurrency();
  return hc > 0 ? hc : 1;
}

namespace detail {

std::string current_exception_text() {
  try {
    // Rethrows the active exception so its type can be caught below, so this must only be called
    // inside a catch handler.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

}  // namespace core::export_
