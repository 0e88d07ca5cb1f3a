// Declarations shared by the source files of the matcher module.
#pragma once

#include "torch_pch.h"

#include <pybind11/numpy.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tensors.h"

namespace trazel {
namespace matcher {
namespace py = pybind11;

// Stands in for NaN and +inf costs before the assignment (and -_BIG for -inf).
constexpr double kBig = 1e6;

// Objects imported at module load and used on every call.
struct Imports {
  py::object focal_match_cost;
  py::object linear_sum_assignment;
};
Imports& imports();

// Raises unless points is (M, P, 2).
void check_points_shape(const at::Tensor& points);

// Each padded polyline (M, P, 2) in reversed vertex order: the valid prefix
// reversed, the remaining slots re-filled with the new last vertex.
at::Tensor reverse_padded_points(const at::Tensor& points, const at::Tensor& valid);

// (N, M) mean L1 vertex distance over each instance's valid slots.
at::Tensor masked_l1_matrix(const at::Tensor& pred, const at::Tensor& gt, const at::Tensor& valid);

// (masked_l1_matrix(pred, gt_fwd, valid), masked_l1_matrix(pred, gt_rev, valid)),
// the same values computed in one pass over the queries.
std::pair<at::Tensor, at::Tensor> masked_l1_pair(const at::Tensor& pred, const at::Tensor& gt_fwd,
                                                 const at::Tensor& gt_rev, const at::Tensor& valid);

// body(0) ... body(count - 1) spread over the calling thread and torch's
// inter-op pool (at most at::get_num_threads() threads); returns when all
// have run and rethrows the first exception one of them raised.
void parallel_each(int64_t count, const std::function<void(int64_t)>& body);

// SciPy's assignment of each submitted (N, M) float64 cost matrix, solved in
// submission order on a thread of its own while the caller goes on. Every
// method but the destructor is called with the GIL held.
class AssignmentThread {
 public:
  AssignmentThread() = default;
  AssignmentThread(const AssignmentThread&) = delete;
  AssignmentThread& operator=(const AssignmentThread&) = delete;
  ~AssignmentThread();  // lets the current job end, then joins

  // Rethrows the error of an earlier job that failed.
  void submit(py::array_t<double> costs, int64_t N, int64_t M);
  // The (2, m) int64 host tensors of rows and columns of the jobs solved
  // since the last call, in submission order; with wait_all, after every job
  // submitted so far. Rethrows the error of the first job that failed.
  std::vector<at::Tensor> take_solved(bool wait_all);
  // Stops the thread; rethrows its error if a job failed.
  void rethrow_own_error();

 private:
  struct Job {
    py::object costs;
    int64_t N = 0, M = 0;
  };
  void run();
  void stop();
  static constexpr size_t kQueued = 2;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  std::vector<at::Tensor> pairs_;
  size_t solved_ = 0;
  bool stopping_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// PolylineHungarianMatcher.cost_matrix: (cost, l1_fwd, l1_rev) of one image.
py::tuple cost_matrix(py::object self, py::object pred_logits, py::object pred_points, py::object labels,
                      py::object points, py::object valid);

// PolylineHungarianMatcher.forward: one (query_idx, gt_idx, reversed) per image.
py::list match_images(py::object self, py::object pred_logits, py::object pred_points, py::object targets);

}  // namespace matcher
}  // namespace trazel
