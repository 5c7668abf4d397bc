#pragma once
// Names of the module and how its own namespace is read at call time.

#include <pybind11/pybind11.h>

#include "common/names.h"

namespace ondrel::centernet_model {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.models.centernet_model";

inline constexpr double kCenterPriorBias = -2.19;
inline constexpr double kNegLogit = -10000.0;

// A global of this module as it stands now (the interpreter's lookup of a
// module-level name at each use).
inline py::object global(const char* name) { return module_global(kModuleName, name); }

}  // namespace ondrel::centernet_model
