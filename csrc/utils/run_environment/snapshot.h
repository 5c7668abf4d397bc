#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::run_environment {

namespace py = pybind11;

// collect_env(): the environment snapshot, a new dict with keys in fixed order.
py::dict collect_env();

void bind_collect_env(py::module_& m);

}  // namespace ondrel::run_environment
