#pragma once
// QuilorImage and QuilorAnnotation: the row records and their dictionary forms.

#include <pybind11/pybind11.h>

namespace ondrel::quilor_json {

namespace py = pybind11;

// Build the record classes on the module (as data classes).
void bind_records(py::module_& m);

py::object image_to_dict(py::handle image);
py::object annotation_to_dict(py::handle ann, py::handle ndigits);
py::object image_from_dict(py::handle cls, py::handle d);
py::object annotation_from_dict(py::handle cls, py::handle d, py::handle np);

// rec.to_dict(): done here when rec is exactly of class `cls`, else its own method.
py::object image_dict_of(py::handle image, py::handle cls);
py::object annotation_dict_of(py::handle ann, py::handle cls);

}  // namespace ondrel::quilor_json
