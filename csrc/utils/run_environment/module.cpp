/*
 * Builds the Python module by filling its namespace first and then binding the two functions. The
 * bound code looks up Path, subprocess, sys, platform and __version__ by these attribute names, so
 * renaming one breaks calls at run time.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "common/names.h"
#include "git_revision.h"
#include "snapshot.h"

namespace py = pybind11;

ONDREL_MODULE(run_environment, m) {
  m.doc() = "Environment snapshot stored in checkpoints and printed by ``check-env --json``.";
  m.attr("platform") = py::module_::import("platform");
  m.attr("subprocess") = py::module_::import("subprocess");
  m.attr("sys") = py::module_::import("sys");
  ondrel::import_names(m, "pathlib", {"Path"});
  ondrel::import_names(m, "typing", {"Any"});
  ondrel::import_names(m, "ondrel_quilor", {"__version__"});

  ondrel::run_environment::bind_git_sha(m);
  ondrel::run_environment::bind_collect_env(m);
}
