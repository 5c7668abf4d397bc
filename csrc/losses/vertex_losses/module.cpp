#include <torch/extension.h>

namespace py = pybind11;

PYBIND11_MODULE(vertex_losses, m) {
  m.def("_probe", [](const at::Tensor& t) { return t * 2; }, py::arg("t"));
}
