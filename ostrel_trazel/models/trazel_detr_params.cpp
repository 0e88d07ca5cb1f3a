// TrazelDETR parameter counts and optimizer parameter groups.
#include "trazel_detr.h"

#include <set>
#include <utility>

#include "pyclass.h"

namespace trazel {
namespace detr {

// Counts parameters and sorts the trainable ones into optimizer groups by learning-rate kind and
// weight decay. param_groups first collects the names owned by embedding layers, then walks the
// named parameters once, opening a bucket when a new combination appears, and finally turns the
// buckets into dicts in that first-seen order. Both operations rely on PyTorch listing a shared
// parameter once, so a tied weight is neither counted nor optimised twice.
py::int_ num_params(py::object self, py::object trainable_only) {
  const bool trainable = truth(trainable_only);
  py::object total = py::int_(0);
  for (py::handle p : self.attr("parameters")()) {
    if (trainable && !truth(p.attr("requires_grad"))) continue;
    total = total + p.attr("numel")();
  }
  return py::int_(total);
}

namespace {

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// Full names of the parameters owned directly by embedding layers.
std::set<std::string> embedding_parameter_names(py::object self) {
  std::set<std::string> names;
  py::object embedding = import_attr("torch.nn", "Embedding");
  for (py::handle entry : self.attr("named_modules")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    if (!py::isinstance(pair[1], embedding)) continue;
    const std::string path = pair[0].cast<std::string>();
    // Without recursion the names are relative to this layer, and joining them to its path gives
    // the same full names that named_parameters yields on the detector.
    for (py::handle own : pair[1].attr("named_parameters")(py::arg("recurse") = false)) {
      names.insert(path + "." + py::reinterpret_borrow<py::tuple>(own)[0].cast<std::string>());
    }
  }
  return names;
}

const char* kind_of(const std::string& name) {
  // Tested first, so a backbone parameter whose name contains ref_init still gets the backbone
  // rate.
  if (starts_with(name, "backbone.")) return "backbone";
  if (contains(name, "sampling_offsets") || contains(name, "ref_init")) return "offsets";
  return "main";
}

struct Bucket {
  std::string kind;
  bool decay;
  py::list params;
};

}  // namespace

py::list param_groups(py::object self, py::object lr, py::object lr_backbone_mult, py::object lr_offsets_mult,
                      py::object weight_decay) {
  const double base = arg_float(lr, "lr");
  const double backbone_mult = arg_float(lr_backbone_mult, "lr_backbone_mult");
  const double offsets_mult = arg_float(lr_offsets_mult, "lr_offsets_mult");
  const double decay_value = arg_float(weight_decay, "weight_decay");

  const std::set<std::string> embeddings = embedding_parameter_names(self);
  std::vector<Bucket> buckets;
  for (py::handle entry : self.attr("named_parameters")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
    py::handle p = pair[1];
    if (!truth(p.attr("requires_grad"))) continue;
    const std::string name = pair[0].cast<std::string>();
    const std::string kind = kind_of(name);
    // Scalars and vectors, such as biases and normalisation weights, are exempt from decay by
    // dimension. level_embed is a bare two-dimensional parameter outside any embedding layer, so
    // it has to be named.
    const bool no_decay = p.attr("ndim").cast<int64_t>() <= 1 || ends_with(name, ".bias") ||
                          embeddings.count(name) > 0 || name == "level_embed";
    Bucket* bucket = nullptr;
    for (auto& b : buckets)
      if (b.kind == kind && b.decay == !no_decay) bucket = &b;
    if (!bucket) {
      buckets.push_back({kind, !no_decay, py::list()});
      // Taken after push_back, because growing the vector can move its elements; the pointer is
      // not kept beyond this iteration.
      bucket = &buckets.back();
    }
    bucket->params.append(p);
  }

  py::list groups;
  for (const auto& b : buckets) {
    // With lr 1e-4 and a backbone multiplier of 0.1, backbone groups get 1e-5, while main groups
    // keep 1e-4.
    const double mult = b.kind == "backbone" ? backbone_mult : b.kind == "offsets" ? offsets_mult : 1.0;
    py::dict g;
    g["name"] = py::str(b.kind + (b.decay ? "_decay" : "_no_decay"));
    g["params"] = b.params;
    g["lr"] = py::float_(base * mult);
    g["lr_mult"] = py::float_(mult);
    g["weight_decay"] = py::float_(b.decay ? decay_value : 0.0);
    groups.append(g);
  }
  return groups;
}

}  // namespace detr
}  // namespace trazel
