#include "paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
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
  fs_path(t.path.attr("name"), t.name);
  py::object parts = t.dir.attr("relative_to")(out_dir).attr("parts");
  for (py::handle part : parts) {
    t.parts.emplace_back();
    fs_path(part, t.parts.back());
  }
  return t;
}

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's own walk

[[noreturn]] void refuse_outside(const OutDir& out, const JsonTarget& target) {
  PyErr_Format(PyExc_ValueError, "%R resolves outside %R through a symbolic link", target.path.ptr(),
               out.path.ptr());
  throw py::error_already_set();
}

void open_out_dir(OutDir& out) {
  std::string bytes;
  py::object text = fs_path(py::str(out.path), bytes);
  make_dirs(bytes);
  out.folder = Folder::open(bytes, text);
  // Its real path, to tell where an absolute link leads; trusted only when
  // it names the folder held.
  struct stat held, named;
  if (resolved(bytes, out.real) && ::fstat(out.folder.fd(), &held) == 0 &&
      ::stat(out.real.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
    return;
  out.real.clear();
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Where the absolute path `path` leads, as components below out_dir; false
// when it leads elsewhere. The existing part is resolved by its path (only to
// decide: the walk goes on from out_dir's descriptor and checks every step
// again); the rest is taken as it stands, and refused when it climbs.
bool below_out_dir(const OutDir& out, std::string path, std::vector<std::string>& below) {
  if (out.real.empty()) return false;
  std::vector<std::string> rest;
  std::string real;
  while (!resolved(path, real)) {
    if (path == "/" || path.empty()) return false;
    size_t slash = path.find_last_of('/');
    rest.insert(rest.begin(), path.substr(slash + 1));
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  for (const std::string& c : rest)
    if (c == "..") return false;
  std::string prefix = out.real == "/" ? out.real : out.real + "/";
  if (real != out.real && real.compare(0, prefix.size(), prefix) != 0) return false;
  below = components(real.size() > out.real.size() ? real.substr(out.real.size()) : std::string());
  below.insert(below.end(), rest.begin(), rest.end());
  return true;
}

// A walk down from out_dir's descriptor, one component at a time, never
// through a link the kernel follows on its own.
Folder walk(OutDir& out, const JsonTarget& target) {
  std::vector<Folder> held;          // the folders below out_dir, deepest last
  std::vector<std::string> names;    // their names
  std::deque<std::string> todo(target.parts.begin(), target.parts.end());
  int links = 0, made = 0;
  auto top = [&] { return held.empty() ? out.folder.fd() : held.back().fd(); };
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (held.empty()) refuse_outside(out, target);
      held.pop_back();
      names.pop_back();
      continue;
    }
    int fd = ::openat(top(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      held.emplace_back(fd, false, py::object());
      names.push_back(c);
      continue;
    }
    int error = errno;
    if (error == ENOENT && made++ < kMaxLinks) {
      if (::mkdirat(top(), c.c_str(), 0777) != 0 && errno != EEXIST) raise_os_error(errno, target.dir_text);
      todo.push_front(c);
      continue;
    }
    struct stat st;
    if (error == ENOTDIR && ::fstatat(top(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) raise_os_error(ELOOP, target.dir_text);
      std::vector<char> text(static_cast<size_t>(st.st_size) + 2);
      ssize_t n = ::readlinkat(top(), c.c_str(), text.data(), text.size());
      if (n < 0 || static_cast<size_t>(n) >= text.size()) {  // changed meanwhile: look again
        todo.push_front(c);
        continue;
      }
      std::string link(text.data(), static_cast<size_t>(n));
      if (link.empty() || link[0] != '/') {
        if (out.real.empty()) refuse_outside(out, target);
        std::string base = out.real;
        for (const std::string& name : names) base += (base.back() == '/' ? "" : "/") + name;
        link = base + (base.back() == '/' ? "" : "/") + link;
      }
      std::vector<std::string> below;
      if (!below_out_dir(out, link, below)) refuse_outside(out, target);
      held.clear();
      names.clear();
      todo.insert(todo.begin(), below.begin(), below.end());
      continue;
    }
    // A file in the way, as mkdir reports it.
    if (error == ENOTDIR) error = todo.empty() ? EEXIST : ENOTDIR;
    raise_os_error(error, target.dir_text);
  }
  if (held.empty()) {
    int fd = ::fcntl(out.folder.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) raise_os_error(errno, target.dir_text);
    return Folder(fd, false, target.dir_text);
  }
  Folder last = std::move(held.back());
  return Folder(last.release(), false, target.dir_text);
}

}  // namespace

Folder reach_json_dir(OutDir& out, const JsonTarget& target) {
  if (out.folder.fd() < 0) open_out_dir(out);
  if (!target.parts.empty()) {
    // Where the kernel can keep the lookup below out_dir, it does the walk
    // when the folder is there and reached without an absolute link.
    std::string rel;
    for (const std::string& part : target.parts) rel += (rel.empty() ? "" : "/") + part;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, out.folder.fd(), rel.c_str(), &how, sizeof how);
    if (fd >= 0) return Folder(static_cast<int>(fd), false, target.dir_text);
  }
  return walk(out, target);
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
