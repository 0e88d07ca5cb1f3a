// Test-only module exposing the shared helpers of csrc/ to pytest.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "arrays.h"
#include "pymodule.h"
#include "pyargs.h"
#include "pyclass.h"

namespace py = pybind11;
using namespace trazel;

namespace {

// Wraps the shared C++ helpers so that tests can call them from Python. The argument converters
// become plain functions with a fixed label for their messages, the class builders are exercised
// through three small sample classes, and the scope guards are tested by running a callable inside
// them. The module entry calls the three definition functions in turn, and they share nothing but
// the module.
void def_args(py::module_& m) {
  m.def("arg_int", [](py::object v) { return arg_int(v, "value"); });
  m.def("arg_pyint", [](py::object v) { return arg_pyint(v, "value"); });
  m.def("arg_float", [](py::object v) { return arg_float(v, "value"); });
  m.def("truth", [](py::object v) { return truth(v); });
  m.def("arg_dict", [](py::object v) { return arg_dict(v, "value"); });
  m.def("arg_list", [](py::object v) { return arg_list(v, "value"); });
  m.def("arg_tuple", [](py::object v) { return arg_tuple(v, "value"); });
  m.def("arg_str", [](py::object v) { return arg_str(v, "value"); });
  // Bound to cfg_pyint, which yields a Python integer, and not to the cfg_int that the detector
  // uses for its int64_t values.
  m.def("cfg_int", [](py::object v) { return cfg_pyint(v); });
  m.def("cfg_float", [](py::object v) { return cfg_float(v); });
  m.def("cfg_str", [](py::object v) { return cfg_str(v); });
  m.def("cfg_list", [](py::object v) { return cfg_list(v); });
  m.def("repr", [](py::object v) { return repr_of(v); });
  m.def("shape_str", [](std::vector<long long> dims) { return shape_str(dims); });
  m.def("sorted_keys_str", [](std::vector<std::string> keys) { return sorted_keys_str(keys); });
  // A round trip: the value is written as a line and parsed again, so a test can compare the
  // result with its input.
  m.def("to_line", [](py::object v) { return from_line(to_line(v)); });
}

void def_classes(py::module_& m) {
  ClassBuilder plain(m, "Counter", py::tuple(), "A plain class keeping its state in __dict__.");
  plain.method("__init__", [](py::object self, py::object start) { self.attr("count") = start; },
               py::arg("self"), py::arg("start") = 0);
  plain.method("bump", [](py::object self) {
    // Python addition on the instance attribute, so the count is not bound to a C++ integer width.
    self.attr("count") = py::object(self.attr("count")) + py::int_(1);
    return self.attr("count");
  });
  plain.property("double", [](py::object self) { return py::object(self.attr("count")) * py::int_(2); });
  // Calls the class it receives, so a subclass gets an instance of itself, starting at 5.
  plain.classmethod("make", [](py::object cls) { return cls(py::int_(5)); });
  plain.staticmethod("twice", [](int x) { return 2 * x; });
  plain.build();

  ClassBuilder rec(m, "Record");
  rec.method("__post_init__", [](py::object self) {
    if (arg_float(self.attr("width"), "width") < 0) raise_value("width must be >= 0");
    // Runs after the generated __init__ has set the fields, so an integer width of 3 is stored as
    // 3.0.
    self.attr("width") = py::float_(arg_float(self.attr("width"), "width"));
  });
  py::list fields;
  // Fields without a default must come before those with one, as dataclasses require.
  fields.append(dc_field("name", import_attr("builtins", "str")));
  fields.append(dc_field("width", import_attr("builtins", "float"), py::float_(1.0)));
  // The factory gives each record its own list; a shared default would leak tags between records.
  fields.append(dc_field_factory("tags", import_attr("builtins", "list"), import_attr("builtins", "list")));
  build_dataclass(rec, m, "Record", fields);

  ClassBuilder net = nn_module_class(m, "Scale", "Multiplies by a learnt factor.");
  net.method("__init__", [](py::object self, py::object n) {
    // Has to come before the Linear layer is assigned, since PyTorch rejects submodules on an
    // uninitialised module.
    nn_module_init(self);
    py::object torch = py::module_::import("torch");
    self.attr("lin") = torch.attr("nn").attr("Linear")(arg_int(n, "n"), 1);
    self.attr("register_buffer")("steps", torch.attr("zeros")(1));
  }, py::arg("self"), py::arg("n"));
  net.method("forward", [](py::object self, py::object x) { return self.attr("lin")(x); },
             py::arg("self"), py::arg("x"));
  net.property("width", [](py::object self) { return self.attr("lin").attr("in_features"); });
  net.build();
}

void def_guards(py::module_& m) {
  m.def("under_no_grad", [](py::object fn) {
    // The named local lives until the lambda returns, so fn runs under the guard, which is also
    // released if fn throws. An unnamed temporary would end before the call.
    NoGradMode g;
    return fn();
  });
  m.def("under_autocast_off", [](std::string device, py::object fn) {
    AutocastOff g(device);
    return fn();
  });
}

}  // namespace

TRAZEL_MODULE(trazel_probe, m) {
  def_args(m);
  def_classes(m);
  def_guards(m);
}
