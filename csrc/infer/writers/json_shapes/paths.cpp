#include "paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/callables.h"
#include "common/owned.h"
#include "common/replace_file.h"

namespace ondrel::json_shapes {

namespace {

// The path with every symbolic link resolved; false when it cannot be.
bool resolved(const std::string& path, std::string& out) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return false;
  out = real.get();
  return true;
}

// mkdir -p, with the exist_ok rule of the path type: an error is raised
// unless a directory stands at the path afterwards.
void make_dirs(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int error = errno;
  if (error == ENOENT) {
    std::string parent = parent_of(path);
    if (parent != path) {
      make_dirs(parent);
      if (::mkdir(path.c_str(), 0777) == 0) return;
      error = errno;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  raise_os_error(error, fs_text(path));
}

// text.startswith(prefix), on the interpreter's text (undecodable file names
// carry lone surrogates that have no UTF-8 form).
bool starts_with(py::handle text, const char* prefix) {
  Py_ssize_t r = PyUnicode_Tailmatch(text.ptr(), py::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace

py::object json_path_for(py::handle out_dir, py::handle file_name) {
  py::object path_type = global("Path");
  py::object rel = path_type(file_name);
  py::str text(rel);
  bool flatten = py::bool_(rel.attr("is_absolute")()) || starts_with(text, "..") || starts_with(text, "/") ||
                 starts_with(text, "\\") || rel.attr("parts").contains("..");
  if (flatten) rel = path_type(rel.attr("name"));
  // A name without a final component would make out_dir itself the file
  // (out/ -> out.json, outside out_dir): refuse it as the path type does.
  Py_ssize_t name_length = PyObject_Length(rel.attr("name").ptr());
  if (name_length < 0) throw py::error_already_set();
  if (name_length == 0) {
    PyErr_Format(PyExc_ValueError, "%R has an empty name", rel.ptr());
    throw py::error_already_set();
  }
  py::object joined = out_dir.attr("__truediv__")(rel);
  return joined.attr("with_suffix")(".json");
}

JsonTarget json_target(py::handle out_dir, py::handle file_name) {
  JsonTarget t;
  t.path = json_path_for(out_dir, file_name);
  t.dir = t.path.attr("parent");
  t.path_text = py::str(t.path);
  t.tmp_text = owned(PyUnicode_Concat(t.path_text.ptr(), py::str(".tmp").ptr()));
  t.dir_text = py::str(t.dir);
  t.parts = t.dir.attr("relative_to")(out_dir).attr("parts");
  return t;
}

void make_json_dir(py::handle out_dir, py::handle out_text, const JsonTarget& target) {
  std::string out_bytes, dir_bytes, part_bytes;
  fs_path(out_text, out_bytes);
  fs_path(target.dir_text, dir_bytes);
  // Walk the existing part of the directory below out_dir; only a link there
  // can lead elsewhere.
  std::string walked = out_bytes;
  bool through_link = false;
  for (py::handle part : target.parts) {
    fs_path(part, part_bytes);
    std::string next = walked + (walked.back() == '/' ? "" : "/") + part_bytes;
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) break;
    through_link = through_link || S_ISLNK(st.st_mode);
    walked = next;
  }
  if (through_link) {
    std::string real_out, real_dir;
    bool inside = resolved(out_bytes, real_out) && resolved(walked, real_dir);
    if (inside && real_dir != real_out) {
      std::string prefix = real_out == "/" ? real_out : real_out + "/";
      inside = real_dir.compare(0, prefix.size(), prefix) == 0;
    }
    if (!inside) {
      PyErr_Format(PyExc_ValueError, "%R resolves outside %R through a symbolic link", target.path.ptr(),
                   out_dir.ptr());
      throw py::error_already_set();
    }
  }
  make_dirs(dir_bytes);
}

py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root) {
  py::object path_type = global("Path");
  py::object name = path_type(file_name);
  if (image_root.is_none()) return name.attr("as_posix")();
  py::object target = py::bool_(name.attr("is_absolute")()) ? name : path_type(image_root).attr("__truediv__")(file_name);
  return global("os").attr("path").attr("relpath")(target, json_dir);
}

void bind_image_path(py::module_& m) {
  def_function(m, "_image_path", &image_path, {Param("file_name"), Param("json_dir"), Param("image_root")},
               "The \"imagePath\" of an image: relative to ``json_dir`` when ``image_root`` is given.");
}

}  // namespace ondrel::json_shapes
