#include <pybind11/pybind11.h>

#include "imports.h"
#include "model_call.h"
#include "sources.h"
#include "tiled.h"

namespace py = pybind11;

PYBIND11_MODULE(tiled_inference, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Whole-image and sliding-window inference over arrays or rasters.";
  ondrel::tiled::bind_imports(m);
  ondrel::tiled::bind_sources(m);
  ondrel::tiled::bind_model_call(m);
  ondrel::tiled::bind_tiled(m);
  ondrel::tiled::bind_preds_to_lines(m);
}
