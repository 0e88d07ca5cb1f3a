// Work split over the extension's own worker pool (csrc/workers.h): torch's
// inter-op pool aborts or hangs when the system refuses it a thread, while
// this one runs the work on fewer threads, or on the caller alone.
#include "matcher_parts.h"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>

#include <thread>

#include "workers.h"

// The OpenMP runtime that torch is built with, when it is.
extern "C" void omp_set_num_threads(int) __attribute__((weak));

namespace trazel {
namespace matcher {

namespace {

// ATen calls on a worker stay on that worker: torch's OpenMP would start a
// team of threads for every worker that enters a parallel region (more
// threads than cores, and a fatal error where the system refuses them).
// Per-thread: the caller's own setting is not touched. torch's per-thread
// setup, which would undo this, runs first.
void keep_aten_on_this_worker() {
  static thread_local bool serial = false;
  if (serial) return;
  at::get_num_threads();
  if (omp_set_num_threads) omp_set_num_threads(1);
  serial = true;
}

}  // namespace

void parallel_each(int64_t count, const std::function<void(int64_t)>& body) {
  // Each index runs under the caller's torch state (no-gradient mode,
  // autocast and the other thread-local settings), whichever thread runs it.
  const at::ThreadLocalState state;
  const std::thread::id caller = std::this_thread::get_id();
  workers::parallel_each(count, static_cast<size_t>(std::max(1, at::get_num_threads())), [&](int64_t i) {
    if (std::this_thread::get_id() != caller) keep_aten_on_this_worker();
    at::ThreadLocalStateGuard guard(state);
    body(i);
  });
}

}  // namespace matcher
}  // namespace trazel
