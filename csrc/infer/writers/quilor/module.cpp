#include <pybind11/pybind11.h>

#include "writer.h"

namespace py = pybind11;

PYBIND11_MODULE(quilor, m) {
  m.doc() = "Native result writer: a QuilorDoc as one QuilorJSON file.";
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("QuilorDoc") = py::module_::import("ondrel_quilor.data.quilor_json").attr("QuilorDoc");
  ondrel::quilor::bind_quilor_writer(m);
  py::list all;
  all.append("write_quilor");
  m.attr("__all__") = all;
}
