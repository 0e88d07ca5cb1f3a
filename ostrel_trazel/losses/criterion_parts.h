// The pieces of the training criterion, one file each: configuration and
// weights, the forward pass, the matched-layer losses, the denoising losses.
#pragma once

#include "torch_pch.h"
#include "tensors.h"

#include <string>

#include "pyargs.h"
#include "pyclass.h"

namespace trazel {
namespace criterion {

// The four per-layer loss keys, their configuration keys and their
// denoising keys, in table order.
constexpr int kNumTerms = 4;
extern const char* const kLayerKeys[kNumTerms];
extern const char* const kCfgKeys[kNumTerms];
extern const char* const kDnKeys[kNumTerms];

// A name of the module's namespace (its imports, such as the loss terms),
// looked up at call time as Python code would.
py::object global(const char* name);

// `points.sum() * 0.0`: a zero that keeps the graph of `t` connected.
inline at::Tensor connected_zero(const at::Tensor& t) { return t.sum() * 0.0; }

// The vertex, direction and pad terms of one layer under `keys`: the three
// results of `_point_terms(pred, gt, valid)`, or, with nothing to supervise
// (terms a null object), one connected zero of `points` shared by all three.
inline void put_vertex_terms(py::dict& out, const char* const (&keys)[3], py::object terms,
                             const at::Tensor& points) {
  if (!terms) {
    py::object zero = py::cast(connected_zero(points));
    for (const char* k : keys) out[k] = zero;
    return;
  }
  py::sequence t = py::reinterpret_borrow<py::sequence>(terms);
  for (size_t i = 0; i < 3; ++i) out[keys[i]] = t[i];
}

// A 0-dim 32-bit float max(count, 1) on `device`: a loss normaliser.
inline at::Tensor count_norm(int64_t count, const at::Device& device) {
  return at::full({}, static_cast<double>(count < 1 ? 1 : count), at::TensorOptions().dtype(at::kFloat).device(device));
}

// configuration and weights
py::object resolve_loss_cfg(py::object cfg_loss);
void init(py::object self, py::object labelspace, py::object cfg_loss, py::object num_decoder_layers);
py::object weight_for(py::object self, py::object key);

// forward pass
py::dict forward(py::object self, py::object outputs, py::object targets);
void check_layer(py::object self, py::object logits, py::object points, py::object name);

// matched layers
py::tuple point_terms(py::object self, py::object pred, py::object gt, py::object valid);
py::dict tile_targets(py::object targets, py::object k);
py::dict matched_losses(py::object self, py::object logits, py::object points, py::object targets, py::object k);

// denoising layers
py::dict dn_losses(py::object self, py::object logits, py::object points, py::object targets, py::object gt_index,
                   py::object is_negative);

}  // namespace criterion
}  // namespace trazel
