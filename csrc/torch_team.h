// torch's threads beside the worker pool's. Part of libtrazel_workers: the
// library does not link torch, it reaches the libtorch that the process has
// loaded, if any. The pool itself calls none of this: work that runs no
// torch operation leaves torch's state and threads as they were.
//
// A module that runs torch operations itself forms torch's intra-op team on
// its calling thread before it takes workers. libgomp forms a thread's team
// at its first parallel region and ends the process when the system refuses
// one of its threads; the workers, which can do with fewer threads, must not
// hold those that the team still needs. The team is the one that the
// module's own parallel torch operations on that thread form.
#pragma once

#include "workers.h"

namespace trazel::workers {

// Where the process has loaded libtorch and torch runs more than one thread
// on this thread, runs one empty parallel region of torch's OpenMP runtime
// on it, which forms the team that torch's next parallel operation here
// would form (libgomp keeps a team's threads for later regions). Does it
// again only where torch's thread count here has changed since. Runs
// torch's per-thread set-up on this thread, as torch's first operation here
// does: for a thread that runs torch itself.
TRAZEL_WORKERS_API void form_torch_team();

// For work that runs torch operations on a worker: keeps them on this thread
// (torch's thread count here 1, so that no worker starts a team of its own).
// torch's per-thread set-up is marked done instead of run: after a
// torch.set_num_threads it rebuilds torch's process-wide pthreadpool, new
// threads first, which a worker has no need of and which hangs where the
// system refuses them. Where this torch has no such mark, the set-up runs.
TRAZEL_WORKERS_API void keep_torch_on_this_thread();

}  // namespace trazel::workers
