#include "common/callables.h"

#include <structmember.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/owned.h"

namespace ondrel {

namespace {

// "<qualname>(): argument '<name>' (position N) must be Tensor, not <type>";
// without the position when it is 0.
[[noreturn]] void raise_not_tensor_text(PyObject* qualname, PyObject* name, Py_ssize_t position, PyObject* value) {
  if (position > 0) {
    PyErr_Format(PyExc_TypeError, "%U(): argument '%U' (position %zd) must be Tensor, not %s", qualname, name,
                 position, Py_TYPE(value)->tp_name);
  } else {
    PyErr_Format(PyExc_TypeError, "%U(): argument '%U' must be Tensor, not %s", qualname, name,
                 Py_TYPE(value)->tp_name);
  }
  throw py::error_already_set();
}

// The callable object. Like a Python function's, its __name__, __qualname__,
// __module__, __doc__ and __annotations__ are slots that take what a Python
// function's take, beside a __dict__ of its own; __code__, __defaults__,
// __kwdefaults__ and __globals__ come from the type, so that `inspect` reads
// the signature as a Python function's (and evaluates declared types in the
// module when asked). __code__ is a code object with the parameters only,
// never run, in a `<module name>` file that no source file can stand for.
struct Callable {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  PyObject* impl;           // the pybind11 function, every parameter by position
  PyObject* names;          // tuple of parameter names (interned texts)
  PyObject* defaults;       // tuple: the default of each parameter (None before the first default)
  PyObject* name;           // __name__
  PyObject* qualname;       // __qualname__, also in repr and the interpreter's binding errors
  PyObject* module;         // __module__: any object, nullptr reads as None
  PyObject* doc;            // __doc__: any object, nullptr reads as None
  PyObject* annotations;    // __annotations__: a dict, or nullptr for a fresh one when read
  PyObject* module_name;    // the module it was made in, whose namespace is __globals__
  PyObject* code;           // __code__
  PyObject* given_defaults; // __defaults__: the defaults from the first one on, or nullptr
  PyObject* tensor_type;    // torch.Tensor when some parameter is a tensor
  PyObject* dict;
  PyObject* weakrefs;
  Py_ssize_t n_params;      // without a ** parameter
  bool var_keyword;         // a last ** parameter takes the other keywords
  Py_ssize_t first_default;
  Py_ssize_t first_counted; // 1 when the first parameter is self or cls: positions count after it
  uint32_t tensor_params;   // bit i: parameter i must be a tensor
  uint32_t optional_params; // bit i: ... or None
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

// The tensor library's TypeError for a non-tensor at a tensor parameter: the
// position (counted after self or cls) only for an argument given by position.
[[noreturn]] void raise_not_tensor(Callable* c, Py_ssize_t at, bool by_position, PyObject* value) {
  raise_not_tensor_text(c->qualname, PyTuple_GET_ITEM(c->names, at), by_position ? at - c->first_counted + 1 : 0,
                        value);
}

// Every tensor parameter holds a tensor (of a subclass too) or, where allowed, None.
void check_tensors(Callable* c, PyObject* const* slots, Py_ssize_t nargs) {
  for (uint32_t left = c->tensor_params; left != 0; left &= left - 1) {
    const int at = __builtin_ctz(left);
    PyObject* value = slots[at];
    if (PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(c->tensor_type))) continue;
    if (value == Py_None && (c->optional_params >> at & 1u) != 0) continue;
    raise_not_tensor(c, at, at < nargs, value);
  }
}

// The interpreter's order: positionals into their slots, then each keyword
// (unknown, or a slot already taken), then surplus positionals, then missing ones.
PyObject* call_bound(Callable* c, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* slots[kMaxParams + 1] = {};
  const Py_ssize_t placed = nargs < c->n_params ? nargs : c->n_params;
  for (Py_ssize_t i = 0; i < placed; ++i) slots[i] = args[i];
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
  if (nargs > c->n_params) raise_too_many(c, nargs);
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
  if (c->tensor_params != 0) check_tensors(c, slots, nargs);
  Py_ssize_t n = c->n_params;
  if (c->var_keyword) slots[n++] = extra.ptr();
  return PyObject_Vectorcall(c->impl, slots, static_cast<size_t>(n), nullptr);
}

PyObject* callable_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  Callable* c = as_callable(self);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    // All parameters by position: straight through.
    if (!c->var_keyword && nargs == c->n_params && (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0)) {
      if (c->tensor_params != 0) check_tensors(c, args, nargs);
      return PyObject_Vectorcall(c->impl, args, static_cast<size_t>(nargs), nullptr);
    }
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

// Every reference the callable owns.
std::array<PyObject**, 13> held(Callable* c) {
  return {&c->impl, &c->names, &c->defaults, &c->name, &c->qualname, &c->module, &c->doc, &c->annotations,
          &c->module_name, &c->code, &c->given_defaults, &c->tensor_type, &c->dict};
}

int callable_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject** field : held(as_callable(self))) Py_VISIT(*field);
  return 0;
}

