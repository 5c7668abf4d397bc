#pragma once
// Methods of interpreter classes that replace an inherited attribute of the
// same name (torch.nn.Module.__init__, forward, ...) instead of chaining an
// overload onto it.

#include <pybind11/pybind11.h>

#include <utility>

namespace ondrel {

// pybind11 takes any function named __init__ for the constructor of one of its
// own types and would look for a C++ instance in `self`; these classes are
// plain interpreter classes, so that flag is cleared. Do not name `self` in
// `extra`: is_method counts it.
template <typename Func, typename... Extra>
void def_override_method(const pybind11::object& cls, const char* name, Func&& f, const Extra&... extra) {
  pybind11::cpp_function method(std::forward<Func>(f), pybind11::name(name), pybind11::is_method(cls), extra...);
  PyObject* func = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
  auto record = pybind11::reinterpret_borrow<pybind11::capsule>(PyCFunction_GET_SELF(func));
  record.get_pointer<pybind11::detail::function_record>()->is_constructor = false;
  pybind11::setattr(cls, name, method);
}

}  // namespace ondrel
