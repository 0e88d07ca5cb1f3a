// A pool of native worker threads for the work that a module spreads over
// threads: one pool per process, in the shared library libtrazel_workers
// that every module using it loads, so that the workers one module started
// also serve the others. Workers start when work asks for them, up to the
// most that any caller has asked for, and then stay. Before the first
// workers start, and again where torch's thread count has changed, torch's
// intra-op team of the calling thread is formed, so that the pool takes only
// the threads left beside it. A thread the system refuses to start (a
// process-count or memory limit) leaves fewer workers, and work that no
// worker has taken runs on the thread that waits for it: every call also
// completes on its caller alone. A forked child starts with an empty pool of
// its own. Nothing here touches a Python object: work that needs the GIL
// takes it itself, and its waiter releases it first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// The pool's functions are the library's interface; the modules are built
// with hidden symbols.
#define TRAZEL_WORKERS_API __attribute__((visibility("default")))

namespace trazel::workers {

struct Task;
using TaskRef = std::shared_ptr<Task>;

// Starts workers until `threads` run or the system refuses one; returns how
// many run. After a refusal no thread is tried again for a second. Called on
// any thread but a worker, it first forms that thread's torch team
// (torch_team.h).
TRAZEL_WORKERS_API size_t start(size_t threads);

// Queues fn for the workers (call start first to have any).
TRAZEL_WORKERS_API TaskRef submit(std::function<void()> fn);

// True once the task has ended.
TRAZEL_WORKERS_API bool done(const TaskRef& task);

// Returns when the task has ended, after running it on the calling thread if
// no worker has taken it yet; rethrows what it threw.
TRAZEL_WORKERS_API void wait(const TaskRef& task);

// Drops the task if no worker has taken it yet, or else waits for it to end;
// what it threw is not rethrown.
TRAZEL_WORKERS_API void drop(const TaskRef& task);

// body(0), ..., body(count - 1) spread over the calling thread and up to
// threads - 1 workers; returns when every call has ended and rethrows the
// first exception one of them threw (calls not yet begun then are skipped).
TRAZEL_WORKERS_API void parallel_each(int64_t count, size_t threads, const std::function<void(int64_t)>& body);

}  // namespace trazel::workers
