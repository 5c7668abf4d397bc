#pragma once
// JSON text of interpreter objects, byte for byte what the standard `json`
// writer gives with ensure_ascii and allow_nan on, keys in insertion order.

#include <pybind11/pybind11.h>

#include <string>

namespace ondrel {

namespace py = pybind11;

// `indent` as json.dumps takes it: None (one line), a text used as it is, or
// anything that `' ' * indent` accepts.
struct JsonLayout {
  bool compact = true;
  std::string unit;
};
JsonLayout json_layout(py::handle indent);

// Appends the JSON text of `value`; raises TypeError / ValueError as the
// standard writer does for values it cannot represent or circular containers.
void append_json(std::string& out, py::handle value, const JsonLayout& layout);

}  // namespace ondrel
