#include "common/callables.h"

#include <structmember.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/owned.h"

namespace ondrel {

namespace {

// The callable object. Its attributes (__name__, __qualname__, __module__,
// __doc__, __signature__, __annotations__, __globals__) live in its __dict__.
struct Callable {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;       // the pybind11 function, every parameter by position
  PyObject* names;      // tuple of parameter names (interned texts)
  PyObject* defaults;   // tuple: the default of each parameter (None before the first default)
  PyObject* qualname;   // for the interpreter's binding errors
  PyObject* dict;
  PyObject* weakrefs;
  Py_ssize_t n_params;  // without a ** parameter
  bool var_keyword;     // a last ** parameter takes the other keywords
  Py_ssize_t first_default;
};

Callable* as_callable(PyObject* self) { return reinterpret_cast<Callable*>(self); }

// Parameter names as the interpreter lists them: 'a', 'a' and 'b', 'a', 'b', and 'c'.
PyObject* name_list(const std::vector<PyObject*>& names) {
  std::string out;
  const size_t n = names.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
    out += py::repr(names[i]).cast<std::string>();
  }
  return PyUnicode_FromString(out.c_str());
}

[[noreturn]] void raise_missing(Callable* c, PyObject** slots) {
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = 0; i < c->n_params; ++i)
    if (slots[i] == nullptr) missing.push_back(PyTuple_GET_ITEM(c->names, i));
  py::object list = owned(name_list(missing));
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", c->qualname,
               static_cast<Py_ssize_t>(missing.size()), missing.size() == 1 ? "" : "s", list.ptr());
  throw py::error_already_set();
}

[[noreturn]] void raise_too_many(Callable* c, Py_ssize_t given) {
  Py_ssize_t most = c->n_params, least = c->first_default;
  if (least == most) {
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd %s given", c->qualname, most,
                 most == 1 ? "" : "s", given, given == 1 ? "was" : "were");
  } else {
    PyErr_Format(PyExc_TypeError, "%U() takes from %zd to %zd positional arguments but %zd %s given", c->qualname,
                 least, most, given, given == 1 ? "was" : "were");
  }
  throw py::error_already_set();
}

Py_ssize_t find_name(Callable* c, PyObject* key) {
  for (Py_ssize_t i = 0; i < c->n_params; ++i)
    if (PyTuple_GET_ITEM(c->names, i) == key) return i;
  for (Py_ssize_t i = 0; i < c->n_params; ++i) {
    int eq = PyUnicode_Compare(PyTuple_GET_ITEM(c->names, i), key);
    if (eq == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (eq == 0) return i;
  }
  return -1;
}

constexpr Py_ssize_t kMaxParams = 16;

PyObject* call_bound(Callable* c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[kMaxParams + 1] = {};
  if (nargs > c->n_params) raise_too_many(c, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  py::object extra;
  if (c->var_keyword) extra = owned(PyDict_New());
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    Py_ssize_t at = find_name(c, key);
    if (at < 0) {
      if (!c->var_keyword) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'", c->qualname, key);
        throw py::error_already_set();
      }
      if (PyDict_SetItem(extra.ptr(), key, value) < 0) throw py::error_already_set();
      continue;
    }
    if (slots[at] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", c->qualname, key);
      throw py::error_already_set();
    }
    slots[at] = value;
  }
  bool missing = false;
  for (Py_ssize_t i = 0; i < c->n_params; ++i) {
    if (slots[i] != nullptr) continue;
    if (i < c->first_default) {
      missing = true;
      continue;
    }
    slots[i] = PyTuple_GET_ITEM(c->defaults, i);
  }
  if (missing) raise_missing(c, slots);
  Py_ssize_t n = c->n_params;
  if (c->var_keyword) slots[n++] = extra.ptr();
  return PyObject_Vectorcall(c->impl, slots, static_cast<size_t>(n), nullptr);
}

PyObject* callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Callable* c = as_callable(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // All parameters by position: straight through.
  if (!c->var_keyword && nargs == c->n_params && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0))
    return PyObject_Vectorcall(c->impl, args, static_cast<size_t>(nargs), nullptr);
  try {
    return call_bound(c, args, nargs, kwnames);
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// Bound to an instance like a Python function; on the class, the function itself.
PyObject* callable_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Pickled by reference: the qualified name, looked up in __module__.
PyObject* callable_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

PyObject* callable_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_callable(self)->qualname, self);
}

int callable_traverse(PyObject* self, visitproc visit, void* arg) {
  Callable* c = as_callable(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->impl);
  Py_VISIT(c->names);
  Py_VISIT(c->defaults);
  Py_VISIT(c->qualname);
  Py_VISIT(c->dict);
  return 0;
}

int callable_clear(PyObject* self) {
  Callable* c = as_callable(self);
  Py_CLEAR(c->impl);
  Py_CLEAR(c->names);
  Py_CLEAR(c->defaults);
  Py_CLEAR(c->qualname);
  Py_CLEAR(c->dict);
  return 0;
}

