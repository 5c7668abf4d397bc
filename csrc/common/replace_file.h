#pragma once
// Replacing a file: the new content is written to a private file of its own,
// then renamed onto the target (and the directory synced, where asked), so
// that a reader of the target sees the old file or a new one in full. Every
// step goes through the descriptor of the target's folder, opened once.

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

// A folder held by its descriptor. One that cannot be read is held for
// lookups only, and is not synced.
class Folder {
 public:
  Folder() = default;
  Folder(int fd, bool can_sync, py::object name) : fd_(fd), can_sync_(can_sync), name_(std::move(name)) {}
  // Opens the folder at `path`, following a link there; OSError names `name`.
  static Folder open(const std::string& path, py::handle name);
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  int fd() const { return fd_; }
  bool can_sync() const { return can_sync_; }
  py::handle name() const { return name_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  bool can_sync_ = false;
  py::object name_;
};

// A file that replaces `name` in `folder`. Its content goes into a fresh file
// that no other name reaches (unnamed where the file system allows it, else
// under a unique hidden name made exclusively), private to its owner until the
// commit, which renames that file by its own name onto the target: no lock,
// no shared temporary name is ever opened, and the last rename wins. A file
// dropped before its commit is moved onto `<name>.tmp`, with what was written.
class ReplacementFile {
 public:
  // A directory at `<name>.tmp` raises IsADirectoryError before anything is
  // made; other failures raise OSError naming `tmp`.
  ReplacementFile(const Folder& folder, std::string name, py::handle target, py::handle tmp);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  int fd() const { return fd_; }
  void write(const std::string& text);  // all of it
  // Gives the file the permission bits of the target (followed through links)
  // when that is a regular file, else those of a new file under the umask;
  // renames it onto the target; syncs the directory when asked and it can be
  // (a synced file then survives a power cut under its new name); removes a
  // leftover `<name>.tmp`. After the rename only an I/O error of the
  // directory sync is raised.
  void commit(bool sync_directory);

 private:
  [[noreturn]] void raise_error(int error);
  int name_file() noexcept;
  void set_aside() noexcept;

  int dir_;
  std::string name_, tmp_name_;
  std::string own_name_;  // the file's hidden name; empty while it has none
  py::object target_, tmp_;  // file system paths as the interpreter's text
  py::object dir_name_;
  bool dir_can_sync_;
  int fd_ = -1;  // -1 once committed
  size_t written_ = 0;
};

}  // namespace ondrel
