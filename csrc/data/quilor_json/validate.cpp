#include <cerrno>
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

// The bound v + 1 that a coordinate must not exceed, compared as the interpreter
// compares a float with it: as a double where that is exact (plain floats, ints
// below 2**53), otherwise through the interpreter's own comparison.
class Bound {
 public:
  explicit Bound(py::handle v) {
    if (PyFloat_CheckExact(v.ptr())) {
      value_ = PyFloat_AS_DOUBLE(v.ptr()) + 1.0;
      return;
    }
    if (PyLong_CheckExact(v.ptr())) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
      constexpr long long kExact = 1LL << 53;
      if (overflow == 0 && i > -kExact && i < kExact) {
        value_ = static_cast<double>(i + 1);
        return;
      }
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    py::object one = owned(PyLong_FromLong(1));
    bound_ = owned(PyNumber_Add(v.ptr(), one.ptr()));
  }

  bool exceeded_by(double x) const {
    if (!bound_) return x > value_;
    py::object coordinate = owned(PyFloat_FromDouble(x));
    int r = PyObject_RichCompareBool(coordinate.ptr(), bound_.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r != 0;
  }

 private:
  double value_ = 0.0;
  py::object bound_;
};

// Is there an entry at the platform's join of root and file name? Only its
// absence, as the path library's exists() tells it, counts as none; other
// file-system errors pass through. The joined text is not normalised, so a
// trailing separator after a file name finds nothing.
bool entry_exists(py::handle root, py::handle file_name) {
  py::module_ os = py::module_::import("os");
  py::object full = os.attr("path").attr("join")(root, file_name);
  try {
    os.attr("stat")(full);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_ValueError)) return false;  // not representable as a path
    if (!e.matches(PyExc_OSError)) throw;
    py::object code = e.value().attr("errno");
    long errnum = PyLong_Check(code.ptr()) ? PyLong_AsLong(code.ptr()) : 0;
    if (errnum == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (errnum == ENOENT || errnum == ENOTDIR || errnum == EBADF || errnum == ELOOP) return false;
    throw;
  }
  return true;
}

bool all_finite(const PointView& view) {
  for (Py_ssize_t i = 0; i < view.rows(); ++i)
    if (!std::isfinite(view.x(i)) || !std::isfinite(view.y(i))) return false;
  return true;
}

// Some vertex beyond the one-pixel margin; NaN compares false everywhere.
bool any_outside(const PointView& view, const Bound& x_max, const Bound& y_max) {
  for (Py_ssize_t i = 0; i < view.rows(); ++i) {
    double x = view.x(i), y = view.y(i);
    if (x < -1 || y < -1 || x_max.exceeded_by(x) || y_max.exceeded_by(y)) return true;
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
  for_each(images, [&](py::handle im) {
    py::object id = get_attr(im, n.id);
    py::object width = get_attr(im, n.width);
    py::object height = get_attr(im, n.height);
    if (py_compare(width, zero, Py_LE) || py_compare(height, zero, Py_LE))
      add_line(problems, "image %S: non-positive size %Sx%S", id, width, height);
    if (look < 0) {
      look = py_truth(check_files) && !image_root.is_none();
    }
    if (look) {
      py::object file_name = get_attr(im, n.file_name);
      if (!entry_exists(image_root, file_name)) add_line(problems, "image %S: file not found %S", id, file_name);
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
    if (any_outside(view, Bound(width), Bound(height)))
      add_line(problems, "annotation %S: coordinates outside image %S (%Sx%S)", id, get_attr(im, n.id), width, height);
  });
  return problems;
}

}  // namespace

void bind_validate(py::module_&, py::object& cls) {
  def_method(cls, "validate", &validate, {Param("image_root", py::none()), Param("check_files", false)}, kValidateDoc);
}

}  // namespace ondrel::quilor_json
