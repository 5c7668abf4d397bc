/*
 * Places Path among the module's globals, where write_quilor looks it up by name, then binds that
 * function and exports it alone through __all__.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/names.h"
#include "writer.h"

namespace py = pybind11;

ONDREL_MODULE(quilor, m) {
  m.doc() = "Native result writer: a QuilorDoc as one QuilorJSON file.";
  ondrel::import_names(m, "pathlib", {"Path"});
  ondrel::import_names(m, "ondrel_quilor.data.quilor_json", {"QuilorDoc"});
  ondrel::quilor::bind_quilor_writer(m);
  py::list all;
  all.append("write_quilor");
  m.attr("__all__") = all;
}
