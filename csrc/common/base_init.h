#pragma once
// __init__ of a class built in C++ that starts as a Python one calling
// super().__init__(): the next class after the defining one in the instance's
// method resolution order runs, so a mixin placed before the base runs too.
//
//   def_method(cls, "__init__", after_base_init(cls, &init), {Param("x")});
//   // init(self, x) runs once super(cls, self).__init__() has returned.

#include <pybind11/pybind11.h>

#include <utility>

namespace ondrel {

namespace py = pybind11;

// super(cls, self).__init__()
void init_base(const py::handle& cls, const py::handle& self);

// An __init__ body for `cls`: initialises the base, then runs body(self, args...).
template <typename Self, typename... Args>
auto after_base_init(py::object cls, void (*body)(Self, Args...)) {
  return [cls = std::move(cls), body](py::object self, Args... args) {
    init_base(cls, self);
    body(self, std::forward<Args>(args)...);
  };
}

}  // namespace ondrel
