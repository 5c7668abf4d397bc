#include <pybind11/pybind11.h>

#include "common/names.h"
#include "constants.h"
#include "layers.h"
#include "model.h"

PYBIND11_MODULE(centernet_model, m) {
  ondrel::init_module_namespace(m);
  m.doc() = "Dense CenterNet-style polyline detector QuilorCenterNet.";
  ondrel::centernet_model::bind_constants(m);
  ondrel::centernet_model::bind_layers(m);
  ondrel::centernet_model::bind_model(m);
}
