/*
 * Creates, reads and writes quilor-json documents for the Python class given to bind_document_io.
 * Loading parses the JSON, checks the format mark and turns plain dicts into record objects before
 * calling the class. to_dict goes the other way, and save serialises its result into a private
 * file that then replaces the target.
 */
#include <string>

#include "common/callables.h"
#include "common/gc_pause.h"
#include "common/json_text.h"
#include "common/replace_file.h"
#include "document.h"
#include "py_access.h"
#include "records.h"

namespace ondrel::quilor_json {

namespace {

// Reduces a category to three normalised keys in a new dict: an id of "3" becomes the integer 3,
// an absent n_points becomes 2, and other keys of the input are dropped.
py::object new_category(py::handle c) {
  const Names& n = names();
  if (!PyDict_Check(c.ptr())) {
    PyErr_Format(PyExc_TypeError, "category entries must be dicts, got %.200s", Py_TYPE(c.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object id = owned(PyNumber_Long(py_item(c, n.id).ptr()));
  py::object name = owned(PyObject_Str(py_item(c, n.name).ptr()));
  py::object n_points;
  int has = PyDict_Contains(c.ptr(), n.n_points);
  if (has < 0) throw py::error_already_set();
  n_points = has ? owned(PyNumber_Long(py_item(c, n.n_points).ptr())) : owned(PyLong_FromLong(2));
  py::dict entry;
  entry[n.id] = id;
  entry[n.name] = name;
  entry[n.n_points] = n_points;
  return std::move(entry);
}

py::object doc_new(py::object cls, py::object categories, py::object source, py::object labelspace,
                   py::dict extra) {
  const Names& n = names();
  py::list cats;
  for_each(categories, [&](py::handle c) { cats.append(new_category(c)); });
  py::dict info;
  info[n.format] = global("FORMAT");
  info[n.version] = global("FORMAT_VERSION");
  info[n.source] = source;
  info[n.labelspace] = labelspace;
  info[n.generator] = py::str("ondrel_quilor ") + py::str(global("__version__"));
  // Applied last, so a caller's extra keyword replaces a standard entry of the same key, such as
  // the generator.
  if (PyDict_Update(info.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  return cls(py::arg("categories") = cats, py::arg("info") = info);
}

// d.get(key) or fallback-kind empty
py::object member_or_empty(py::handle d, PyObject* key, PyObject* (*make_empty)()) {
  py::object v = get_attr(d, names().get)(py::handle(key));
  // The test is truth, not presence: a missing key, null, 0 or an empty container in the JSON all
  // give a new empty container.
  if (py_truth(v)) return v;
  return owned(make_empty());
}

PyObject* empty_dict() { return PyDict_New(); }
PyObject* empty_list() { return PyList_New(0); }

py::object doc_load(py::object cls, py::object path) {
  const Names& n = names();
  GcPause pause;
  py::object data;
  {
    py::object file = builtin("open")(path, py::arg("encoding") = "utf-8");
    // Parsing may throw, so the file is closed on both paths, as a with statement would do.
    try {
      data = global("json").attr("load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }
  py::object info = member_or_empty(data, n.info, empty_dict);
  py::object format_name = global("FORMAT");
  // Info without a format entry gets the expected name as default and passes; a differing value is
  // rejected before any record is built.
  py::object fmt = get_attr(info, n.get)(py::handle(n.format), format_name);
  if (!py_compare(fmt, format_name, Py_EQ)) {
    py::object shown = owned(PyObject_Format(path.ptr(), nullptr));
    py::object message =
        owned(PyUnicode_FromFormat("%S: not a quilor-json file (format=%R)", shown.ptr(), fmt.ptr()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  }
  py::object cats = owned(PySequence_List(member_or_empty(data, n.categories, empty_list).ptr()));
  py::object image_cls = global("QuilorImage");
  py::list images;
  for_each(member_or_empty(data, n.images, empty_list),
           [&](py::handle d) { list_append(images, image_from_dict(image_cls, d)); });
  py::object ann_cls = global("QuilorAnnotation");
  py::object np = global("np");
  py::list anns;
  for_each(member_or_empty(data, n.annotations, empty_list),
           [&](py::handle d) { list_append(anns, annotation_from_dict(ann_cls, d, np)); });
  return cls(py::arg("categories") = cats, py::arg("images") = images, py::arg("annotations") = anns,
             py::arg("info") = info);
}

py::object doc_to_dict(py::object self) {
  const Names& n = names();
  GcPause pause;
  py::dict out;
  // Info and categories go in as the attributes return them, without a copy, so changing them in
  // the result can change the document; the image and annotation lists are new.
  out[n.info] = get_attr(self, n.info);
  out[n.categories] = get_attr(self, n.categories);
  py::object image_cls = global("QuilorImage");
  py::list images;
  for_each(get_attr(self, n.images), [&](py::handle im) { list_append(images, image_dict_of(im, image_cls)); });
  out[n.images] = images;
  py::object ann_cls = global("QuilorAnnotation");
  py::list anns;
  for_each(get_attr(self, n.annotations), [&](py::handle a) { list_append(anns, annotation_dict_of(a, ann_cls)); });
  out[n.annotations] = anns;
  return std::move(out);
}

void doc_save(py::object self, py::object path, py::object indent) {
  py::object target = global("Path")(path);
  target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object name = target.attr("name");
  py::object tmp = target.attr("with_name")(py::str(name) + py::str(".tmp"));
  std::string dir_bytes, name_bytes;
  py::object dir = fs_path(target.attr("parent"), dir_bytes);
  fs_path(name, name_bytes);
  Folder folder = Folder::open(dir_bytes, dir);
  // Declared after folder so that it is destroyed first: it keeps the folder's raw descriptor and
  // needs it open to clean up. If a step below throws before the commit, its destructor tries to
  // move what was written to the .tmp name, and the target keeps its old content.
  ReplacementFile file(folder, name_bytes, target, tmp);
  py::object data = get_attr(self, names().to_dict)();
  std::string text;
  // The whole document is serialised before the first write, so a value that cannot be encoded
  // fails with nothing written.
  append_json(text, data, json_layout(indent));
  file.write(text);
  // The content must be on disk before the rename makes it the target.
  py::module_::import("os").attr("fsync")(file.fd());
  file.commit(/*sync_directory=*/true);
}

py::object doc_len(py::object self) { return py_len(get_attr(self, names().images)); }

}  // namespace

// The Param lists follow the order of the C++ parameters after cls or self; further keywords given
// to new are gathered into doc_new's extra.
void bind_document_io(py::module_&, py::object& cls) {
  def_classmethod(cls, "new", &doc_new,
                  {Param("categories"), Param("source", ""), Param("labelspace", ""), Param::var_keyword("info")});
  def_classmethod(cls, "load", &doc_load, {Param("path")});
  def_method(cls, "to_dict", &doc_to_dict);
  def_method(cls, "save", &doc_save, {Param("path"), Param("indent", py::none())});
  def_method(cls, "__len__", &doc_len);
}

}  // namespace ondrel::quilor_json
