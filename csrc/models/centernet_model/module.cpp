#include <pybind11/pybind11.h>

#include "constants.h"
#include "layers.h"
#include "model.h"

PYBIND11_MODULE(centernet_model, m) {
  m.doc() = "Dense CenterNet-style polyline detector QuilorCenterNet.";
  // Each function carries its own text signature, as the interpreter's builtins do.
  pybind11::options options;
  options.disable_function_signatures();
  ondrel::centernet::bind_constants(m);
  ondrel::centernet::bind_layers(m);
  ondrel::centernet::bind_model(m);
}
