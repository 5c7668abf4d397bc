#include <pybind11/pybind11.h>

#include "common/names.h"
#include "attn_mask.h"
#include "query_generator.h"

namespace py = pybind11;

PYBIND11_MODULE(denoising, m) {
  ondrel::init_module_namespace(m);
  m.doc() = "Contrastive denoising queries and their attention mask.";
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  ondrel::denoising::bind_query_generator(m);
  ondrel::denoising::bind_attn_mask(m);
}