// The attributes a user can set to any object or container can close a cycle;
// what the binding reads stays until the object goes, so a cleared callable
// still works. The names are texts: a cycle through one is broken at its own
// __dict__.
int callable_clear(PyObject* self) {
  Callable* c = as_callable(self);
  Py_CLEAR(c->module);
  Py_CLEAR(c->doc);
  Py_CLEAR(c->annotations);
  Py_CLEAR(c->dict);
  return 0;
}

void callable_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Callable* c = as_callable(self);
  if (c->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  for (PyObject** field : held(c)) Py_CLEAR(*field);
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef callable_methods[] = {
    {"__reduce__", callable_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef callable_members[] = {
    {"__module__", T_OBJECT, offsetof(Callable, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(Callable, doc), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(Callable, code), READONLY, nullptr},
    {"__defaults__", T_OBJECT, offsetof(Callable, given_defaults), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The namespace of the module the function was made in, where
// typing.get_type_hints and inspect resolve the declared types; found when
// asked for, so that a function holds no reference to its module.
PyObject* callable_globals(PyObject* self, void*) {
  try {
    py::handle module_name = as_callable(self)->module_name;
    py::object module = py::module_::import("sys").attr("modules").attr("get")(module_name);
    if (module.is_none()) return PyDict_New();
    return py::object(module.attr("__dict__")).release().ptr();
  } catch (py::error_already_set& e) {
    e.restore();
    return nullptr;
  }
}

PyObject* callable_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// __name__ and __qualname__ take texts only, with a Python function's TypeError.
int set_text(PyObject** field, PyObject* value, const char* attribute) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* callable_get_name(PyObject* self, void*) { return Py_NewRef(as_callable(self)->name); }
int callable_set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_callable(self)->name, value, "__name__");
}
PyObject* callable_get_qualname(PyObject* self, void*) { return Py_NewRef(as_callable(self)->qualname); }
int callable_set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_callable(self)->qualname, value, "__qualname__");
}

PyObject* callable_get_annotations(PyObject* self, void*) {
  Callable* c = as_callable(self);
  if (c->annotations == nullptr && (c->annotations = PyDict_New()) == nullptr) return nullptr;
  return Py_NewRef(c->annotations);
}
// A dict; None or deleting leaves a fresh empty one for the next read.
int callable_set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_callable(self)->annotations, Py_XNewRef(value));
  return 0;
}

// A module-level function presents itself to isinstance as the compiled
// function it is, as the interpreter's and pybind11's are: pydoc then titles
// it "built-in function <name>". type() still gives the real type, and a
// method keeps it for __class__ too, so that inspect and pydoc list it with
// the methods of its class rather than the static ones.
PyObject* callable_class(PyObject* self, void*) {
  if (as_callable(self)->first_counted != 0) return Py_NewRef(Py_TYPE(self));
  return Py_NewRef(&PyCFunction_Type);
}

