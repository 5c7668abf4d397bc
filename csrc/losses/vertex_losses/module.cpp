#include "bindings.h"
#include "common/names.h"

PYBIND11_MODULE(vertex_losses, m) {
  ondrel::init_module_namespace(m);
  m.attr("torch") = pybind11::module_::import("torch");
  ondrel::vertex_losses::bind_vertex_losses(m);
}
