// Declarations shared by the source files of the matcher module.
#pragma once

#include "torch_pch.h"

#include <pybind11/numpy.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tensors.h"
#include "workers.h"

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

// body(0) ... body(count - 1) spread over the calling thread and the worker
// pool (at most at::get_num_threads() threads in all), each under the
// caller's torch thread-local state; returns when all have run and rethrows
// the first exception one of them raised.
void parallel_each(int64_t count, const std::function<void(int64_t)>& body);

// SciPy's assignment of each submitted (N, M) float64 cost matrix, solved on
// the worker pool while the caller goes on, or at once on the caller when
// the pool has no worker. The workers are held from the first hold_workers
// (or submit) to destruction. Every method is called with the GIL held.
class Assignments {
 public:
  Assignments() = default;
  Assignments(const Assignments&) = delete;
  Assignments& operator=(const Assignments&) = delete;
  ~Assignments();  // drops the jobs no worker has taken, waits for the others

  // Forms torch's team of this thread, then holds the workers, once: called
  // before the first image's costs, whose work on the pool (parallel_each)
  // then finds them started, as every later image's does.
  void hold_workers();
  // Queues the matrix, after waiting (GIL released) while more than kQueued
  // matrices wait unsolved; with no worker, solves it at once.
  void submit(py::array_t<double> costs, int64_t N, int64_t M);
  // The (2, m) int64 host tensors of rows and columns of the oldest jobs
  // that are solved, in submission order; with wait_all, of every job.
  // Rethrows the error of the first job that failed.
  std::vector<at::Tensor> take_solved(bool wait_all);
  // Solves the jobs not taken yet, in order, and rethrows the error of the
  // first that failed; returns when none did.
  void rethrow_earlier_error();

 private:
  struct Job {
    py::object costs;
    at::Tensor pairs;
    workers::TaskRef task;  // none when solved on the caller
  };
  static bool solved(const Job& job);
  static void wait_for(const Job& job);
  static constexpr size_t kQueued = 2;

  std::optional<workers::Crew> crew_;
  std::deque<std::unique_ptr<Job>> jobs_;  // submitted and not taken yet
};

// PolylineHungarianMatcher.cost_matrix: (cost, l1_fwd, l1_rev) of one image.
py::tuple cost_matrix(py::object self, py::object pred_logits, py::object pred_points, py::object labels,
                      py::object points, py::object valid);

// PolylineHungarianMatcher.forward: one (query_idx, gt_idx, reversed) per image.
py::list match_images(py::object self, py::object pred_logits, py::object pred_points, py::object targets);

}  // namespace matcher
}  // namespace trazel
