/*
 * Defines the image and annotation classes and converts their instances to and from dictionaries.
 * Writing leaves out optional values that are at their defaults, and reading puts those defaults
 * back. The from_dict paths convert the raw values, then call the class with positional arguments,
 * so the field lists in bind_records fix the argument order used here and in the merge code. New
 * annotations also pass through __post_init__, which normalises points and cut_ends however the
 * object was built.
 */
#include "records.h"

#include "common/callables.h"
#include "common/point_rows.h"
#include "common/py_round.h"
#include "points.h"
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {

// Subscripts typing.Optional at run time to get the annotation object for a field.
py::object typing_optional(py::handle type) {
  return py::module_::import("typing").attr("Optional")[type];
}

void set_item(py::handle d, PyObject* key, py::handle value) {
  if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object bool_of(py::handle v) { return py::bool_(py_truth(v)); }

// (bool(ce[0]), bool(ce[1]))
py::object bool_pair(py::handle ce) {
  // Items beyond the second are ignored and a shorter sequence raises. A JSON list such as [1, 0]
  // becomes (True, False), and feeding that result in again changes nothing.
  py::object zero = owned(PyLong_FromLong(0)), one = owned(PyLong_FromLong(1));
  py::object a = owned(PyObject_GetItem(ce.ptr(), zero.ptr()));
  bool first = py_truth(a);
  py::object b = owned(PyObject_GetItem(ce.ptr(), one.ptr()));
  bool second = py_truth(b);
  return py::make_tuple(py::bool_(first), py::bool_(second));
}

}  // namespace

// The four required fields are written even when None, while source, group, parent and geo appear
// only when set.
py::object image_to_dict(py::handle image) {
  const Names& n = names();
  py::object d = owned(PyDict_New());
  for (PyObject* key : {n.id, n.file_name, n.width, n.height}) set_item(d, key, get_attr(image, key));
  for (PyObject* key : {n.source, n.group, n.parent, n.geo}) {
    py::object v = get_attr(image, key);
    if (!v.is_none()) set_item(d, key, v);
  }
  // Extra keys are merged in last at the top level, so one with the same name as a field replaces
  // the field's value. image_from_dict never puts such names in extra, so this concerns records
  // built by hand.
  py::object extra = get_attr(image, n.extra);
  if (PyDict_Check(extra.ptr())) {
    if (PyDict_Update(d.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  } else {
    d.attr("update")(extra);
  }
  return d;
}

// Keys left out here are those annotation_from_dict can fill in by itself. The round trip is not
// exact for an empty attributes dictionary, which is dropped and read back as None.
py::object annotation_to_dict(py::handle ann, py::handle ndigits) {
  const Names& n = names();
  py::object d = owned(PyDict_New());
  for (PyObject* key : {n.id, n.image_id, n.category_id}) set_item(d, key, get_attr(ann, key));
  // The flag is written as a number even when it was set as a boolean, so True becomes 1.
  set_item(d, n.iscrowd, owned(PyNumber_Long(get_attr(ann, n.iscrowd).ptr())));
  set_item(d, n.points, rounded_rows(get_attr(ann, n.points), ndigits));
  if (py_truth(get_attr(ann, n.occluded))) set_item(d, n.occluded, py::bool_(true));
  py::object attributes = get_attr(ann, n.attributes);
  if (py_truth(attributes)) set_item(d, n.attributes, attributes);
  py::object parent = get_attr(ann, n.parent_annotation_id);
  if (!parent.is_none()) set_item(d, n.parent_annotation_id, parent);
  py::object cut_ends = get_attr(ann, n.cut_ends);
  // The pair is turned into a new list, and it is written in full if either end is truthy: (False,
  // True) is kept as [False, True], while (False, False) is left out.
  py::object ends = owned(PySequence_List(cut_ends.ptr()));
  bool any_cut = false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ends.ptr()) && !any_cut; ++i) any_cut = py_truth(PyList_GET_ITEM(ends.ptr(), i));
  if (any_cut) set_item(d, n.cut_ends, ends);
  py::object score = get_attr(ann, n.score);
  // The test is for None, not truth, so a score of 0.0 is still written.
  if (!score.is_none()) {
    RoundDigits five;
    // Scores keep five digits whatever ndigits says, as that argument applies to the points.
    five.ndigits = 5;
    set_item(d, n.score, round_number(score, five));
  }
  return d;
}

// Required values are converted in field order, so with several bad ones the first decides which
// error is raised. Optional values are passed on unconverted.
py::object image_from_dict(py::handle cls, py::handle d) {
  const Names& n = names();
  py::object id = owned(PyNumber_Long(py_item(d, n.id).ptr()));
  py::object file_name = owned(PyObject_Str(py_item(d, n.file_name).ptr()));
  py::object width = owned(PyNumber_Long(py_item(d, n.width).ptr()));
  py::object height = owned(PyNumber_Long(py_item(d, n.height).ptr()));
  py::none none;
  py::object source = get_or(d, n.source, none);
  py::object group = get_or(d, n.group, none);
  py::object parent = get_or(d, n.parent, none);
  py::object geo = get_or(d, n.geo, none);
  py::object extra = owned(PyDict_New());
  // Gathers each key that is not a named field, so unknown data survives a round trip: an input
  // with an added "license" key gives extra {"license": ...}. A key literally called "extra" is
  // not in the list and so ends up nested inside extra. Keys that are not strings are kept too.
  auto take = [&](py::handle key, py::handle value) {
    if (PyUnicode_Check(key.ptr())) {
      for (PyObject* named : {n.id, n.file_name, n.width, n.height, n.source, n.group, n.parent, n.geo})
        if (PyUnicode_Compare(key.ptr(), named) == 0) return;
    }
    if (PyDict_SetItem(extra.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
  };
  // PyDict_Next requires that the dictionary is not resized during the walk; take writes only to
  // extra. Other mappings are read through their items method.
  if (PyDict_CheckExact(d.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(d.ptr(), &pos, &key, &value)) take(key, value);
  } else {
    for (py::handle pair : d.attr("items")()) {
      py::object key, value;
      unpack_pair(pair, key, value);
      take(key, value);
    }
  }
  // The array borrows its pointers from the objects above, which must stay alive until the call
  // returns. Order and count must match image_fields in bind_records.
  PyObject* args[] = {id.ptr(), file_name.ptr(), width.ptr(), height.ptr(), source.ptr(),
                      group.ptr(), parent.ptr(), geo.ptr(), extra.ptr()};
  return owned(PyObject_Vectorcall(cls.ptr(), args, 9, nullptr));
}

py::object annotation_from_dict(py::handle cls, py::handle d, py::handle np) {
  const Names& n = names();
  py::none none;
  py::object ce = get_or(d, n.cut_ends, none);
  // A missing, null or empty cut_ends becomes a pair of false values, so bool_pair below has two
  // items to read.
  if (!py_truth(ce)) ce = py::make_tuple(false, false);
  py::object id = owned(PyNumber_Long(py_item(d, n.id).ptr()));
  py::object image_id = owned(PyNumber_Long(py_item(d, n.image_id).ptr()));
  py::object category_id = owned(PyNumber_Long(py_item(d, n.category_id).ptr()));
  // Builds the array without as_points, which __post_init__ applies afterwards.
  py::object points = points_array(py_item(d, n.points), np);
  py::object zero = owned(PyLong_FromLong(0));
  py::object iscrowd = owned(PyNumber_Long(get_or(d, n.iscrowd, zero).ptr()));
  py::object occluded = bool_of(get_or(d, n.occluded, py::bool_(false)));
  py::object attributes = get_or(d, n.attributes, none);
  py::object parent = get_or(d, n.parent_annotation_id, none);
  py::object cut_ends = bool_pair(ce);
  py::object score = get_or(d, n.score, none);
  // Same order as ann_fields in bind_records; a field added there needs a place here and a new
  // count in the call below.
  PyObject* args[] = {id.ptr(), image_id.ptr(), category_id.ptr(), points.ptr(), iscrowd.ptr(),
                      occluded.ptr(), attributes.ptr(), parent.ptr(), cut_ends.ptr(), score.ptr()};
  return owned(PyObject_Vectorcall(cls.ptr(), args, 10, nullptr));
}

py::object image_dict_of(py::handle image, py::handle cls) {
  // The type must match exactly, because a subclass may override to_dict and its version has to be
  // honoured.
  if (Py_TYPE(image.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return image_to_dict(image);
  return get_attr(image, names().to_dict)();
}

py::object annotation_dict_of(py::handle ann, py::handle cls) {
  // The 3 repeats the default of ndigits in bind_records. If the two differ, exact instances and
  // subclasses would be rounded differently.
  if (Py_TYPE(ann.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr())) return annotation_to_dict(ann, py::int_(3));
  return get_attr(ann, names().to_dict)();
}

// For both classes the fields come first, then the methods, and only then the dataclass step. The
// generated __init__ calls __post_init__ only if the class already has it at that step.
void bind_records(py::module_& m) {
  py::object builtins_int = builtin("int"), builtins_str = builtin("str"), builtins_bool = builtin("bool");
  py::object builtins_dict = builtin("dict");
  py::object opt_str = typing_optional(builtin("str")), opt_dict = typing_optional(builtins_dict);
  py::none none;

  py::list image_fields;
  image_fields.append(py::make_tuple("id", builtins_int, no_default()));
  image_fields.append(py::make_tuple("file_name", builtins_str, no_default()));
  image_fields.append(py::make_tuple("width", builtins_int, no_default()));
  image_fields.append(py::make_tuple("height", builtins_int, no_default()));
  image_fields.append(py::make_tuple("source", opt_str, none));
  image_fields.append(py::make_tuple("group", opt_str, none));
  image_fields.append(py::make_tuple("parent", opt_dict, none));
  image_fields.append(py::make_tuple("geo", opt_dict, none));
  // A factory is needed because a dataclass refuses a plain dict as a default and the instances
  // must not share one.
  image_fields.append(py::make_tuple("extra", builtins_dict, field_factory(builtins_dict)));
  py::object image_cls = make_record_class(m, "QuilorImage", image_fields);
  def_method(image_cls, "to_dict", [](py::object self) { return image_to_dict(self); });
  def_classmethod(image_cls, "from_dict", [](py::object cls, py::object d) { return image_from_dict(cls, d); },
                  {Param("d")});
  m.attr("QuilorImage") = finish_dataclass(image_cls);

  py::object ndarray = py::module_::import("numpy").attr("ndarray");
  py::object tuple_bool = py::module_::import("typing").attr("Tuple")[py::make_tuple(builtins_bool, builtins_bool)];
  py::list ann_fields;
  ann_fields.append(py::make_tuple("id", builtins_int, no_default()));
  ann_fields.append(py::make_tuple("image_id", builtins_int, no_default()));
  ann_fields.append(py::make_tuple("category_id", builtins_int, no_default()));
  ann_fields.append(py::make_tuple("points", ndarray, no_default()));
  ann_fields.append(py::make_tuple("iscrowd", builtins_int, py::int_(0)));
  ann_fields.append(py::make_tuple("occluded", builtins_bool, py::bool_(false)));
  ann_fields.append(py::make_tuple("attributes", opt_dict, none));
  ann_fields.append(py::make_tuple("parent_annotation_id", typing_optional(builtins_int), none));
  ann_fields.append(py::make_tuple("cut_ends", tuple_bool, py::make_tuple(false, false)));
  ann_fields.append(py::make_tuple("score", typing_optional(builtin("float")), none));
  py::object ann_cls = make_record_class(m, "QuilorAnnotation", ann_fields);
  def_method(
      ann_cls, "__post_init__",
      [](py::object self) {
        const Names& n = names();
        // Fetched from the module on each construction, so the module's current as_points is used.
        py::object as_points = global("as_points");
        set_attr(self, n.points, as_points(get_attr(self, n.points)));
        set_attr(self, n.cut_ends, bool_pair(get_attr(self, n.cut_ends)));
      });
  // Computed from points on access, so it cannot go stale when points is replaced.
  def_property(
      ann_cls, "n_vertices",
      [](py::object self) { return py_len(get_attr(self, names().points)); });
  def_method(
      ann_cls, "to_dict", [](py::object self, py::object ndigits) { return annotation_to_dict(self, ndigits); },
      {Param("ndigits", 3)});
  def_classmethod(
      ann_cls, "from_dict",
      [](py::object cls, py::object d) { return annotation_from_dict(cls, d, global("np")); }, {Param("d")});
  m.attr("QuilorAnnotation") = finish_dataclass(ann_cls);
}

}  // namespace ondrel::quilor_json
