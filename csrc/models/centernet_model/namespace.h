#pragma once
// Names of the module and how its own namespace is read at call time.

#include <pybind11/pybind11.h>

namespace ondrel::centernet {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.models.centernet_model";

inline constexpr double kCenterPriorBias = -2.19;
inline constexpr double kNegLogit = -10000.0;

// A global of this module as it stands now (the interpreter's lookup of a
// module-level name at each use).
inline py::object module_global(const char* name) {
  return py::module_::import(kModuleName).attr(name);
}

}  // namespace ondrel::centernet
