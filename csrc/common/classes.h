#pragma once
// Interpreter classes whose methods are C++ functions.
//
//   py::object cls = ondrel::make_class(m, "Thing", py::make_tuple(base));
//   ondrel::def_method(cls, "size", [](py::object self, py::object n) {...}, py::arg("n"));
//   ondrel::def_classmethod(cls, "new", [](py::object cls, ...) {...}, py::arg("cls"), ...);
//
// Methods count `self` themselves (is_method): name only the other arguments.
// Class and static methods name every argument, `cls` included.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace ondrel {

namespace py = pybind11;

// type(name, bases, ns); __module__ is the module's __name__, __qualname__ the name.
py::object make_class(const py::module_& module, const char* name, const py::tuple& bases,
                      py::dict ns = py::dict());

// A data record: `fields` is a sequence of (name, type, default) tuples, where
// default may be `no_default()` (required field) or a dataclasses.field(...).
// Methods are attached with def_method before calling finish_dataclass.
py::object make_record_class(const py::module_& module, const char* name, const py::list& fields);
// dataclasses.dataclass(cls, **options); returns the class it gives back.
py::object finish_dataclass(const py::object& cls, const py::dict& options = py::dict());
// A marker for record fields without a default.
py::object no_default();
// dataclasses.field(default_factory=factory)
py::object field_factory(const py::object& factory);

// torch.nn.Module, imported when first asked for.
py::object nn_module_class();

// builtins.<name>
py::object builtin(const char* name);

namespace detail {
// pybind11 takes any function named __init__ for the constructor of one of its
// own types and would look for a C++ instance in `self`; ours are plain
// interpreter classes.
void clear_constructor_flag(const py::cpp_function& method);
}  // namespace detail

// A method defined by the class itself: it replaces an inherited attribute of
// the same name (torch.nn.Module.__init__, forward, ...) rather than chaining
// onto it, and overloads only what the class's own namespace holds.
template <typename Func, typename... Extra>
void def_method(const py::object& cls, const char* name, Func&& f, const Extra&... extra) {
  py::object own = cls.attr("__dict__").attr("get")(name);
  py::cpp_function cf(std::forward<Func>(f), py::name(name), py::is_method(cls), py::sibling(own), extra...);
  if (std::string(name) == "__init__") detail::clear_constructor_flag(cf);
  py::setattr(cls, name, cf);
}

template <typename Func, typename... Extra>
void def_classmethod(const py::object& cls, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
  py::setattr(cls, name, builtin("classmethod")(cf));
}

template <typename Func, typename... Extra>
void def_staticmethod(const py::object& cls, const char* name, Func&& f, const Extra&... extra) {
  py::cpp_function cf(std::forward<Func>(f), py::name(name), extra...);
  py::setattr(cls, name, builtin("staticmethod")(cf));
}

// A read-only property whose getter takes `self`.
template <typename Func, typename... Extra>
void def_property(const py::object& cls, const char* name, Func&& getter, const Extra&... extra) {
  py::cpp_function cf(std::forward<Func>(getter), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, builtin("property")(cf));
}

}  // namespace ondrel
