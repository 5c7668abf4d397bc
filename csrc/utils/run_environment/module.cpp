#include <pybind11/pybind11.h>

#include "common/classes.h"
#include "common/convert.h"

namespace py = pybind11;

PYBIND11_MODULE(run_environment, m) {
  m.def("_probe", [](py::object v) { return ondrel::to_int64(v); }, py::arg("v"));
}
