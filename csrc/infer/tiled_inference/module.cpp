/*
 * Assembles the Python module by running the binders in turn. Names are imported before the
 * classes and functions that look them up are added.
 */
#include <pybind11/pybind11.h>

#include "common/module_init.h"
#include "imports.h"
#include "model_call.h"
#include "sources.h"
#include "tiled.h"

namespace py = pybind11;

ONDREL_MODULE(tiled_inference, m) {
  m.doc() = "Whole-image and sliding-window inference over arrays or rasters.";
  ondrel::tiled_inference::bind_imports(m);
  ondrel::tiled_inference::bind_sources(m);
  ondrel::tiled_inference::bind_model_call(m);
  ondrel::tiled_inference::bind_tiled(m);
  ondrel::tiled_inference::bind_preds_to_lines(m);
}
