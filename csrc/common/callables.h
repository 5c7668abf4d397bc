#pragma once
// Functions, methods and classes of the modules, built the one way that makes
// them behave like those of a Python module: they pickle by reference (their
// __module__ and __qualname__ name them), bind to instances like Python
// functions, and show their true signature and declared types.
//
//   ondrel::def_function(m, "f", &f, {Param("a"), Param("b", 1).type("int")}, doc, "int");
//   py::object cls = ondrel::make_class(m, "Thing", py::make_tuple(base));
//   ondrel::def_method(cls, "size", &size, {Param("n")});       // size(self, n)
//   ondrel::def_classmethod(cls, "new", &make, {Param("x")});    // new(cls, x)
//   ondrel::def_property(cls, "count", &count);                  // count(self)
//
// The parameter list is the one place a signature comes from: the callable
// binds arguments by it (the interpreter's own TypeErrors for a missing,
// surplus or unknown argument), fills in its defaults, and passes every value
// by position to the C++ function, which takes one argument per parameter
// (`self` or `cls` first for methods; a py::dict for a `**` parameter).
// Arguments the C++ function takes as tensors (`const at::Tensor&`, or an
// optional one, which also takes None) are found from its argument types and
// checked before the call: anything else gets the tensor library's short
// TypeError naming the function and the parameter.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ondrel {

namespace py = pybind11;

class Param {
 public:
  enum class Kind { kPositionalOrKeyword, kVarKeyword };

  // A required parameter.
  Param(const char* name) : name_(name) {}  // NOLINT(runtime/explicit): the lists read as names
  // A parameter with a default, converted to an interpreter object once.
  template <typename T>
  Param(const char* name, T&& value) : name_(name), default_(as_object(std::forward<T>(value))) {}

  // `**name`: the keywords no other parameter takes, as a new dict.
  static Param var_keyword(const char* name) {
    Param p(name);
    p.kind_ = Kind::kVarKeyword;
    return p;
  }
  // The declared type, as the text an annotation would hold.
  Param& type(const char* annotation) {
    annotation_ = annotation;
    return *this;
  }

  const std::string& name() const { return name_; }
  const py::object& default_value() const { return default_; }
  bool has_default() const { return static_cast<bool>(default_); }
  Kind kind() const { return kind_; }
  const char* annotation() const { return annotation_; }

 private:
  template <typename T>
  static py::object as_object(T&& value) {
    if constexpr (std::is_base_of_v<py::handle, std::decay_t<T>>) return py::reinterpret_borrow<py::object>(value);
    else return py::cast(std::forward<T>(value));
  }
  std::string name_;
  py::object default_;
  Kind kind_ = Kind::kPositionalOrKeyword;
  const char* annotation_ = nullptr;
};

using Params = std::vector<Param>;

// What a callable says about itself beyond its parameters.
struct Doc {
  Doc(const char* text = nullptr, const char* returns = nullptr) : text(text), returns(returns) {}  // NOLINT
  const char* text;     // __doc__, or None
  const char* returns;  // the declared result type, or none
};

