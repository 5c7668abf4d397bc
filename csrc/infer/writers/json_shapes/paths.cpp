#include "paths.h"

#include "common/callables.h"

namespace ondrel::json_shapes {

namespace {

// text.startswith(prefix), on the interpreter's text (undecodable file names
// carry lone surrogates that have no UTF-8 form).
bool starts_with(py::handle text, const char* prefix) {
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

py::object json_path_for(py::handle out_dir, py::handle file_name) {
  py::object path_type = global("Path");
  py::object rel = path_type(file_name);
  py::str text(rel);
  bool flatten = py::bool_(rel.attr("is_absolute")()) || starts_with(text, "..") || starts_with(text, "/") ||
                 starts_with(text, "\\") || rel.attr("parts").contains("..");
  if (flatten) rel = path_type(rel.attr("name"));
  // A name without a final component would make out_dir itself the file
  // (out/ -> out.json, outside out_dir): refuse it as the path type does.
  Py_ssize_t name_length = PyObject_Length(rel.attr("name").ptr());
  if (name_length < 0) throw py::error_already_set();
  if (name_length == 0) {
    PyErr_Format(PyExc_ValueError, "%R has an empty name", rel.ptr());
    throw py::error_already_set();
  }
  py::object joined = out_dir.attr("__truediv__")(rel);
  return joined.attr("with_suffix")(".json");
}

py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root) {
  py::object path_type = global("Path");
  py::object name = path_type(file_name);
  if (image_root.is_none()) return name.attr("as_posix")();
  py::object target = py::bool_(name.attr("is_absolute")()) ? name : path_type(image_root).attr("__truediv__")(file_name);
  return global("os").attr("path").attr("relpath")(target, json_dir);
}

void bind_image_path(py::module_& m) {
  def_function(m, "_image_path", &image_path, {Param("file_name"), Param("json_dir"), Param("image_root")},
               "The \"imagePath\" of an image: relative to ``json_dir`` when ``image_root`` is given.");
}

}  // namespace ondrel::json_shapes
