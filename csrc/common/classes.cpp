/*
 * Builds interpreter classes at run time by calling type with a namespace dict, and assembles
 * dataclass records on top of that. make_record_class turns field tuples into annotations and
 * class attributes, and finish_dataclass hands the class to the dataclasses module, which
 * generates methods from them.
 */
#include "common/classes.h"

namespace ondrel {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object make_class(const py::module_& module, const char* name, const py::tuple& bases, py::dict ns) {
  // A caller's own __module__ is kept, while __qualname__ is overwritten. The dict is shared with
  // the caller, so these entries appear there too.
  if (!ns.contains("__module__")) ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::object cls = builtin("type")(py::str(name), bases, ns);
  return cls;
}

py::object no_default() {
  // The raw pointer keeps its reference, so every call returns the same object and an identity
  // test recognises it.
  static PyObject* marker = [] {
    // A private sentinel object, kept alive for the process lifetime.
    PyObject* o = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return o;
  }();
  return py::reinterpret_borrow<py::object>(marker);
}

py::object field_factory(const py::object& factory) {
  return py::module_::import("dataclasses").attr("field")(py::arg("default_factory") = factory);
}

py::object make_record_class(const py::module_& module, const char* name, const py::list& fields) {
  py::dict ns;
  py::dict annotations;
  for (py::handle item : fields) {
    auto spec = py::reinterpret_borrow<py::tuple>(item);
    py::str field_name = spec[0];
    annotations[field_name] = spec[1];
    py::object dflt = spec[2];
    // A required field gets an annotation but no class attribute, because dataclass reads an
    // attribute as the default.
    if (!dflt.is(no_default())) ns[field_name] = dflt;
  }
  ns["__annotations__"] = annotations;
  return make_class(module, name, py::make_tuple(builtin("object")), ns);
}

py::object finish_dataclass(const py::object& cls, const py::dict& options) {
  py::object dataclass = py::module_::import("dataclasses").attr("dataclass");
  return dataclass(cls, **options);
}

void detail::clear_constructor_flag(const py::cpp_function& method) {
  // pybind11 wraps methods in an instance-method object; the function inside carries the record
  // capsule as its self.
  PyObject* func = PyInstanceMethod_Check(method.ptr()) ? PyInstanceMethod_GET_FUNCTION(method.ptr()) : method.ptr();
  auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(func));
  record.get_pointer<py::detail::function_record>()->is_constructor = false;
}

py::object nn_module_class() { return py::module_::import("torch.nn").attr("Module"); }

}  // namespace ondrel
