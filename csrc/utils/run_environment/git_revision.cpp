/*
 * Asks the git command line for a short commit hash and turns each ordinary failure into None, so
 * a caller needs no error handling. git_sha wraps revision_of in guard_exception; revision_of
 * picks the directory, runs git there and reads its output. Path, subprocess and __file__ come
 * from the Python module's namespace at call time, so they must be set there before the first
 * call.
 */
#include "git_revision.h"

#include "common/callables.h"
#include "common/convert.h"
#include "common/names.h"
#include "guard.h"

namespace ondrel::run_environment {

namespace {

constexpr int kTimeoutSeconds = 5;

// The directory holding the package directory: three levels above the module file.
py::object default_root() {
  py::object file = global("__file__");
  py::object resolved = global("Path")(file).attr("resolve")();
  // For /w/ondrel_quilor/utils/m.so, parents[0] is utils, parents[1] is the package and parents[2]
  // is /w.
  return resolved.attr("parents")[py::int_(2)];
}

py::object revision_of(const py::object& root) {
  py::object root_path = py_truth(root) ? global("Path")(root) : default_root();
  py::list argv;
  argv.append("git");
  argv.append("-C");
  argv.append(py_str(root_path));
  argv.append("rev-parse");
  argv.append("--short");
  argv.append("HEAD");
  py::object run = global("subprocess").attr("run");
  py::object done = run(argv, py::arg("capture_output") = true, py::arg("text") = true,
                        py::arg("timeout") = kTimeoutSeconds);
  py::object text = done.attr("stdout").attr("strip")();
  // The exit status is not checked: when git fails, as outside a work tree, it writes to stderr
  // and leaves stdout empty, which becomes None here.
  if (!py_truth(text)) return py::none();
  return text;
}

}  // namespace

py::object git_sha(const py::object& root) {
  py::object result = py::none();
  guard_exception([&] { result = revision_of(root); }, [&](const py::object&) { result = py::none(); });
  return result;
}

py::object global(const char* name) { return module_global(kModuleName, name); }

void bind_git_sha(py::module_& m) {
  def_function(m, "git_sha", &git_sha, {Param("root", py::none()).type("str | Path | None")},
               {"git_sha(root: str | Path | None = None) -> str | None\n\n"
                "Short revision of the git work tree holding ``root`` (default: the checkout\n"
                "holding this package), or None when git gives none.",
                "str | None"});
}

}  // namespace ondrel::run_environment
