#include "git_revision.h"

#include "common/convert.h"
#include "guard.h"

namespace ondrel::run_environment {

namespace {

constexpr int kTimeoutSeconds = 5;

// The directory holding the package directory: three levels above the module file.
py::object default_root(const py::module_& module) {
  py::object file = module.attr("__file__");
  py::object resolved = module.attr("Path")(file).attr("resolve")();
  return resolved.attr("parents")[py::int_(2)];
}

py::object revision_of(const py::module_& module, const py::object& root) {
  py::object root_path = py_truth(root) ? module.attr("Path")(root) : default_root(module);
  py::list argv;
  argv.append("git");
  argv.append("-C");
  argv.append(py_str(root_path));
  argv.append("rev-parse");
  argv.append("--short");
  argv.append("HEAD");
  py::object run = module.attr("subprocess").attr("run");
  py::object done = run(argv, py::arg("capture_output") = true, py::arg("text") = true,
                        py::arg("timeout") = kTimeoutSeconds);
  py::object text = done.attr("stdout").attr("strip")();
  if (!py_truth(text)) return py::none();
  return text;
}

}  // namespace

py::object git_sha(const py::module_& module, const py::object& root) {
  py::object result = py::none();
  guard_exception([&] { result = revision_of(module, root); }, [&](const py::object&) { result = py::none(); });
  return result;
}

void bind_git_sha(py::module_& m) {
  py::module_ module = m;
  m.def(
      "git_sha", [module](py::object root) { return git_sha(module, root); }, py::arg_v("root", py::none(), "None"),
      "git_sha(root=None)\n--\n\n"
      "git_sha(root: str | Path | None = None) -> str | None\n\n"
      "Short revision of the git work tree holding ``root`` (default: the checkout\n"
      "holding this package), or None when git gives none.");
}

}  // namespace ondrel::run_environment
