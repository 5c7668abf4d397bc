/*
 * Builds new documents out of existing ones: subset filters by image id, and merge joins two
 * documents under fresh ids. Neither changes the tables of its inputs, because the top-level lists
 * and the info dictionary are copied first. The copies are shallow, so records, category entries
 * and nested values taken over are still shared with the source.
 */
#include "common/callables.h"
#include "common/gc_pause.h"
#include "document.h"
#include "py_access.h"

namespace ondrel::quilor_json {

namespace {

constexpr const char* kMergeDoc = "Concatenate two docs with the same categories; ids of ``other`` are re-numbered.";

py::object copy_list(py::handle seq) { return owned(PySequence_List(seq.ptr())); }
py::object copy_dict(py::handle d) {
  py::object out = owned(PyDict_New());
  // PyDict_Update raises AttributeError for an object with no keys method, such as a list of
  // pairs. The dict constructor accepts that form, so only this error leads to the second attempt.
  if (PyDict_Update(out.ptr(), d.ptr()) < 0) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return builtin("dict")(d);
  }
  return out;
}

bool member(py::handle set, py::handle value) { return py_contains(set, value); }

py::object subset(py::object self, py::object image_ids) {
  const Names& n = names();
  // Requested ids are converted to integers and held in a set, so repeats have no effect and ids
  // that match no image are ignored. The result keeps the document's own order, not that of the
  // request.
  py::object keep = owned(PySet_New(nullptr));
  for_each(image_ids, [&](py::handle v) {
    if (PySet_Add(keep.ptr(), owned(PyNumber_Long(v.ptr())).ptr()) < 0) throw py::error_already_set();
  });
  py::list images, anns;
  for_each(get_attr(self, n.images), [&](py::handle im) {
    if (member(keep, get_attr(im, n.id))) list_append(images, im);
  });
  // Annotations are filtered by the requested ids, not by the images found, so one whose image is
  // absent from the table is still kept if its image_id was asked for.
  for_each(get_attr(self, n.annotations), [&](py::handle a) {
    if (member(keep, get_attr(a, n.image_id))) list_append(anns, a);
  });
  return global("QuilorDoc")(py::arg("categories") = copy_list(get_attr(self, n.categories)),
                             py::arg("images") = images, py::arg("annotations") = anns,
                             py::arg("info") = copy_dict(get_attr(self, n.info)));
}

// Returns a list so that order counts in merge: [cat, dog] and [dog, cat] are treated as
// different.
py::object category_names(py::handle doc) {
  py::list out;
  for_each(get_attr(doc, names().categories), [&](py::handle c) { out.append(py_item(c, names().name)); });
  return std::move(out);
}

py::object merge(py::object self, py::object other) {
  const Names& n = names();
  GcPause pause;
  if (!py_compare(category_names(self), category_names(other), Py_EQ)) {
    PyErr_SetString(PyExc_ValueError, "cannot merge docs with different categories");
    throw py::error_already_set();
  }
  py::object images = copy_list(get_attr(self, n.images));
  py::object anns = copy_list(get_attr(self, n.annotations));
  // The document is created before the other side is added, and the appends below reach it through
  // the same two list objects. A constructor that copied its lists would break this.
  py::object out = global("QuilorDoc")(py::arg("categories") = copy_list(get_attr(self, n.categories)),
                                       py::arg("images") = images, py::arg("annotations") = anns,
                                       py::arg("info") = copy_dict(get_attr(self, n.info)));
  // Both offsets are taken before anything is appended. If the largest image id is 9, the other
  // document's images become 10, 11 and so on by position, whatever their old ids were.
  py::object img_off = next_id(get_attr(out, n.images));
  py::object ann_off = next_id(get_attr(out, n.annotations));
  py::object remap = owned(PyDict_New());
  py::object image_cls = global("QuilorImage");
  Py_ssize_t i = 0;
  for_each(get_attr(other, n.images), [&](py::handle im) {
    py::object new_id = owned(PyNumber_Add(img_off.ptr(), owned(PyLong_FromSsize_t(i++)).ptr()));
    // The fields array owns the references while args only borrows them for the call. The first
    // slot is the new id, and the keys fill the rest in QuilorImage's field order.
    py::object fields[9] = {new_id};
    PyObject* keys[] = {n.file_name, n.width, n.height, n.source, n.group, n.parent, n.geo, n.extra};
    for (int k = 0; k < 8; ++k) fields[k + 1] = get_attr(im, keys[k]);
    PyObject* args[9];
    for (int k = 0; k < 9; ++k) args[k] = fields[k].ptr();
    py::object image = owned(PyObject_Vectorcall(image_cls.ptr(), args, 9, nullptr));
    // Records old id to new id for the annotation pass, which therefore has to run after this
    // loop. If an old id repeats, the last image with it wins.
    if (PyDict_SetItem(remap.ptr(), get_attr(im, n.id).ptr(), new_id.ptr()) < 0) throw py::error_already_set();
    list_append(images, image);
  });
  py::object ann_cls = global("QuilorAnnotation");
  Py_ssize_t j = 0;
  for_each(get_attr(other, n.annotations), [&](py::handle a) {
    py::object new_id = owned(PyNumber_Add(ann_off.ptr(), owned(PyLong_FromSsize_t(j++)).ptr()));
    py::object old_image = get_attr(a, n.image_id);
    PyObject* image_id = PyDict_GetItemWithError(remap.ptr(), old_image.ptr());
    if (image_id == nullptr) {
      if (PyErr_Occurred()) throw py::error_already_set();
      // An annotation that refers to an image absent from the other document ends the merge with
      // KeyError on the old id. The partly filled result is dropped.
      raise_key(old_image);
    }
    py::object fields[10] = {new_id, py::reinterpret_borrow<py::object>(image_id)};
    // After the new id and image id, these follow QuilorAnnotation's field order, because the call
    // is positional.
    PyObject* keys[] = {n.category_id, n.points,   n.iscrowd,  n.occluded,
                        n.attributes,  n.parent_annotation_id, n.cut_ends, n.score};
    for (int k = 0; k < 8; ++k) fields[k + 2] = get_attr(a, keys[k]);
    PyObject* args[10];
    for (int k = 0; k < 10; ++k) args[k] = fields[k].ptr();
    list_append(anns, owned(PyObject_Vectorcall(ann_cls.ptr(), args, 10, nullptr)));
  });
  return out;
}

}  // namespace

void bind_subset_merge(py::module_&, py::object& cls) {
  def_method(cls, "subset", &subset, {Param("image_ids")});
  def_method(cls, "merge", &merge, {Param("other")}, kMergeDoc);
}

}  // namespace ondrel::quilor_json
