/*
 * Turns the given path into a Path, makes its parent folders and leaves the writing to the
 * document's own save method.
 */
#include "writer.h"

#include "common/callables.h"
#include "common/names.h"

namespace ondrel::quilor {

namespace {

constexpr const char* kModuleName = "ondrel_quilor.infer.writers.quilor";

constexpr const char* kWriteDoc =
    "Write ``doc`` as a QuilorJSON file at ``out_path`` (through ``QuilorDoc.save``); return its path.";

py::object write_quilor(py::object doc, py::object out_path, py::object indent) {
  // Fetched on every call, so a Path replaced in the module from Python takes effect.
  py::object path = module_global(kModuleName, "Path")(out_path);
  path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  doc.attr("save")(path, py::arg("indent") = indent);
  // The converted Path is returned; whatever save returns is dropped.
  return path;
}

}  // namespace

void bind_quilor_writer(py::module_& m) {
  def_function(m, "write_quilor", &write_quilor, {Param("doc"), Param("out_path"), Param("indent", py::none())},
               kWriteDoc);
}

}  // namespace ondrel::quilor
