#pragma once
// Replacing a file through a temporary sibling: the new content is written to
// the temporary name under an exclusive lock, then renamed onto the target
// (and the directory synced, where asked), so that a reader of the target sees
// the old file or the new one in full, and writers of one target take turns.
// Every step goes through the descriptor of the target's folder, opened once.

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

class ReplacementFile {
 public:
  // Takes `<name>.tmp` in `folder` for writing, empty, private to the owner
  // and under an exclusive lock held until the rename or the destruction. The
  // file written is a regular file of the caller's own that nothing else
  // names: anything else at the temporary name (a link, a pipe, a second name
  // of another file, another user's file) is replaced by a fresh file in one
  // rename, never opened for writing; a directory there raises
  // IsADirectoryError, and a file that cannot be replaced (another user's, in
  // a sticky folder) PermissionError. When another writer holds the lock,
  // waits for it without the GIL. Failures raise OSError naming `tmp`.
  ReplacementFile(const Folder& folder, std::string name, py::handle target, py::handle tmp);
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // The descriptor; -1 in a child forked meanwhile, which holds no lock of ours.
  int fd() const { return fd_; }
  void write(const std::string& text);  // all of it
  // Gives the file the permission bits of the file at the target (the one a
  // link there points to), or those of a new file under the umask, renames it
  // onto the target, syncs the directory when asked and it can be (a synced
  // file then survives a power cut under its new name), and closes the file,
  // which ends the lock. A failed rename leaves the file in place, closed.
  // After the rename only an I/O error of the directory sync is raised.
  void commit(bool sync_directory);

 private:
  enum class Taken { yes, changed, unopenable };
  [[noreturn]] void raise_error(int error);
  void take();
  void unregister();
  Taken take_named();
  bool take_fresh(bool replace);
  bool holds_name() const;
  void open_fd(int dir, const std::string& name, int flags, mode_t mode);
  int close_fd();

  int dir_;
  std::string name_, tmp_name_;
  py::object target_, tmp_;  // file system paths as the interpreter's text
  py::object dir_name_;
  bool dir_can_sync_;
  int fd_ = -1;  // registered, so that a forked child closes it
  size_t written_ = 0;
};

}  // namespace ondrel
