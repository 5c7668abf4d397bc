/*
 * Fills the module's namespace at import time with Python names, several of which the bound
 * functions look up again at call time, and builds the ModelFn alias. The imports come first
 * because the alias reads Callable, Any and torch back from the module.
 */
#include "imports.h"

#include <utility>

#include "common/callables.h"
#include "common/names.h"

namespace ondrel::tiled_inference {

namespace py = pybind11;

void bind_imports(py::module_& m) {
  import_names(m, "collections.abc", {"Callable"});
  import_names(m, "pathlib", {"Path"});
  import_names(m, "typing", {"Any"});
  m.attr("np") = py::module_::import("numpy");
  m.attr("torch") = py::module_::import("torch");
  import_names(m, "ondrel_quilor.data.tiling", {"extract_chip", "make_grid"});
  import_names(m, "ondrel_quilor.data.transforms", {"Letterbox", "LineInst", "Sample"});
  import_names(m, "ondrel_quilor.geometry", {"affine_translate", "transform_points"});
  import_names(m, "ondrel_quilor.infer.stitch", {"Fragment", "StitchParams", "cut_flags", "stitch"});
  import_names(m, "ondrel_quilor.labelspace", {"LabelSpace"});

  // ModelFn = Callable[[torch.Tensor], dict[str, Any]]
  py::object text_to_any = builtin("dict")[py::make_tuple(builtin("str"), m.attr("Any"))];
  // Callable expects its parameter types as a list inside the subscript tuple, even for a single
  // one.
  py::list args;
  args.append(m.attr("torch").attr("Tensor"));
  m.attr("ModelFn") = m.attr("Callable")[py::make_tuple(args, text_to_any)];
}

}  // namespace ondrel::tiled_inference
