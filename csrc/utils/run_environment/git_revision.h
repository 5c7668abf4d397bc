#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::run_environment {

namespace py = pybind11;

// git_sha(root=None): the short revision of the work tree holding `root`, or None.
// Names are read from the namespace of `module` at each call.
py::object git_sha(const py::module_& module, const py::object& root);

void bind_git_sha(py::module_& m);

}  // namespace ondrel::run_environment
