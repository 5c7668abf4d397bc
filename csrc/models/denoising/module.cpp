/*
 * Fills the extension module: exposes torch and torch.nn as attributes, then binds the query
 * generator and the mask builder.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "attn_mask.h"
#include "query_generator.h"

namespace py = pybind11;

ONDREL_MODULE(denoising, m) {
  m.doc() = "Contrastive denoising queries and their attention mask.";
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  ondrel::denoising::bind_query_generator(m);
  ondrel::denoising::bind_attn_mask(m);
}