void callable_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_callable(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  callable_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef callable_methods[] = {
    {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef callable_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(Callable, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(Callable, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(Callable, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The namespace of the module named by __module__, where typing.get_type_hints
// resolves the declared types (the module is not registered yet while its
// functions are made, so it is found when asked for).
PyObject* callable_globals(PyObject* self, void*) {
  try {
    py::object module_name = py::reinterpret_borrow<py::object>(self).attr("__module__");
    py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
    if (module.is_none()) return PyDict_New();
    return py::object(module.attr("__dict__")).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyGetSetDef callable_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", callable_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot callable_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(callable_get)},
    {Py_tp_repr, reinterpret_cast<void*>(callable_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(callable_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(callable_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(callable_dealloc)},
    {Py_tp_methods, callable_methods},
    {Py_tp_members, callable_members},
    {Py_tp_getset, callable_getset},
    {0, nullptr},
};

PyType_Spec callable_spec = {
    "ondrel_quilor.function",
    sizeof(Callable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    callable_slots,
};

// One type per extension module (each links its own copy of this library);
// it lives as long as the process.
PyTypeObject* callable_type() {
  static PyObject* type = [] {
    PyObject* t = PyType_FromSpec(&callable_spec);
    if (t == nullptr) throw py::error_already_set();
    return t;
  }();
  return reinterpret_cast<PyTypeObject*>(type);
}

// inspect.Signature of the parameter list, with the declared types.
py::object signature_of(const Params& params, const Doc& doc, py::dict& annotations) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object empty = parameter.attr("empty");
  py::list list;
  for (const Param& p : params) {
    py::object kind = parameter.attr(p.kind() == Param::Kind::kVarKeyword ? "VAR_KEYWORD" : "POSITIONAL_OR_KEYWORD");
    py::object annotation = p.annotation() ? py::object(py::str(p.annotation())) : empty;
    if (p.annotation()) annotations[py::str(p.name())] = annotation;
    list.append(parameter(py::str(p.name()), kind, py::arg("default") = p.has_default() ? p.default_value() : empty,
                          py::arg("annotation") = annotation));
  }
  py::object returns = doc.returns ? py::object(py::str(doc.returns)) : empty;
  if (doc.returns) annotations["return"] = returns;
  return inspect.attr("Signature")(list, py::arg("return_annotation") = returns);
}

}  // namespace

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

namespace detail {

py::object make_callable(py::cpp_function impl, const py::object& module_name, const std::string& qualname,
                         const Params& params, const Doc& doc) {
  const Py_ssize_t total = static_cast<Py_ssize_t>(params.size());
  const bool var_keyword = total > 0 && params.back().kind() == Param::Kind::kVarKeyword;
  const Py_ssize_t n = var_keyword ? total - 1 : total;
  if (n > kMaxParams) raise_runtime_error(qualname + ": too many parameters");

  py::tuple names(n), defaults(n);
  Py_ssize_t first_default = n;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Param& p = params[static_cast<size_t>(i)];
    PyObject* name = PyUnicode_InternFromString(p.name().c_str());
    if (name == nullptr) throw py::error_already_set();
    PyTuple_SET_ITEM(names.ptr(), i, name);
    if (p.has_default() && first_default == n) first_default = i;
    if (!p.has_default() && first_default < n) raise_runtime_error(qualname + ": a required parameter after a default");
    // Before the first default a None slot means "required".
    py::object value = p.has_default() ? p.default_value() : py::none();
    PyTuple_SET_ITEM(defaults.ptr(), i, value.release().ptr());
  }

  PyTypeObject* type = callable_type();
  py::object self = owned(PyType_GenericAlloc(type, 0));
  Callable* c = as_callable(self.ptr());
  c->vectorcall = callable_vectorcall;
  // A pybind11 method comes wrapped as an instance method; the function itself is called.
  PyObject* fn = impl.ptr();
  if (PyInstanceMethod_Check(fn)) fn = PyInstanceMethod_GET_FUNCTION(fn);
  c->impl = Py_NewRef(fn);
  c->names = names.release().ptr();
  c->defaults = defaults.release().ptr();
  c->qualname = py::str(qualname).release().ptr();
  c->n_params = n;
  c->var_keyword = var_keyword;
  c->first_default = first_default;

  py::dict annotations;
  py::object signature = signature_of(params, doc, annotations);
  py::object dict = self.attr("__dict__");
  std::string name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
  dict["__name__"] = py::str(name);
  dict["__qualname__"] = py::str(qualname);
  dict["__module__"] = module_name;
  dict["__doc__"] = doc.text ? py::object(py::str(doc.text)) : py::none();
  dict["__signature__"] = signature;
  dict["__annotations__"] = annotations;
  return self;
}

py::object class_module(const py::object& cls) { return cls.attr("__module__"); }

std::string class_qualname(const py::object& cls, const char* name) {
  return py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
}

std::string impl_name(const std::string& qualname, const char* name) {
  if (std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0) return qualname + " body";
  return name;
}

Params with_first(const char* first, Params params) {
  params.insert(params.begin(), Param(first));
  return params;
}

}  // namespace detail

py::object make_class(const py::module_& module, const char* name, const py::tuple& bases, py::dict ns) {
  if (!ns.contains("__module__")) ns["__module__"] = module.attr("__name__");
  ns["__qualname__"] = py::str(name);
  return builtin("type")(py::str(name), bases, ns);
}

py::object no_default() {
  static PyObject* marker = [] {
    // A private sentinel object, kept alive for the process lifetime.
    return PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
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
    if (!dflt.is(no_default())) ns[field_name] = dflt;
  }
  ns["__annotations__"] = annotations;
  return make_class(module, name, py::make_tuple(builtin("object")), ns);
}

py::object finish_dataclass(const py::object& cls, const py::dict& options) {
  py::object dataclass = py::module_::import("dataclasses").attr("dataclass");
  return dataclass(cls, **options);
}

py::object nn_module_class() { return py::module_::import("torch.nn").attr("Module"); }

void wrap_no_grad(py::module_& m, const char* name) {
  py::object no_grad = py::module_::import("torch").attr("no_grad")();
  m.attr(name) = no_grad(m.attr(name));
}

}  // namespace ondrel