PyGetSetDef callable_getset[] = {
    {"__name__", callable_get_name, callable_set_name, nullptr, nullptr},
    {"__qualname__", callable_get_qualname, callable_set_qualname, nullptr, nullptr},
    {"__annotations__", callable_get_annotations, callable_set_annotations, nullptr, nullptr},
    {"__class__", callable_class, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__globals__", callable_globals, nullptr, nullptr, nullptr},
    {"__kwdefaults__", callable_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type, as the interpreter's function type is: the __module__ and
// __doc__ of its instances are slots, which a heap type's dictionary would
// take for the type's own module and documentation. Made only here: Python
// code can neither instantiate it, nor derive from it, nor change it.
PyTypeObject callable_type_fields() {
  PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
  t.tp_name = "ondrel_quilor.function";
  t.tp_doc = "A function of an ondrel_quilor extension module, bound and shown as a Python function.";
  t.tp_basicsize = sizeof(Callable);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
               Py_TPFLAGS_DISALLOW_INSTANTIATION;
  t.tp_vectorcall_offset = offsetof(Callable, vectorcall);
  t.tp_dictoffset = offsetof(Callable, dict);
  t.tp_weaklistoffset = offsetof(Callable, weakrefs);
  t.tp_call = PyVectorcall_Call;
  t.tp_descr_get = callable_get;
  t.tp_repr = callable_repr;
  t.tp_traverse = callable_traverse;
  t.tp_clear = callable_clear;
  t.tp_dealloc = callable_dealloc;
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = callable_methods;
  t.tp_members = callable_members;
  t.tp_getset = callable_getset;
  return t;
}

// One type per extension module (each links its own copy of this library);
// it lives as long as the process.
PyTypeObject* callable_type() {
  static PyTypeObject type = callable_type_fields();
  static const bool ready = [] {
    if (PyType_Ready(&type) < 0) throw py::error_already_set();
    return true;
  }();
  (void)ready;
  return &type;
}

// The declared types, as a Python function's __annotations__.
py::dict annotations_of(const Params& params, const Doc& doc) {
  py::dict annotations;
  for (const Param& p : params)
    if (p.annotation()) annotations[py::str(p.name())] = py::str(p.annotation());
  if (doc.returns) annotations["return"] = py::str(doc.returns);
  return annotations;
}

// A code object that names the parameters as a Python function's does.
py::object code_of(const py::object& module_name, const std::string& name, const std::string& qualname,
                   const Params& params, Py_ssize_t n_positional, bool var_keyword) {
  py::tuple varnames(params.size());
  for (size_t i = 0; i < params.size(); ++i) varnames[i] = py::str(params[i].name());
  std::string file = "<" + py::str(module_name).cast<std::string>() + ">";
  py::object empty = owned(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file.c_str(), name.c_str(), 0)));
  py::dict changes;
  changes["co_argcount"] = n_positional;
  changes["co_nlocals"] = params.size();
  changes["co_varnames"] = varnames;
  changes["co_flags"] = CO_OPTIMIZED | CO_NEWLOCALS | (var_keyword ? CO_VARKEYWORDS : 0);
  changes["co_qualname"] = py::str(qualname);
  return empty.attr("replace")(**changes);
}

}  // namespace

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

void raise_not_tensor(const char* qualname, const char* name, Py_ssize_t position, py::handle value) {
  raise_not_tensor_text(py::str(qualname).ptr(), py::str(name).ptr(), position, value.ptr());
}

namespace detail {

py::object make_callable(py::cpp_function impl, const py::object& module_name, const std::string& qualname,
                         const Binding& binding, const Doc& doc) {
  const Params& params = binding.params;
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

  const uint32_t in_reach = n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
  if ((binding.tensors.tensor & ~in_reach) != 0) raise_runtime_error(qualname + ": a tensor argument beyond the parameters");
  py::object tensor_type;
  if (binding.tensors.tensor != 0) tensor_type = py::module_::import("torch").attr("Tensor");
  std::string name = qualname.substr(qualname.rfind('.') == std::string::npos ? 0 : qualname.rfind('.') + 1);
  py::object code = code_of(module_name, name, qualname, params, n, var_keyword);
  py::object given_defaults;
  if (first_default < n) given_defaults = defaults[py::slice(first_default, n, 1)];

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
  c->name = py::str(name).release().ptr();
  c->qualname = py::str(qualname).release().ptr();
  c->module = Py_NewRef(module_name.ptr());
  c->doc = doc.text ? py::str(doc.text).release().ptr() : Py_NewRef(Py_None);
  c->annotations = annotations_of(params, doc).release().ptr();
  c->n_params = n;
  c->var_keyword = var_keyword;
  c->first_default = first_default;
  c->module_name = Py_NewRef(module_name.ptr());
  c->first_counted = binding.bound_first ? 1 : 0;
  c->code = code.release().ptr();
  c->given_defaults = given_defaults.release().ptr();
  c->tensor_type = tensor_type.release().ptr();
  c->tensor_params = binding.tensors.tensor;
  c->optional_params = binding.tensors.optional;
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
