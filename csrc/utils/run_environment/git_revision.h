#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::run_environment {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.utils.run_environment";

// The module's global `name` as it stands now.
py::object global(const char* name);

// git_sha(root=None): the short revision of the work tree holding `root`, or None.
// Names are read from the module's namespace at each call.
py::object git_sha(const py::object& root);

void bind_git_sha(py::module_& m);

}  // namespace ondrel::run_environment
