#pragma once
// Attaching C++ methods that replace what a base class defines (such as
// torch.nn.Module.forward): no overload chain with the inherited attribute.

#include <pybind11/pybind11.h>

#include <utility>

namespace ondrel::centernet {

template <typename Func, typename... Extra>
void def_own_method(const pybind11::object& cls, const char* name, Func&& f, const Extra&... extra) {
  pybind11::cpp_function cf(std::forward<Func>(f), pybind11::name(name), pybind11::is_method(cls), extra...);
  pybind11::setattr(cls, name, cf);
}

// `__init__` of an interpreter class. pybind11 treats every function named
// __init__ as a constructor of its own classes (it would look for a C++
// instance in `self`); this one is a plain method, so that flag is cleared.
template <typename Func, typename... Extra>
void def_init(const pybind11::object& cls, Func&& f, const Extra&... extra) {
  pybind11::cpp_function cf(std::forward<Func>(f), pybind11::name("__init__"), pybind11::is_method(cls), extra...);
  PyObject* func = PyInstanceMethod_Check(cf.ptr()) ? PyInstanceMethod_GET_FUNCTION(cf.ptr()) : cf.ptr();
  auto record = pybind11::reinterpret_borrow<pybind11::capsule>(PyCFunction_GET_SELF(func));
  record.get_pointer<pybind11::detail::function_record>()->is_constructor = false;
  pybind11::setattr(cls, "__init__", cf);
}

}  // namespace ondrel::centernet
