#include <pybind11/pybind11.h>

#include "constants.h"
#include "layers.h"
#include "model.h"

PYBIND11_MODULE(centernet_model, m) {
  ondrel::centernet::bind_constants(m);
  ondrel::centernet::bind_layers(m);
  ondrel::centernet::bind_model(m);
}
