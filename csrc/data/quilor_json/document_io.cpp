#include <string>

#include "common/classes.h"
#include "common/gc_pause.h"
#include "common/json_text.h"
#include "common/replace_file.h"
#include "document.h"
#include "py_access.h"
#include "records.h"

namespace ondrel::quilor_json {

namespace {

py::object new_category(py::handle c) {
  const Names& n = names();
  if (!PyDict_Check(c.ptr())) {
    PyErr_Format(PyExc_TypeError, "category entries must be dicts, got %.200s", Py_TYPE(c.ptr())->tp_name);
    throw py::error_already_set();
  }
  py::object id = owned(PyNumber_Long(get_item(c, n.id).ptr()));
  py::object name = owned(PyObject_Str(get_item(c, n.name).ptr()));
  py::object n_points;
  int has = PyDict_Contains(c.ptr(), n.n_points);
  if (has < 0) throw py::error_already_set();
  n_points = has ? owned(PyNumber_Long(get_item(c, n.n_points).ptr())) : owned(PyLong_FromLong(2));
  py::dict entry;
  entry[n.id] = id;
  entry[n.name] = name;
  entry[n.n_points] = n_points;
  return std::move(entry);
}

py::object doc_new(const py::module_& m, py::object cls, py::object categories, py::object source,
                   py::object labelspace, py::kwargs extra) {
  const Names& n = names();
  py::list cats;
  for_each(categories, [&](py::handle c) { cats.append(new_category(c)); });
  py::dict info;
  info[n.format] = m.attr("FORMAT");
  info[n.version] = m.attr("FORMAT_VERSION");
  info[n.source] = source;
  info[n.labelspace] = labelspace;
  info[n.generator] = py::str("ondrel_quilor ") + py::str(m.attr("__version__"));
  if (PyDict_Update(info.ptr(), extra.ptr()) < 0) throw py::error_already_set();
  return cls(py::arg("categories") = cats, py::arg("info") = info);
}

// d.get(key) or fallback-kind empty
py::object member_or_empty(py::handle d, PyObject* key, PyObject* (*make_empty)()) {
  py::object v = get_attr(d, names().get)(py::handle(key));
  if (truth(v)) return v;
  return owned(make_empty());
}

PyObject* empty_dict() { return PyDict_New(); }
PyObject* empty_list() { return PyList_New(0); }

py::object doc_load(const py::module_& m, py::object cls, py::object path) {
  const Names& n = names();
  GcPause pause;
  py::object data;
  {
    py::object file = builtin("open")(path, py::arg("encoding") = "utf-8");
    try {
      data = m.attr("json").attr("load")(file);
    } catch (...) {
      file.attr("close")();
      throw;
    }
    file.attr("close")();
  }
  py::object info = member_or_empty(data, n.info, empty_dict);
  py::object format_name = m.attr("FORMAT");
  py::object fmt = get_attr(info, n.get)(py::handle(n.format), format_name);
  if (!compare(fmt, format_name, Py_EQ)) {
    py::object shown = owned(PyObject_Format(path.ptr(), nullptr));
    py::object message =
        owned(PyUnicode_FromFormat("%S: not a quilor-json file (format=%R)", shown.ptr(), fmt.ptr()));
    PyErr_SetObject(PyExc_ValueError, message.ptr());
    throw py::error_already_set();
  }
  py::object cats = owned(PySequence_List(member_or_empty(data, n.categories, empty_list).ptr()));
  py::object image_cls = m.attr("QuilorImage");
  py::list images;
  for_each(member_or_empty(data, n.images, empty_list),
           [&](py::handle d) { list_append(images, image_from_dict(image_cls, d)); });
  py::object ann_cls = m.attr("QuilorAnnotation");
  py::object np = m.attr("np");
  py::list anns;
  for_each(member_or_empty(data, n.annotations, empty_list),
           [&](py::handle d) { list_append(anns, annotation_from_dict(ann_cls, d, np)); });
  return cls(py::arg("categories") = cats, py::arg("images") = images, py::arg("annotations") = anns,
             py::arg("info") = info);
}

py::object doc_to_dict(const py::module_& m, py::handle self) {
  const Names& n = names();
  GcPause pause;
  py::dict out;
  out[n.info] = get_attr(self, n.info);
  out[n.categories] = get_attr(self, n.categories);
  py::object image_cls = m.attr("QuilorImage");
  py::list images;
  for_each(get_attr(self, n.images), [&](py::handle im) { list_append(images, image_dict_of(im, image_cls)); });
  out[n.images] = images;
  py::object ann_cls = m.attr("QuilorAnnotation");
  py::list anns;
  for_each(get_attr(self, n.annotations), [&](py::handle a) { list_append(anns, annotation_dict_of(a, ann_cls)); });
  out[n.annotations] = anns;
  return std::move(out);
}

void doc_save(const py::module_& m, py::object self, py::object path, py::object indent) {
  py::object target = m.attr("Path")(path);
  target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  py::object tmp = target.attr("with_name")(py::str(target.attr("name")) + py::str(".tmp"));
  ReplacementFile file(target, tmp);
  py::object data = get_attr(self, names().to_dict)();
  std::string text;
  append_json(text, data, json_layout(indent));
  file.write(text);
  // The content must be on disk before the rename makes it the target.
  py::module_::import("os").attr("fsync")(file.fd());
  file.commit(/*sync_directory=*/true);
}

}  // namespace

void bind_document_io(py::module_& m, py::object& cls) {
  py::module_ mod = m;
  def_classmethod(
      cls, "new",
      [mod](py::object cls, py::object categories, py::object source, py::object labelspace, py::kwargs info) {
        return doc_new(mod, cls, categories, source, labelspace, info);
      },
      py::arg("cls"), py::arg("categories"), py::arg("source") = "", py::arg("labelspace") = "");
  def_classmethod(
      cls, "load", [mod](py::object cls, py::object path) { return doc_load(mod, cls, path); }, py::arg("cls"),
      py::arg("path"));
  def_method(cls, "to_dict", [mod](py::object self) { return doc_to_dict(mod, self); });
  def_method(
      cls, "save", [mod](py::object self, py::object path, py::object indent) { doc_save(mod, self, path, indent); },
      py::arg("path"), py::arg("indent") = py::none());
  def_method(
      cls, "__len__",
      [](py::object self) {
        Py_ssize_t len = PyObject_Length(get_attr(self, names().images).ptr());
        if (len < 0) throw py::error_already_set();
        return len;
      });
}

}  // namespace ondrel::quilor_json
