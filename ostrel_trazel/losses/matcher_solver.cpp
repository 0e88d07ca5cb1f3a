// SciPy's assignments of one forward call, solved on the worker pool while
// the caller computes the next image's costs. SciPy 1.10 holds the GIL while
// it solves, so two assignments never run at once; what runs beside one is
// the caller's next cost matrix, whose heavy part releases the GIL.
#include "matcher_parts.h"

#include <algorithm>
#include <utility>

#include "pyargs.h"
#include "torch_team.h"
#include "workers.h"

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

void Assignments::hold_workers() {
  if (crew_) return;
  workers::form_torch_team();
  crew_.emplace(1);
}

Assignments::~Assignments() {
  py::gil_scoped_release nogil;
  for (const std::unique_ptr<Job>& job : jobs_)
    if (job->task) workers::drop(job->task);
}

bool Assignments::solved(const Job& job) { return !job.task || workers::done(job.task); }

void Assignments::wait_for(const Job& job) {
  if (!job.task) return;
  py::gil_scoped_release nogil;  // the job takes the GIL to solve
  workers::wait(job.task);
}

void Assignments::submit(py::array_t<double> costs, int64_t N, int64_t M) {
  // The GIL stays with the caller unless the queue is full: released here,
  // SciPy would take it at once and the caller would wait for the whole
  // assignment instead of computing the next costs beside it. At most
  // kQueued matrices wait beside the one being solved, so that the host
  // copies of a large batch are not all held at once.
  auto unsolved = [](const std::unique_ptr<Job>& j) { return !solved(*j); };
  while (std::count_if(jobs_.begin(), jobs_.end(), unsolved) > static_cast<std::ptrdiff_t>(kQueued))
    wait_for(**std::find_if(jobs_.begin(), jobs_.end(), unsolved));
  hold_workers();
  jobs_.push_back(std::make_unique<Job>());
  Job* job = jobs_.back().get();
  job->costs = std::move(costs);
  if (crew_->workers() == 0) {  // no worker: solved here, as a plain loop would
    job->pairs = solve(job->costs, N, M);
    return;
  }
  job->task = crew_->submit([job, N, M] {
    py::gil_scoped_acquire gil;
    job->pairs = solve(job->costs, N, M);
  });
}

std::vector<at::Tensor> Assignments::take_solved(bool wait_all) {
  std::vector<at::Tensor> out;
  while (!jobs_.empty() && (wait_all || solved(*jobs_.front()))) {
    wait_for(*jobs_.front());  // rethrows the job's error; the job stays for rethrow_earlier_error
    out.push_back(std::move(jobs_.front()->pairs));
    jobs_.pop_front();
  }
  return out;
}

void Assignments::rethrow_earlier_error() {
  while (!jobs_.empty()) {
    wait_for(*jobs_.front());
    jobs_.pop_front();
  }
}

}  // namespace matcher
}  // namespace trazel
