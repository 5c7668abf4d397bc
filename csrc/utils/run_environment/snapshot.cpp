/*
 * Gathers the environment into one dict, running from package and interpreter facts through the
 * git revision to torch and the probed libraries. The torch step and each probe run under their
 * own guard_exception, so a broken or absent library changes its own entries and the rest are
 * still collected. The first four entries are unguarded, though git_sha handles its own ordinary
 * failures.
 */
#include "snapshot.h"

#include "common/callables.h"
#include "common/convert.h"
#include "common/errors.h"
#include "common/owned.h"
#include "git_revision.h"
#include "guard.h"

namespace ondrel::run_environment {

namespace {

constexpr long long kBytesPerGiB = 1073741824;  // 2**30
constexpr const char* kProbes[] = {"timm", "numpy", "cv2", "shapely", "rasterio"};

// Version and GPU entries; stops at the first failing step.
void add_torch_entries(py::dict& env) {
  py::object torch = builtin("__import__")("torch");
  env["torch"] = torch.attr("__version__");
  env["cuda"] = torch.attr("version").attr("cuda");
  env["cudnn"] = torch.attr("backends").attr("cudnn").attr("version")();
  py::object cuda = torch.attr("cuda");
  // Without a usable GPU the gpu, capability and vram_gb keys are absent, not None.
  if (!py_truth(cuda.attr("is_available")())) return;
  env["gpu"] = cuda.attr("get_device_name")(0);
  py::list parts;
  // A capability of (8, 6) becomes the string 8.6.
  for (py::handle number : py::iter(cuda.attr("get_device_capability")(0))) parts.append(py_str(number));
  env["capability"] = py::str(".").attr("join")(parts);
  py::object total = cuda.attr("get_device_properties")(0).attr("total_memory");
  // True division keeps the fraction for round: 25232932864 bytes give 23.5.
  py::object gib = owned(PyNumber_TrueDivide(total.ptr(), py::int_(kBytesPerGiB).ptr()));
  env["vram_gb"] = builtin("round")(gib, 2);
}

py::object probe_version(const char* name) {
  py::object module = builtin("__import__")(name);
  // An importable module without __version__ yields "?", while a failed import raises and is
  // recorded as None by the caller.
  return builtin("getattr")(module, "__version__", "?");
}

}  // namespace

py::dict collect_env() {
  py::dict env;
  env["ondrel_quilor"] = global("__version__");
  env["python"] = global("sys").attr("version").attr("split")()[py::int_(0)];
  env["platform"] = global("platform").attr("platform")();
  env["git"] = global("git_sha")();
  // Entries written before the failure stay; only torch is replaced by the message, even if its
  // version was already stored.
  guard_exception([&] { add_torch_entries(env); },
                  [&](const py::object& error) { env["torch"] = py::str("unavailable: ") + py_str(error); });
  for (const char* name : kProbes) {
    guard_exception([&] { env[name] = probe_version(name); }, [&](const py::object&) { env[name] = py::none(); });
  }
  return env;
}

void bind_collect_env(py::module_& m) {
  def_function(m, "collect_env", &collect_env, {},
               {"collect_env() -> dict[str, Any]\n\n"
                "Snapshot of the package, interpreter, platform, source revision, tensor\n"
                "library, GPU 0 and library versions.",
                "dict[str, Any]"});
}

}  // namespace ondrel::run_environment
