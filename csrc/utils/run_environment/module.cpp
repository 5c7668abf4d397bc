#include <pybind11/pybind11.h>

#include "git_revision.h"
#include "snapshot.h"

namespace py = pybind11;

namespace {

// from ondrel_quilor import __version__
py::object package_version() {
  py::module_ root = py::module_::import("ondrel_quilor");
  if (!py::hasattr(root, "__version__")) {
    py::object file = py::getattr(root, "__file__", py::none());
    py::str where = file.is_none() ? py::str("unknown location") : py::str(file);
    py::str message = py::str("cannot import name '__version__' from 'ondrel_quilor' ({})").format(where);
    PyErr_SetImportError(message.ptr(), py::str("ondrel_quilor").ptr(), file.ptr());
    throw py::error_already_set();
  }
  return root.attr("__version__");
}

}  // namespace

PYBIND11_MODULE(run_environment, m) {
  m.doc() = "Environment snapshot stored in checkpoints and printed by ``check-env --json``.";
  m.attr("platform") = py::module_::import("platform");
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("sys") = py::module_::import("sys");
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  m.attr("Any") = py::module_::import("typing").attr("Any");
  m.attr("__version__") = package_version();

  py::options options;
  options.disable_function_signatures();
  ondrel::run_environment::bind_git_sha(m);
  ondrel::run_environment::bind_collect_env(m);
}
