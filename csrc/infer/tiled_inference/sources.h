#pragma once

#include <pybind11/pybind11.h>

namespace ondrel::tiled_inference {

// ImageSource, ArraySource, RasterSource and open_source.
void bind_sources(pybind11::module_& m);

}  // namespace ondrel::tiled_inference
