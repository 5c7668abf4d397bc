/*
 * Assembles the Python module: docstring, imported names, format constants, the two record classes
 * and finally the document class. The document's methods come from several bind functions that
 * each add to one class object before it is finished as a dataclass. Much of the code behind those
 * methods looks names up on this module when it runs, so what is set here is a working dependency
 * as well as a public name.
 */
#include <pybind11/pybind11.h>

#include "common/callables.h"
#include "common/module_init.h"
#include "common/names.h"
#include "document.h"
#include "records.h"

namespace py = pybind11;
using namespace ondrel::quilor_json;

namespace {

constexpr const char* kModuleDoc =
    "QuilorJSON - the one on-disk annotation format every converter emits and the dataset reads.\n"
    "\n"
    "Three COCO-shaped tables (``images``, ``annotations``, ``categories``) so ids and joins feel\n"
    "familiar, but ``annotations[].points`` is an *open, ordered* vertex path and categories carry\n"
    "``n_points``. COCO itself cannot represent this: its polygons are closed and filled, its\n"
    "keypoints have a fixed count per category with no notion of order along a path, and it\n"
    "carries neither georeferencing nor chip lineage.\n"
    "\n"
    "Coordinates are continuous pixels of the referenced image (origin = top-left corner).\n"
    "Vertex order on disk is the annotator's; canonical ordering is applied by the dataset.\n"
    "``file_name`` is relative to an ``image_root`` that is supplied at load time, never stored.\n";

// Some of these names are read back at call time through global(): np, as_points and dedupe.
// Removing one of them would not fail at import but on the first call that needs it.
void bind_imports(py::module_& m) {
  m.attr("json") = py::module_::import("json");
  ondrel::import_names(m, "collections", {"defaultdict"});
  ondrel::import_names(m, "collections.abc", {"Iterable"});
  ondrel::import_names(m, "dataclasses", {"dataclass", "field"});
  ondrel::import_names(m, "pathlib", {"Path"});
  m.attr("np") = py::module_::import("numpy");
  ondrel::import_names(m, "ondrel_quilor", {"__version__"});
  ondrel::import_names(m, "ondrel_quilor.geometry", {"as_points", "dedupe"});
}

void bind_document(py::module_& m) {
  py::object builtins_list = ondrel::builtin("list"), builtins_dict = ondrel::builtin("dict");
  // Order matters: a dataclass rejects a field without a default after one that has a default, so
  // categories comes first.
  py::list fields;
  fields.append(py::make_tuple("categories", builtins_list, ondrel::no_default()));
  // A factory gives each document its own list. One shared default would make add_image on one
  // document show up in others, since records are appended in place.
  fields.append(py::make_tuple("images", builtins_list, ondrel::field_factory(builtins_list)));
  fields.append(py::make_tuple("annotations", builtins_list, ondrel::field_factory(builtins_list)));
  fields.append(py::make_tuple("info", builtins_dict, ondrel::field_factory(builtins_dict)));
  py::object cls = ondrel::make_record_class(m, "QuilorDoc", fields);
  bind_document_io(m, cls);
  bind_lookups(m, cls);
  bind_subset_merge(m, cls);
  bind_validate(m, cls);
  m.attr("QuilorDoc") = ondrel::finish_dataclass(cls);
}

}  // namespace

ONDREL_MODULE(quilor_json, m) {
  m.doc() = kModuleDoc;
  bind_imports(m);
  m.attr("FORMAT") = "quilor-json";
  m.attr("FORMAT_VERSION") = "1.0";
  bind_records(m);
  bind_document(m);
}