namespace detail {
// The impl arguments that are tensors: bit i for argument i; `optional` marks
// those that also take None.
struct TensorArgs {
  uint32_t tensor = 0;
  uint32_t optional = 0;
};

constexpr bool same_text(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// From the names pybind11's casters give the argument types, so this library
// needs no tensor header: "at::Tensor", or "Optional[at::Tensor]".
template <typename R, typename... Args>
constexpr TensorArgs tensor_args_of(R (*)(Args...)) {
  static_assert(sizeof...(Args) <= 32, "too many arguments");
  const char* names[] = {py::detail::make_caster<Args>::name.text..., ""};
  TensorArgs found;
  for (uint32_t i = 0; i < sizeof...(Args); ++i) {
    const bool optional = same_text(names[i], "Optional[at::Tensor]");
    if (optional || same_text(names[i], "at::Tensor")) found.tensor |= uint32_t{1} << i;
    if (optional) found.optional |= uint32_t{1} << i;
  }
  return found;
}

template <typename Func>
constexpr TensorArgs tensor_args() {
  using Signature = py::detail::function_signature_t<std::decay_t<Func>>;
  return tensor_args_of(static_cast<Signature*>(nullptr));
}

// How the callable binds: its parameters, which of them are tensors, and
// whether the first is `self` or `cls` (left out when counting positions).
struct Binding {
  Params params;
  TensorArgs tensors;
  bool bound_first = false;
};

// The callable object: `impl` (a pybind11 function taking every parameter by
// position) behind `binding`; `qualname` is "name" or "Class.name".
py::object make_callable(py::cpp_function impl, const py::object& module_name, const std::string& qualname,
                         const Binding& binding, const Doc& doc);
// The class's dotted module name and `Class.name`.
py::object class_module(const py::object& cls);
std::string class_qualname(const py::object& cls, const char* name);
// pybind11 takes a function named __init__ or __setstate__ for a constructor of
// its own classes; the inner function goes by another name.
std::string impl_name(const std::string& qualname, const char* name);
Params with_first(const char* first, Params params);
}  // namespace detail

// builtins.<name>
py::object builtin(const char* name);

// The binder's TypeError for a non-tensor given for the tensor parameter `name`
// (at `position`, counted from 1 after self or cls) of `qualname`, for a
// parameter the function's body reads itself, on some paths only.
[[noreturn]] void raise_not_tensor(const char* qualname, const char* name, Py_ssize_t position, py::handle value);

// m.<name> = the function.
template <typename Func>
void def_function(py::module_& m, const char* name, Func&& f, Params params = {}, const Doc& doc = {}) {
  constexpr detail::TensorArgs tensors = detail::tensor_args<Func>();
  py::cpp_function impl(std::forward<Func>(f), py::name(detail::impl_name(name, name).c_str()));
  py::setattr(m, name, detail::make_callable(std::move(impl), m.attr("__name__"), name, {std::move(params), tensors}, doc));
}

// A method defined by the class itself: it replaces an inherited attribute of
// the same name (torch.nn.Module.__init__, forward, ...). `f` takes `self` first.
template <typename Func>
void def_method(const py::object& cls, const char* name, Func&& f, Params params = {}, const Doc& doc = {}) {
  constexpr detail::TensorArgs tensors = detail::tensor_args<Func>();
  std::string qualname = detail::class_qualname(cls, name);
  py::cpp_function impl(std::forward<Func>(f), py::name(detail::impl_name(qualname, name).c_str()));
  py::setattr(cls, name,
              detail::make_callable(std::move(impl), detail::class_module(cls), qualname,
                                    {detail::with_first("self", std::move(params)), tensors, true}, doc));
}

// A class-level operation; `f` takes `cls` first.
template <typename Func>
void def_classmethod(const py::object& cls, const char* name, Func&& f, Params params = {}, const Doc& doc = {}) {
  constexpr detail::TensorArgs tensors = detail::tensor_args<Func>();
  std::string qualname = detail::class_qualname(cls, name);
  py::cpp_function impl(std::forward<Func>(f), py::name(name));
  py::object fn = detail::make_callable(std::move(impl), detail::class_module(cls), qualname,
                                        {detail::with_first("cls", std::move(params)), tensors, true}, doc);
  py::setattr(cls, name, builtin("classmethod")(fn));
}

// A read-only property; `getter` takes `self`.
template <typename Func>
void def_property(const py::object& cls, const char* name, Func&& getter, const Doc& doc = {}) {
  std::string qualname = detail::class_qualname(cls, name);
  py::cpp_function impl(std::forward<Func>(getter), py::name(name));
  py::object fn = detail::make_callable(std::move(impl), detail::class_module(cls), qualname,
                                        {detail::with_first("self", {}), {}, true}, doc);
  py::setattr(cls, name, builtin("property")(fn));
}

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

// m.<name> = torch.no_grad()(m.<name>): one wrapper per function, which keeps
// the function's names, signature and types.
void wrap_no_grad(py::module_& m, const char* name);

}  // namespace ondrel
