// Native worker threads for the work that a module spreads over threads:
// one pool per process, in the shared library libtrazel_workers that every
// module using it loads. A call that spreads work holds a Crew for as long
// as it runs; the workers start for it, serve every crew held at the same
// time (the calls of all modules and Python threads share them), and end
// when the last crew held ends, which joins them. Between calls no thread of
// the pool is alive: a fork then copies none, and threads that torch or
// another library starts later find the process as a serial build leaves
// it. At most the usable CPU count of workers are alive in the process at
// once. A thread the system refuses to start (a process-count or memory
// limit) leaves fewer workers, and work that no worker has taken runs on
// the thread that waits for it: every call also completes on its caller
// alone, and nothing waits for a thread that did not start. A forked child
// starts with an empty pool of its own. The pool touches no Python object
// and no torch state: work that needs the GIL takes it itself, and its
// waiter releases it first; a module that runs torch itself forms torch's
// team before it takes workers (torch_team.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The pool's functions are the library's interface; the modules are built
// with hidden symbols.
#define TRAZEL_WORKERS_API __attribute__((visibility("default")))

namespace trazel::workers {

class Pool;
struct Task;
using TaskRef = std::shared_ptr<Task>;

// The CPUs this process may run on.
TRAZEL_WORKERS_API size_t usable_cpus();

// The workers held for one call. Its tasks must have ended (wait, drop)
// before it ends; the workers then hold nothing that needs the GIL, so that
// the crew may end with the GIL held.
class TRAZEL_WORKERS_API Crew {
 public:
  // Starts workers until `threads` run, the process has its most, or the
  // system refuses one. After a refusal no thread is tried again for a
  // second.
  explicit Crew(size_t threads);
  // The last crew held stops the workers and joins them.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // The workers that ran when the crew was formed (0: none could start, or
  // the process had its most alive).
  size_t workers() const { return workers_; }

  // Queues fn for the workers. The caller keeps the task until it has
  // ended: the workers keep no reference to the tasks they run.
  TaskRef submit(std::function<void()> fn);

 private:
  Pool* const pool_;
  const size_t workers_;
};

// True once the task has ended.
TRAZEL_WORKERS_API bool done(const TaskRef& task);

// Returns when the task has ended, after running it on the calling thread if
// no worker has taken it yet; rethrows what it threw.
TRAZEL_WORKERS_API void wait(const TaskRef& task);

// Drops the task if no worker has taken it yet, or else waits for it to end;
// what it threw is not rethrown.
TRAZEL_WORKERS_API void drop(const TaskRef& task);

// body(0), ..., body(count - 1) spread over the calling thread and up to
// threads - 1 workers of a crew of its own; returns when every call has
// ended and rethrows the first exception one of them threw (calls not yet
// begun then are skipped).
TRAZEL_WORKERS_API void parallel_each(int64_t count, size_t threads, const std::function<void(int64_t)>& body);

}  // namespace trazel::workers
