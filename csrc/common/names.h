#pragma once
// Names as a module's own code reaches them at call time.

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace ondrel {

namespace py = pybind11;

// The global `name` of the module `module_name` as it stands now: the
// module's binding, else the builtin of that name, else NameError, as a
// Python function's global look-up.
py::object module_global(const char* module_name, const char* name);

// What a Python module's namespace holds from import on: `__builtins__`, the
// builtins module's dict. exec_module (module_init.h) calls it before a module's body.
void init_module_namespace(py::module_& m);

// `from <module> import <name>`, raising ImportError as the interpreter does.
py::object import_from(const char* module, const char* name);

// `from <module> import <names...>` at the top of the module `m`.
void import_names(py::module_& m, const char* module, std::initializer_list<const char*> names);

}  // namespace ondrel
