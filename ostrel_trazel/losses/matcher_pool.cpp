// Work split over the process's worker pool (csrc/workers.h): torch's
// inter-op pool aborts or hangs when the system refuses it a thread, while
// this one runs the work on fewer threads, or on the caller alone. torch's
// team of the calling thread is formed first, so that the workers take only
// the threads left beside it.
#include "matcher_parts.h"

#include <ATen/Parallel.h>
#include <ATen/ThreadLocalState.h>

#include <thread>

#include "torch_team.h"
#include "workers.h"

namespace trazel {
namespace matcher {

void parallel_each(int64_t count, const std::function<void(int64_t)>& body) {
  // Each index runs under the caller's torch state (no-gradient mode,
  // autocast and the other thread-local settings), whichever thread runs it.
  const at::ThreadLocalState state;
  const std::thread::id caller = std::this_thread::get_id();
  workers::form_torch_team();
  workers::parallel_each(count, static_cast<size_t>(std::max(1, at::get_num_threads())), [&](int64_t i) {
    if (std::this_thread::get_id() != caller) workers::keep_torch_on_this_thread();
    at::ThreadLocalStateGuard guard(state);
    body(i);
  });
}

}  // namespace matcher
}  // namespace trazel
