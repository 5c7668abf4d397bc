#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/owned.h"

namespace ondrel {

namespace {

// Files at least this long are written, and their directory synced, without
// the GIL; for shorter ones handing it over costs more than the work (each
// retake waits a switch interval while another thread is busy).
constexpr size_t kLongStretch = size_t(1) << 20;

// Closes the descriptor it owns.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// An exclusive lock on `fd`; 0 or the errno of the failure. Waits for another
// holder without the GIL, and lets a signal handler raise while waiting.
int lock_exclusive(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
  if (errno != EWOULDBLOCK && errno != EINTR) return errno;
  for (;;) {
    int rc, error;
    {
      py::gil_scoped_release release;
      rc = ::flock(fd, LOCK_EX);
      error = errno;
    }
    if (rc == 0) return 0;
    if (error != EINTR) return error;
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
  }
}

// Removes the symbolic link at `path`, if one is still there, under a lock on
// its directory, so that two writers meeting one link never remove the
// regular file that the first of them made in its place.
void remove_link(const std::string& path, py::handle name) {
  std::string dir = parent_of(path);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) raise_os_error(errno, name);
  if (int error = lock_exclusive(dir_fd.get())) raise_os_error(error, name);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) raise_os_error(errno, name);
    return;
  }
  if (S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, name);
}

template <class Work>
void maybe_without_gil(bool release, Work work) {
  if (release) {
    py::gil_scoped_release unlocked;
    work();
  } else {
    work();
  }
}

}  // namespace

py::object fs_path(py::handle path, std::string& bytes) {
  py::object text = owned(PyOS_FSPath(path.ptr()));
  PyObject* encoded = nullptr;
  if (PyUnicode_FSConverter(text.ptr(), &encoded) == 0) throw py::error_already_set();
  auto hold = py::reinterpret_steal<py::object>(encoded);
  bytes.assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  return text;
}

py::object fs_text(const std::string& bytes) {
  return owned(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void raise_os_error(int error, py::handle name) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
  throw py::error_already_set();
}

ReplacementFile::ReplacementFile(py::handle target, py::handle tmp) {
  target_ = fs_path(target, target_bytes_);
  tmp_ = fs_path(tmp, tmp_bytes_);
  UniqueFd file;
  for (;;) {
    file.reset(::open(tmp_bytes_.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() < 0) {
      if (errno != ELOOP) raise_error(errno);
      remove_link(tmp_bytes_, tmp_);
      continue;
    }
    if (int error = lock_exclusive(file.get())) raise_error(error);
    // The writer before us may have renamed the file we waited on onto the
    // target; then the name holds another file, or none.
    struct stat held, named;
    if (::fstat(file.get(), &held) != 0) raise_error(errno);
    if (::lstat(tmp_bytes_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      break;
  }
  if (::ftruncate(file.get(), 0) != 0) raise_error(errno);
  fd_ = file.release();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ReplacementFile::raise_error(int error) const { raise_os_error(error, tmp_); }

void ReplacementFile::write(const std::string& text) {
  int error = 0;
  maybe_without_gil(text.size() >= kLongStretch, [&] {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t w = ::write(fd_, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      p += static_cast<size_t>(w);
      left -= static_cast<size_t>(w);
      written_ += static_cast<size_t>(w);
    }
  });
  if (error != 0) raise_error(error);
}

void ReplacementFile::close_file() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) raise_error(errno);
}

void ReplacementFile::commit(bool sync_directory) {
  if (::rename(tmp_bytes_.c_str(), target_bytes_.c_str()) != 0) {
    int error = errno;
    close_file();
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp_.ptr(), target_.ptr());
    throw py::error_already_set();
  }
  if (!sync_directory) return close_file();
  // The rename itself is on disk only once the directory is.
  std::string dir = parent_of(target_bytes_);
  int rc = 0, error = 0;
  maybe_without_gil(written_ >= kLongStretch, [&] {
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    rc = dir_fd.get() < 0 ? -1 : ::fsync(dir_fd.get());
    error = errno;
  });
  // A file system that cannot sync a directory keeps renames without it.
  if (rc != 0 && error != EINVAL && error != ENOTSUP) {
    close_file();
    raise_os_error(error, fs_text(dir));
  }
  close_file();
}

}  // namespace ondrel
