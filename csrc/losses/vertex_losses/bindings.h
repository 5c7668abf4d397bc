/*
 * Declares the single entry point that registers the vertex loss functions.
 */
#pragma once

#include <torch/extension.h>

namespace ondrel::vertex_losses {

void bind_vertex_losses(pybind11::module_& m);

}  // namespace ondrel::vertex_losses
