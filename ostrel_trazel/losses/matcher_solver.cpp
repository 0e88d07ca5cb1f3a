// SciPy's assignments of one forward call, solved in submission order on a
// thread of its own. SciPy 1.10 holds the GIL while it solves, so two
// assignments never run at once; what runs beside one is the caller's next
// cost matrix, whose heavy part releases the GIL.
#include "matcher_parts.h"

#include <algorithm>
#include <utility>

#include "pyargs.h"

namespace trazel {
namespace matcher {

namespace {

using I64Array = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// SciPy's rows and columns as one (2, m) int64 host tensor, after checking
// that they index the (N, M) matrix. Needs the GIL.
at::Tensor solve(const py::object& costs, int64_t N, int64_t M) {
  py::tuple rc = py::reinterpret_borrow<py::tuple>(imports().linear_sum_assignment(costs));
  I64Array rows(rc[0]), cols(rc[1]);
  const int64_t m = std::min(N, M);
  if (rows.ndim() != 1 || cols.ndim() != 1 || rows.size() != m || cols.size() != m)
    raise_value("linear_sum_assignment returned an assignment of the wrong size");
  at::Tensor pairs = at::empty({2, m}, at::kLong);
  int64_t* dst = pairs.data_ptr<int64_t>();
  const int64_t *r = rows.data(), *c = cols.data();
  for (int64_t i = 0; i < m; ++i) {
    if (r[i] < 0 || r[i] >= N || c[i] < 0 || c[i] >= M)
      raise_value("linear_sum_assignment returned an index outside the cost matrix");
    dst[i] = r[i];
    dst[m + i] = c[i];
  }
  return pairs;
}

}  // namespace

AssignmentThread::~AssignmentThread() {
  py::gil_scoped_release nogil;
  stop();
}

void AssignmentThread::submit(py::array_t<double> costs, int64_t N, int64_t M) {
  // The GIL stays with the caller unless the queue is full: released here,
  // SciPy would take it at once and the caller would wait for the whole
  // assignment instead of computing the next costs beside it. At most
  // kQueued matrices wait beside the one being solved, so that the host
  // copies of a large batch are not all held at once.
  std::unique_lock<std::mutex> lock(mu_);
  if (!error_ && jobs_.size() - solved_ > kQueued) {
    lock.unlock();
    {
      py::gil_scoped_release nogil;
      std::unique_lock<std::mutex> wait(mu_);
      cv_.wait(wait, [&] { return error_ || jobs_.size() - solved_ <= kQueued; });
    }
    lock.lock();
  }
  if (error_) {
    const std::exception_ptr failed = error_;
    lock.unlock();
    std::rethrow_exception(failed);
  }
  jobs_.push_back({std::move(costs), N, M});
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

std::vector<at::Tensor> AssignmentThread::take_solved(bool wait_all) {
  if (wait_all) {
    py::gil_scoped_release nogil;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return error_ || solved_ == jobs_.size(); });
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (error_) std::rethrow_exception(error_);
  std::vector<at::Tensor> out;
  out.swap(pairs_);
  return out;
}

void AssignmentThread::rethrow_own_error() {
  {
    py::gil_scoped_release nogil;
    stop();
  }
  if (error_) std::rethrow_exception(error_);
}

void AssignmentThread::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void AssignmentThread::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || solved_ < jobs_.size(); });
      if (stopping_) return;
      job = std::move(jobs_[solved_]);  // moves the reference: no GIL needed
    }
    at::Tensor pairs;
    std::exception_ptr err;
    {
      py::gil_scoped_acquire gil;
      try {
        pairs = solve(job.costs, job.N, job.M);
      } catch (...) {
        err = std::current_exception();
      }
      job.costs = py::object();
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (err) {
      error_ = err;
    } else {
      pairs_.push_back(std::move(pairs));
      ++solved_;
    }
    cv_.notify_all();
    if (err) return;
  }
}

}  // namespace matcher
}  // namespace trazel
