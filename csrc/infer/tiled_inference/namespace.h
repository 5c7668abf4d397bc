#pragma once
// Name lookups the way the module's own code sees them: module globals read
// at each use, call-time `from ... import ...`, and exact-count unpacking.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <vector>

#include "common/convert.h"

namespace ondrel::tiled {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.infer.tiled_inference";

// The module's current binding of `name`; rebinding it in the module shows here.
py::object global(const char* name);

// `from <module> import <name>`, raising ImportError as the interpreter does.
py::object import_from(const char* module, const char* name);

// `a, b, ... = value` with exactly `count` targets.
std::vector<py::object> unpack_exact(py::handle value, std::size_t count);

// value[index] with any index object.
py::object item(py::handle value, py::handle index);

// `with manager: return body()`.
template <typename Body>
py::object with_context(const py::object& manager, Body&& body) {
  py::object exit = manager.attr("__exit__");
  manager.attr("__enter__")();
  py::object result;
  try {
    result = body();
  } catch (py::error_already_set& e) {
    py::object suppress = exit(e.type(), e.value(), e.trace());
    if (!py_truth(suppress)) throw;
    return py::none();
  }
  exit(py::none(), py::none(), py::none());
  return result;
}

}  // namespace ondrel::tiled
