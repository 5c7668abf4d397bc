/*
 * Creates the vertex_losses extension, exposing torch before binding the loss functions.
 */
#include "bindings.h"
#include "common/module_init.h"

ONDREL_MODULE(vertex_losses, m) {
  m.attr("torch") = pybind11::module_::import("torch");
  ondrel::vertex_losses::bind_vertex_losses(m);
}
