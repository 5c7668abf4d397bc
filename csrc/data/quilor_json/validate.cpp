#include <cmath>

#include "common/callables.h"
#include "common/point_rows.h"
#include "document.h"
#include "points.h"
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {

constexpr const char* kValidateDoc = "Return a list of problems (empty list == valid).";

void add(py::list& problems, const char* line) { problems.append(py::str(line)); }

// One problem line: each %S is the text form of its value (any text, lone
// surrogates of undecodable file names included).
template <typename... Values>
void add_line(py::list& problems, const char* format, const Values&... values) {
  list_append(problems, owned(PyUnicode_FromFormat(format, values.ptr()...)));
}

bool has_repeats(py::handle records) {
  py::list ids;
  for_each(records, [&](py::handle rec) { ids.append(get_attr(rec, names().id)); });
  py::object seen = owned(PySet_New(ids.ptr()));
  return PySet_GET_SIZE(seen.ptr()) < PyList_GET_SIZE(ids.ptr());
}

// v + 1 as a double; plain ints and floats without an interpreter object.
double plus_one(py::handle v) {
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr()) + 1.0;
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    constexpr long long kExact = 1LL << 53;
    if (overflow == 0 && i > -kExact && i < kExact) return static_cast<double>(i + 1);
    PyErr_Clear();
  }
  py::object one = owned(PyLong_FromLong(1));
  py::object sum = owned(PyNumber_Add(v.ptr(), one.ptr()));
  double d = PyFloat_AsDouble(sum.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

bool all_finite(const PointView& view) {
  for (Py_ssize_t i = 0; i < view.rows(); ++i)
    if (!std::isfinite(view.x(i)) || !std::isfinite(view.y(i))) return false;
  return true;
}

// Some vertex beyond the one-pixel margin; NaN compares false everywhere.
bool any_outside(const PointView& view, double x_max, double y_max) {
  for (Py_ssize_t i = 0; i < view.rows(); ++i) {
    double x = view.x(i), y = view.y(i);
    if (x < -1 || y < -1 || x > x_max || y > y_max) return true;
  }
  return false;
}

py::list validate(py::object self, py::object image_root, py::object check_files) {
  const Names& n = names();
  py::list problems;
  py::object cat_ids = category_ids(self);
  if (PySet_GET_SIZE(cat_ids.ptr()) == 0) add(problems, "no categories");
  py::object images = get_attr(self, n.images);
  py::object anns = get_attr(self, n.annotations);
  if (has_repeats(images)) add(problems, "duplicate image ids");
  if (has_repeats(anns)) add(problems, "duplicate annotation ids");
  py::object by_id = image_by_id(self);

  py::object zero = owned(PyLong_FromLong(0));
  int look = -1;  // decided at the first image
  py::object root;
  for_each(images, [&](py::handle im) {
    py::object id = get_attr(im, n.id);
    py::object width = get_attr(im, n.width);
    py::object height = get_attr(im, n.height);
    if (py_compare(width, zero, Py_LE) || py_compare(height, zero, Py_LE))
      add_line(problems, "image %S: non-positive size %Sx%S", id, width, height);
    if (look < 0) {
      look = py_truth(check_files) && !image_root.is_none();
      if (look) root = global("Path")(image_root);
    }
    if (look) {
      py::object file_name = get_attr(im, n.file_name);
      py::object full = owned(PyNumber_TrueDivide(root.ptr(), file_name.ptr()));
      if (!py_truth(full.attr("exists")())) add_line(problems, "image %S: file not found %S", id, file_name);
    }
  });

  py::object np = global("np");
  py::object dedupe = global("dedupe");
  for_each(anns, [&](py::handle a) {
    py::object id = get_attr(a, n.id);
    py::object image_id = get_attr(a, n.image_id);
    PyObject* im_raw = PyDict_GetItemWithError(by_id.ptr(), image_id.ptr());
    if (im_raw == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      add_line(problems, "annotation %S: unknown image_id %S", id, image_id);
      return;
    }
    py::object im = py::reinterpret_borrow<py::object>(im_raw);
    py::object category_id = get_attr(a, n.category_id);
    if (!py_contains(cat_ids, category_id)) add_line(problems, "annotation %S: unknown category_id %S", id, category_id);
    py::object points = get_attr(a, n.points);
    py::object distinct = owned(PyObject_CallOneArg(dedupe.ptr(), points.ptr()));
    Py_ssize_t n_distinct = PyObject_Length(distinct.ptr());
    if (n_distinct < 0) throw py::error_already_set();
    if (n_distinct < 2) add_line(problems, "annotation %S: fewer than 2 distinct vertices", id);
    PointView view;
    py::object arr;
    if (!view.open(points)) {
      arr = points_as_array(points, np);
      view.open(arr);
    }
    if (!all_finite(view)) add_line(problems, "annotation %S: non-finite coordinates", id);
    if (view.rows() == 0) return;  // no vertex, no bounds test
    py::object width = get_attr(im, n.width);
    py::object height = get_attr(im, n.height);
    if (any_outside(view, plus_one(width), plus_one(height)))
      add_line(problems, "annotation %S: coordinates outside image %S (%Sx%S)", id, get_attr(im, n.id), width, height);
  });
  return problems;
}

}  // namespace

void bind_validate(py::module_&, py::object& cls) {
  def_method(cls, "validate", &validate, {Param("image_root", py::none()), Param("check_files", false)}, kValidateDoc);
}

}  // namespace ondrel::quilor_json
