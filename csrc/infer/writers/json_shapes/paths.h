#pragma once
// Where each image's LabelMe file goes, and the "imagePath" written into it.

#include <pybind11/pybind11.h>

#include "common/names.h"

namespace ondrel::json_shapes {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.infer.writers.json_shapes";

// The module's global `name` as it stands now.
inline py::object global(const char* name) { return module_global(kModuleName, name); }

// out_dir / rel(file_name) with its suffix replaced by ".json", where rel is
// file_name as a POSIX path, cut to its final component when it is absolute,
// starts with "..", "/" or a backslash, or holds a ".." component.
py::object json_path_for(py::handle out_dir, py::handle file_name);

// _image_path(file_name, json_dir, image_root)
py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root);

void bind_image_path(py::module_& m);

}  // namespace ondrel::json_shapes
