#pragma once
// Interpreter arguments turned into what the kernels take.

#include <torch/extension.h>

#include "dense_targets.h"
#include "focal_loss.h"

namespace ondrel::centernet_losses {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.losses.centernet_losses";

// 1 - o, 1 + o, -2.0 * o, o - 1 and 16.0 * o, formed with the interpreter's arithmetic.
RadiusFactors radius_factors(const py::object& min_overlap);

// A tensor exponent stays a tensor; a number becomes a scalar of its kind.
Exponent exponent_of(const py::object& value);

// The unpacking `a, b, c = tensor.shape`: ValueError with the interpreter's message.
void unpack_dims(const at::Tensor& t, int64_t expected);

// value.float(): the tensor's own float32 conversion (AttributeError for plain numbers).
at::Tensor float_of(const py::object& value);

bool is_tensor(const py::handle& value);

}  // namespace ondrel::centernet_losses
