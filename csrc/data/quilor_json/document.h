#pragma once
// QuilorDoc: the document record and its operations, one file per group.

#include <pybind11/pybind11.h>

namespace ondrel::quilor_json {

namespace py = pybind11;

// new, load, save, to_dict, __len__
void bind_document_io(py::module_& m, py::object& cls);
// category_ids, category_name, n_points_of, image_by_id, anns_by_image,
// next_image_id, next_annotation_id, add_image, add_annotation, per_class_counts
void bind_lookups(py::module_& m, py::object& cls);
// subset, merge
void bind_subset_merge(py::module_& m, py::object& cls);
// validate
void bind_validate(py::module_& m, py::object& cls);

// The lookups, shared with subset, merge and validate.
py::object category_ids(py::handle doc);
py::object image_by_id(py::handle doc);
py::object next_id(py::handle records);

}  // namespace ondrel::quilor_json
