#pragma once

#include <torch/extension.h>

#include "dense_targets.h"

namespace ondrel::centernet {

// The dense targets as the dictionary that build_dense_targets returns.
pybind11::dict targets_dict(const DenseTargets& t);

void bind_functions(pybind11::module_& m);

}  // namespace ondrel::centernet
