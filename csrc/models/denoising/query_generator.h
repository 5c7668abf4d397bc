#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::denoising {

namespace py = pybind11;

// DNQueryGenerator: a torch.nn.Module subclass with C++ methods.
void bind_query_generator(py::module_& m);

}  // namespace ondrel::denoising
