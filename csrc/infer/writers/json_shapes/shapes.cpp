#include "shapes.h"

#include <exception>
#include <string>
#include <vector>

#include "common/callables.h"
#include "common/gc_pause.h"
#include "common/json_text.h"
#include "common/owned.h"
#include "common/point_rows.h"
#include "common/replace_file.h"
#include "paths.h"

namespace ondrel::json_shapes {

namespace {

constexpr const char* kWriteDoc =
    "Write one LabelMe JSON file per image of ``doc`` under ``out_dir``; return the list of their paths.";


py::object description(py::handle score) {
  if (score.is_none()) return py::str("");
  double v = PyFloat_AsDouble(owned(PyNumber_Float(score.ptr())).ptr());
  char* text = PyOS_double_to_string(v, 'f', 4, 0, nullptr);
  if (text == nullptr) throw py::error_already_set();
  std::string out = std::string("score=") + text;
  PyMem_Free(text);
  return py::str(out);
}

// The image's annotations from anns_by_image(), none when its id is no key.
py::object annotations_of(py::handle groups, py::handle image_id) {
  if (PyDict_Check(groups.ptr())) {
    PyObject* list = PyDict_GetItemWithError(groups.ptr(), image_id.ptr());
    if (list == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return list ? py::reinterpret_borrow<py::object>(list) : py::object(py::list());
  }
  return groups.attr("get")(image_id, py::list());
}

py::list shapes_of(py::handle doc, py::handle anns, py::handle ndigits) {
  py::list shapes;
  for (py::handle ann : anns) {
    py::object pts = ann.attr("points");
    Py_ssize_t n = PyObject_Length(pts.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < 2) continue;
    py::object points = rounded_rows(pts, ndigits);
    py::object label = doc.attr("category_name")(ann.attr("category_id"));
    py::dict shape;
    shape["label"] = label;
    shape["points"] = points;
    shape["group_id"] = py::none();
    shape["shape_type"] = PyList_GET_SIZE(points.ptr()) == 2 ? "line" : "linestrip";
    shape["flags"] = py::dict();
    shape["description"] = description(ann.attr("score"));
    shapes.append(shape);
  }
  return shapes;
}

// One image with its target and "imagePath", or the error that building the
// "imagePath" raised (to be raised in its turn).
struct Planned {
  py::object image;
  JsonTarget target;
  py::object image_path;
  std::exception_ptr image_path_error;
};

py::list write_json_shapes(py::object doc, py::object out_dir, py::object image_root,
                           py::object version, py::object ndigits) {
  py::object out = global("Path")(out_dir);
  OutDir pinned{out, Folder(), std::string()};
  py::object groups = doc.attr("anns_by_image")();
  // The path work runs interpreter code; done for all images before the
  // first file, the writing loop below runs none and keeps the GIL while
  // another thread is busy. An error in an image's path is raised once the
  // images before it are written, as if each were done in turn.
  std::vector<Planned> plan;
  std::exception_ptr path_error;
  try {
    for (py::handle image : doc.attr("images")) {
      Planned p;
      p.image = py::reinterpret_borrow<py::object>(image);
      p.target = json_target(out, image.attr("file_name"));
      try {
        p.image_path = image_path(image.attr("file_name"), p.target.dir, image_root);
      } catch (...) {
        p.image_path_error = std::current_exception();
      }
      plan.push_back(std::move(p));
    }
  } catch (...) {
    path_error = std::current_exception();
  }
  py::list written;
  JsonLayout layout = json_layout(py::int_(2));
  for (const Planned& p : plan) {
    reach_json_dir(pinned, p.target);
    std::string text;
    {
      GcPause pause;
      py::list shapes = shapes_of(doc, annotations_of(groups, p.image.attr("id")), ndigits);
      py::dict obj;
      obj["version"] = py::str(version);
      obj["flags"] = py::dict();
      obj["shapes"] = shapes;
      if (p.image_path_error) std::rethrow_exception(p.image_path_error);
      obj["imagePath"] = p.image_path;
      obj["imageData"] = py::none();
      obj["imageHeight"] = owned(PyNumber_Long(p.image.attr("height").ptr()));
      obj["imageWidth"] = owned(PyNumber_Long(p.image.attr("width").ptr()));
      append_json(text, obj, layout);
    }
    // The folder is reached again now that no interpreter code runs before
    // the rename: whatever the code above did to it, the file lands below
    // out_dir. Through a temporary sibling: a link at the file's name is
    // replaced, not followed.
    Folder dir = reach_json_dir(pinned, p.target);
    ReplacementFile file(dir, p.target.name, p.target.path_text, p.target.tmp_text);
    file.write(text);
    file.commit(/*sync_directory=*/false);
    written.append(p.target.path);
  }
  if (path_error) std::rethrow_exception(path_error);
  return written;
}

}  // namespace

void bind_json_shapes(py::module_& m) {
  def_function(m, "write_json_shapes", &write_json_shapes,
               {Param("doc"), Param("out_dir"), Param("image_root", py::none()), Param("version", "5.5.0"),
                Param("ndigits", 3)},
               kWriteDoc);
}

}  // namespace ondrel::json_shapes
