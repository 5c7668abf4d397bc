/*
 * Fills the extension module by running its three binders: constants, then layers, then the model
 * class.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "constants.h"
#include "layers.h"
#include "model.h"

ONDREL_MODULE(centernet_model, m) {
  m.doc() = "Dense CenterNet-style polyline detector QuilorCenterNet.";
  ondrel::centernet_model::bind_constants(m);
  ondrel::centernet_model::bind_layers(m);
  ondrel::centernet_model::bind_model(m);
}
