/*
 * Answers questions about a document by scanning its tables afresh on each call; no index is
 * cached, so results follow edits made to the lists in between. Category entries are read by item
 * and their ids go through int conversion, while images and annotations are read by attribute.
 * find_category is the shared search behind names, point counts and per-class totals. bind_lookups
 * attaches the functions to the document class, and category_ids, image_by_id and next_id are also
 * used by the merge and validation code.
 */
#include "common/callables.h"
#include "document.h"
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {

// PyNumber_Long makes an id stored as the text "3" or as 3.0 compare equal to the integer 3.
py::object category_id_of(py::handle entry) { return owned(PyNumber_Long(py_item(entry, names().id).ptr())); }

// The first category entry whose integer id equals cid, or None.
py::object find_category(py::handle doc, py::handle cid) {
  py::object found = py::none();
  py::object cats = get_attr(doc, names().categories);
  py::object it = owned(PyObject_GetIter(cats.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object entry = py::reinterpret_steal<py::object>(raw);
    // Only the entry's id is converted, not cid. Returning at the first match is why this loop is
    // written out instead of using for_each, whose callback cannot stop the walk.
    if (py_compare(category_id_of(entry), cid, Py_EQ)) return entry;
  }
  // PyIter_Next gives null both at the end and on an error, so the error state has to be checked
  // before reporting no match.
  if (PyErr_Occurred()) throw py::error_already_set();
  return found;
}

// An id with no category falls back to its own text, so 7 becomes "7" rather than raising.
py::object category_name(py::handle doc, py::handle cid) {
  py::object entry = find_category(doc, cid);
  if (entry.is_none()) return owned(PyObject_Str(cid.ptr()));
  return owned(PyObject_Str(py_item(entry, names().name).ptr()));
}

// Keys appear in the order annotations first mention them, followed by images that have no
// annotations, each with an empty list. An annotation whose image is not in the table still gets a
// key.
py::object anns_by_image(py::handle doc) {
  const Names& n = names();
  py::object out = owned(PyDict_New());
  for_each(get_attr(doc, n.annotations), [&](py::handle ann) {
    py::object key = get_attr(ann, n.image_id);
    PyObject* list = PyDict_GetItemWithError(out.ptr(), key.ptr());
    if (list == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      py::object fresh = owned(PyList_New(0));
      if (PyDict_SetItem(out.ptr(), key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
      // The dictionary now holds its own reference to the list, so this borrowed pointer stays
      // valid after fresh goes out of scope.
      list = fresh.ptr();
    }
    list_append(list, ann);
  });
  for_each(get_attr(doc, n.images), [&](py::handle image) {
    py::object key = get_attr(image, n.id);
    int has = PyDict_Contains(out.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has && PyDict_SetItem(out.ptr(), key.ptr(), owned(PyList_New(0)).ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// A plain list is appended to directly; any other container, list subclasses included, goes
// through its own append method.
void append_to(py::handle doc, PyObject* table, py::handle record) {
  py::object list = get_attr(doc, table);
  if (PyList_CheckExact(list.ptr())) list_append(list, record);
  else list.attr("append")(record);
}

// Totals are keyed by name, so categories sharing a name share one count. With categories cat and
// dog and annotations cat, cat and unknown id 9, the result is cat 2, dog 0, "9" 1.
py::object per_class_counts(py::handle doc) {
  const Names& n = names();
  py::object counts = owned(PyDict_New());
  py::object zero = owned(PyLong_FromLong(0));
  for_each(get_attr(doc, n.categories), [&](py::handle entry) {
    py::object name = category_name(doc, category_id_of(entry));
    // Seeding with zero keeps unused categories in the result, and SetDefault leaves an existing
    // key alone when a name repeats.
    if (PyDict_SetDefault(counts.ptr(), name.ptr(), zero.ptr()) == nullptr) throw py::error_already_set();
  });
  py::object one = owned(PyLong_FromLong(1));
  for_each(get_attr(doc, n.annotations), [&](py::handle ann) {
    py::object name = category_name(doc, get_attr(ann, n.category_id));
    PyObject* count = PyDict_GetItemWithError(counts.ptr(), name.ptr());
    if (count == nullptr && PyErr_Occurred()) throw py::error_already_set();
    // A missing count means the id matched no category, so its text form starts at one here.
    py::object next = count ? owned(PyNumber_Add(count, one.ptr())) : one;
    if (PyDict_SetItem(counts.ptr(), name.ptr(), next.ptr()) < 0) throw py::error_already_set();
  });
  return counts;
}

}  // namespace

py::object category_ids(py::handle doc) {
  py::object out = owned(PySet_New(nullptr));
  for_each(get_attr(doc, names().categories), [&](py::handle entry) {
    if (PySet_Add(out.ptr(), category_id_of(entry).ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// When two images share an id the later one replaces the earlier, so the size can be smaller than
// the image table.
py::object image_by_id(py::handle doc) {
  py::object out = owned(PyDict_New());
  for_each(get_attr(doc, names().images), [&](py::handle image) {
    if (PyDict_SetItem(out.ptr(), get_attr(image, names().id).ptr(), image.ptr()) < 0) throw py::error_already_set();
  });
  return out;
}

// One more than the largest id, without filling gaps: ids 3, 7, 5 give 8. An empty table gives 0.
// Comparison and addition use Python integers, so large ids do not overflow.
py::object next_id(py::handle records) {
  py::object best;
  for_each(records, [&](py::handle rec) {
    py::object id = get_attr(rec, names().id);
    if (!best || py_compare(id, best, Py_GT)) best = id;
  });
  if (!best) return owned(PyLong_FromLong(0));
  py::object one = owned(PyLong_FromLong(1));
  return owned(PyNumber_Add(best.ptr(), one.ptr()));
}

void bind_lookups(py::module_&, py::object& cls) {
  def_property(cls, "category_ids", [](py::object self) { return category_ids(self); });
  def_method(cls, "category_name", [](py::object self, py::object cid) { return category_name(self, cid); },
             {Param("cid")});
  def_method(
      cls, "n_points_of",
      [](py::object self, py::object cid) {
        py::object entry = find_category(self, cid);
        // Unlike category_name, an unknown id raises KeyError here; a known category without the
        // field counts as 2 points.
        if (entry.is_none()) raise_key(cid);
        py::object two = owned(PyLong_FromLong(2));
        return owned(PyNumber_Long(get_or(entry, names().n_points, two).ptr()));
      },
      {Param("cid")});
  def_method(cls, "image_by_id", [](py::object self) { return image_by_id(self); });
  def_method(cls, "anns_by_image", [](py::object self) { return anns_by_image(self); });
  def_method(cls, "next_image_id", [](py::object self) { return next_id(get_attr(self, names().images)); });
  def_method(
      cls, "next_annotation_id", [](py::object self) { return next_id(get_attr(self, names().annotations)); });
  // The record is stored as given and the same object is returned. No id is assigned or checked,
  // so a caller wanting a fresh one asks next_image_id first.
  def_method(
      cls, "add_image",
      [](py::object self, py::object image) {
        append_to(self, names().images, image);
        return image;
      },
      {Param("image")});
  def_method(
      cls, "add_annotation",
      [](py::object self, py::object ann) {
        append_to(self, names().annotations, ann);
        return ann;
      },
      {Param("ann")});
  def_method(cls, "per_class_counts", [](py::object self) { return per_class_counts(self); });
}

}  // namespace ondrel::quilor_json
