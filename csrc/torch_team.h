// torch's intra-op team, formed on the calling thread before the worker pool
// takes threads of its own. libgomp forms a thread's team at its first
// parallel region and ends the process when the system refuses one of its
// threads; the pool, which can do with fewer threads, must not hold those
// that the team still needs. Part of libtrazel_workers: the library does not
// link torch, it reaches the libtorch that the process has loaded, if any.
#pragma once

namespace trazel::workers {

// Where the process has loaded libtorch and torch runs more than one thread
// on this thread, runs one empty parallel region of torch's OpenMP runtime
// on it, which forms the team that torch's next parallel operation here
// would form (libgomp keeps a team's threads for later regions). Does it
// again only once torch's thread count has grown past the team formed.
void form_torch_team();

}  // namespace trazel::workers
