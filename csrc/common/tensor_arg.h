#pragma once
// A tensor parameter that a function's body reads itself, on some paths only,
// so that the binder cannot check it first: anything else than a tensor gets
// the binder's short TypeError. For the modules that link the tensor library.

#include <torch/extension.h>

#include "common/callables.h"

namespace ondrel {

// `value` as a tensor; `position` counts from 1 after self or cls.
inline at::Tensor tensor_arg(const py::handle& value, const char* qualname, const char* name, Py_ssize_t position) {
  if (!THPVariable_Check(value.ptr())) raise_not_tensor(qualname, name, position, value);
  return THPVariable_Unpack(value.ptr());
}

}  // namespace ondrel
