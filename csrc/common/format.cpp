/*
 * Builds the printed forms of shapes and text lists, the latter through the interpreter's own list
 * repr.
 */
#include "common/format.h"

#include <pybind11/pybind11.h>

#include "common/convert.h"

namespace py = pybind11;

namespace ondrel {

std::string format_shape(const std::vector<int64_t>& sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  // The comma marks a one-element tuple; longer shapes end without one.
  if (sizes.size() == 1) out += ",";
  out += ")";
  return out;
}

std::string format_text_list(const std::vector<std::string>& texts) {
  py::list items;
  for (const auto& t : texts) items.append(py::str(t));
  return repr_text(items);
}

}  // namespace ondrel
