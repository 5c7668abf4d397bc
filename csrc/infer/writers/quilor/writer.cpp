#include "writer.h"

namespace ondrel::writers {

namespace {

constexpr const char* kWriteDoc =
    "Write ``doc`` as a QuilorJSON file at ``out_path`` (through ``QuilorDoc.save``); return its path.";

py::object write_quilor(const py::module_& m, py::object doc, py::object out_path, py::object indent) {
  py::object path = m.attr("Path")(out_path);
  path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  doc.attr("save")(path, py::arg("indent") = indent);
  return path;
}

}  // namespace

void bind_quilor_writer(py::module_& m) {
  py::module_ mod = m;
  m.def(
      "write_quilor",
      [mod](py::object doc, py::object out_path, py::object indent) { return write_quilor(mod, doc, out_path, indent); },
      py::arg("doc"), py::arg("out_path"), py::arg("indent") = py::none(), py::doc(kWriteDoc));
}

}  // namespace ondrel::writers
