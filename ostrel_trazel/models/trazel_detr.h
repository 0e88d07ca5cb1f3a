// TrazelDETR's operations, bound as a torch.nn.Module subclass in
// trazel_detr.cpp. Every operation looks its building blocks up in the
// module's namespace (`mod`), as a Python module looks up its globals.
#pragma once

#include "torch_pch.h"

#include <string>
#include <vector>

#include "tensors.h"

namespace trazel {
namespace detr {

namespace py = pybind11;

extern const std::vector<const char*> MODEL_KEY_NAMES;
extern const std::vector<const char*> DN_KEY_NAMES;

void init(py::handle mod, py::object self, py::object labelspace, py::object cfg_model);

py::int_ num_queries(py::object self);
py::dict forward(py::handle mod, py::object self, py::object images, py::object targets);
py::list split_outputs(py::object self, py::object hs_list, py::object pts_list, py::object start,
                       py::object stop);
py::object level_wh(py::object self, py::object shapes, const at::Tensor& ref);

py::int_ num_params(py::object self, py::object trainable_only);
py::list param_groups(py::object self, py::object lr, py::object lr_backbone_mult, py::object lr_offsets_mult,
                      py::object weight_decay);

}  // namespace detr
}  // namespace trazel
