// The prediction heads' constructors and forward passes, bound as
// torch.nn.Module subclasses in heads.cpp.
#pragma once

#include "torch_pch.h"

#include "tensors.h"

namespace trazel {
namespace heads {

namespace py = pybind11;

void mlp_init(py::object self, py::object in_dim, py::object hidden_dim, py::object out_dim,
              py::object num_layers);
py::object mlp_forward(py::object self, py::object x);

// Reads the bias prior PRIOR_BIAS from `module` once proj is built.
void class_head_init(py::object self, py::object d_model, py::object num_classes, py::object p_max,
                     py::handle module);
at::Tensor class_head_forward(py::object self, const at::Tensor& hs);

void point_head_init(py::object self, py::object mlp_class, py::object d_model, py::object hidden_dim,
                     py::object num_layers);
at::Tensor point_head_forward(py::object self, const at::Tensor& hs);

void heatmap_head_init(py::object self, py::object in_ch, py::object mid, py::object num_classes,
                       py::object prior_bias);
at::Tensor heatmap_head_forward(py::object self, py::object p2);

// Group count of a GroupNorm over `mid` channels: 32 halved until it divides.
int64_t heatmap_groups(int64_t mid);

}  // namespace heads
}  // namespace trazel
