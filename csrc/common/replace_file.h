#pragma once
// Replacing a file through a temporary sibling: the new content is written to
// the temporary name under an exclusive lock, then renamed onto the target
// (and the directory synced, where asked), so that a reader of the target sees
// the old file or the new one in full, and writers of one target take turns.

#include <pybind11/pybind11.h>

#include <string>

namespace ondrel {

namespace py = pybind11;

// The interpreter's text of a path (os.fspath) and its file system bytes in
// `bytes`; an embedded NUL raises open()'s ValueError.
py::object fs_path(py::handle path, std::string& bytes);

// The interpreter's text of file system bytes.
py::object fs_text(const std::string& bytes);

// The directory part of a path given as bytes: "." when it has none.
std::string parent_of(const std::string& path);

[[noreturn]] void raise_os_error(int error, py::handle name);

class ReplacementFile {
 public:
  // Opens `tmp` (the target's sibling) for writing and empties it, holding an
  // exclusive lock on it until the rename or the destruction. The file at
  // `tmp` is never opened through a symbolic link: a link there is removed and
  // a new regular file made. When another writer holds the lock, waits for it
  // without the GIL. Failures raise OSError naming the file; a name with an
  // embedded NUL raises ValueError before anything is opened.
  ReplacementFile(py::handle target, py::handle tmp);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_; }
  void write(const std::string& text);  // all of it
  // Renames the temporary file onto the target, syncs the directory when
  // asked (a synced file then survives a power cut under its new name), and
  // closes the file, which ends the lock. A failed rename leaves the file in
  // place, closed.
  void commit(bool sync_directory);

 private:
  [[noreturn]] void raise_error(int error) const;
  void close_file();

  py::object target_, tmp_;          // file system paths as the interpreter's text
  std::string target_bytes_, tmp_bytes_;
  int fd_ = -1;
  size_t written_ = 0;
};

}  // namespace ondrel
