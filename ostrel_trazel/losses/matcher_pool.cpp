// Work split over torch's inter-op thread pool. The extensions are compiled
// without OpenMP, so at::parallel_for would run serially here; the pool of
// at::launch lives inside libtorch and needs no compiler support.
#include "matcher_parts.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace trazel {
namespace matcher {

namespace {

// Shared by the caller and its helpers; a helper that starts after every
// index has been claimed touches nothing else, so it may outlive the call.
struct Claims {
  explicit Claims(int64_t n) : count(n) {}
  const int64_t count;
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::condition_variable all_done;
  int64_t done = 0;
  std::exception_ptr error;
};

// Claims indices until none is left. Each claimed index is run (or skipped
// once a body has failed) and counted, so the caller waits only for work that
// a running thread holds.
void drain(Claims& c, const std::function<void(int64_t)>* body) {
  for (int64_t i; (i = c.next.fetch_add(1)) < c.count;) {
    std::exception_ptr err;
    if (!c.failed.load()) {
      try {
        (*body)(i);
      } catch (...) {
        err = std::current_exception();
      }
    }
    std::lock_guard<std::mutex> lock(c.mu);
    if (err && !c.error) {
      c.error = err;
      c.failed = true;
    }
    if (++c.done == c.count) c.all_done.notify_all();
  }
}

}  // namespace

void parallel_each(int64_t count, const std::function<void(int64_t)>& body) {
  if (count <= 0) return;
  auto claims = std::make_shared<Claims>(count);
  const int64_t helpers = std::min<int64_t>(at::get_num_threads(), count) - 1;
  const std::function<void(int64_t)>* work = &body;
  for (int64_t h = 0; h < helpers; ++h) at::launch([claims, work] { drain(*claims, work); });
  drain(*claims, work);
  std::unique_lock<std::mutex> lock(claims->mu);
  claims->all_done.wait(lock, [&] { return claims->done == claims->count; });
  if (claims->error) std::rethrow_exception(claims->error);
}

}  // namespace matcher
}  // namespace trazel
