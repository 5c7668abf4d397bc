#pragma once
// Where each image's LabelMe file goes, and the "imagePath" written into it.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "common/names.h"
#include "common/replace_file.h"

namespace ondrel::json_shapes {

namespace py = pybind11;

inline constexpr const char* kModuleName = "ondrel_quilor.infer.writers.json_shapes";

// The module's global `name` as it stands now.
inline py::object global(const char* name) { return module_global(kModuleName, name); }

// out_dir / rel(file_name) with its suffix replaced by ".json", where rel is
// file_name as a POSIX path, cut to its final component when it is absolute,
// starts with "..", "/" or a backslash, or holds a ".." component.
py::object json_path_for(py::handle out_dir, py::handle file_name);

// Where one image's file goes: the path objects, and the texts the file
// system calls take, worked out before anything is written.
struct JsonTarget {
  py::object path;      // the JSON path (a path object), as returned
  py::object dir;       // its directory (a path object)
  py::object path_text, tmp_text, dir_text;
  std::string name;               // the file's name in its directory
  std::vector<std::string> parts;  // the components of `dir` below out_dir
};
JsonTarget json_target(py::handle out_dir, py::handle file_name);

// out_dir for one call: made when missing and opened once, at first use (a
// link at out_dir itself is followed).
struct OutDir {
  py::object path;  // as converted at the start of the call
  Folder folder;
  std::string real;  // its path with every link resolved; empty when unknown
};

// The target's directory, made with its missing parents as
// Path.mkdir(parents=True, exist_ok=True) does, and held by a descriptor
// reached from out_dir's without leaving it: a symbolic link on the way is
// followed when it leads to a place inside out_dir, and refused with
// ValueError, before anything is made beyond it, when it leads outside.
Folder reach_json_dir(OutDir& out, const JsonTarget& target);

// _image_path(file_name, json_dir, image_root)
py::object image_path(py::handle file_name, py::handle json_dir, py::handle image_root);

void bind_image_path(py::module_& m);

}  // namespace ondrel::json_shapes
