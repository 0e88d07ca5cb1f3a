// Tensor helpers shared by the torch extension modules.
#pragma once

#include "torch_pch.h"

#include <string>

#include "pyargs.h"

namespace trazel {

// A tensor's shape written as a Python tuple: (B, N, K) -> "(2, 300, 3)".
inline std::string shape_of(const at::Tensor& t) { return shape_str(t.sizes()); }

// A 32-bit float copy for arithmetic (half and bfloat16 have gaps on CPU);
// the tensor itself when it already is float32, so autograd flows through.
inline at::Tensor f32(const at::Tensor& t) { return t.scalar_type() == at::kFloat ? t : t.to(at::kFloat); }

// The names a loss module binds at load, as `import torch`,
// `import torch.nn.functional as F` and `from torch import Tensor` would.
inline void bind_torch_names(py::module_& m) {
  py::module_ torch = py::module_::import("torch");
  m.attr("torch") = torch;
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("Tensor") = torch.attr("Tensor");
}

// The tensor behind a tensor argument; a type error naming it otherwise.
inline at::Tensor tensor_arg(py::handle v, const std::string& name) {
  if (!THPVariable_Check(v.ptr())) raise_type(name + " must be a Tensor, got " + type_name(v));
  return THPVariable_Unpack(v.ptr());
}

}  // namespace trazel
