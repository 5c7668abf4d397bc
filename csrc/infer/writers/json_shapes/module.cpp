/*
 * Assembles the Python module for the JSON writer: imported names are set as module attributes
 * first, then the two binders add their functions.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/names.h"
#include "paths.h"
#include "shapes.h"

namespace py = pybind11;

ONDREL_MODULE(json_shapes, m) {
  m.doc() = "LabelMe JSON result writer: one file per image, open polylines as line / linestrip shapes.";
  m.attr("json") = py::module_::import("json");
  m.attr("os") = py::module_::import("os");
  ondrel::import_names(m, "pathlib", {"Path"});
  ondrel::import_names(m, "ondrel_quilor.data.quilor_json", {"QuilorDoc"});
  ondrel::json_shapes::bind_image_path(m);
  ondrel::json_shapes::bind_json_shapes(m);
  // Restricts `import *` to the writer, keeping json, os and Path out.
  py::list all;
  all.append("write_json_shapes");
  m.attr("__all__") = all;
}
