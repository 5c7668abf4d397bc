#pragma once
// Runs a stretch of pure C++ work with the interpreter lock released, as the tensor
// library's own operators do, and retakes it on every exit path, exceptions included.
// The work must not create, copy or destroy an interpreter object, nor raise one of
// its errors (py::error_already_set): convert arguments and check them before, build
// interpreter results after. C++ exceptions (c10::Error, std::exception) pass through.
// Worth it only for a stretch long enough to outweigh the retake.

#include <pybind11/pybind11.h>

#include <utility>

namespace ondrel {

template <class Work>
auto without_gil(Work&& work) {
  pybind11::gil_scoped_release released;
  return std::forward<Work>(work)();
}

}  // namespace ondrel
