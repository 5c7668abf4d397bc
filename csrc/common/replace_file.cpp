#include "common/replace_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/owned.h"

namespace ondrel {

namespace {

// Files at least this long are written, and their directory synced, without
// the GIL; for shorter ones handing it over costs more than the work (each
// retake waits a switch interval while another thread is busy).
constexpr size_t kLongStretch = size_t(1) << 20;

// Tries at a fresh hidden name before giving up on EEXIST.
constexpr int kNameTries = 100;

// The process's umask, read without changing it where the kernel shows it;
// elsewhere it is set to 077 for the moment of reading, so that a file another
// thread makes meanwhile is private rather than open.
mode_t current_umask() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    size_t n = 0;
    for (ssize_t r; n < sizeof buf - 1 && (r = ::read(fd, buf + n, sizeof buf - 1 - n)) != 0;) {
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      n += static_cast<size_t>(r);
    }
    ::close(fd);
    buf[n] = '\0';
    if (const char* line = std::strstr(buf, "\nUmask:")) return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8));
  }
  mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

// A name for a fresh sibling of `tmp`, unlikely to be taken.
std::string fresh_name(const std::string& tmp) {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<uint64_t> count{0};
    uint64_t mix = (static_cast<uint64_t>(::getpid()) << 24 ^ count.fetch_add(1)) * 0x9E3779B97F4A7C15ull;
    std::memcpy(bytes, &mix, sizeof bytes);
  }
  char hex[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return "." + tmp.substr(0, 200) + "." + hex;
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

Folder Folder::open(const std::string& path, py::handle name) {
  py::object held = py::reinterpret_borrow<py::object>(name);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return Folder(fd, true, held);
  if (errno != EACCES) raise_os_error(errno, name);
  // Writable but not readable: good for lookups, not for a sync.
  fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, name);
  return Folder(fd, false, held);
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Folder::Folder(Folder&& other) noexcept
    : fd_(other.fd_), can_sync_(other.can_sync_), name_(std::move(other.name_)) {
  other.fd_ = -1;
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    can_sync_ = other.can_sync_;
    name_ = std::move(other.name_);
    other.fd_ = -1;
  }
  return *this;
}

ReplacementFile::ReplacementFile(const Folder& folder, std::string name, py::handle target, py::handle tmp)
    : dir_(folder.fd()), name_(std::move(name)), dir_name_(py::reinterpret_borrow<py::object>(folder.name())),
      dir_can_sync_(folder.can_sync()) {
  std::string unused;
  target_ = fs_path(target, unused);
  tmp_ = fs_path(tmp, unused);
  tmp_name_ = name_ + ".tmp";
  // Looked at, never opened: whatever stands there is only ever renamed over.
  struct stat st;
  if (::fstatat(dir_, tmp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) raise_error(EISDIR);
  } else if (errno != ENOENT) {
    raise_error(errno);
  }
  fd_ = ::openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return;
  // A file system without unnamed files: a hidden name of its own.
  for (int i = 0; i < kNameTries; ++i) {
    std::string fresh = fresh_name(tmp_name_);
    fd_ = ::openat(dir_, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      own_name_ = std::move(fresh);
      return;
    }
    if (errno != EEXIST) break;
  }
  raise_error(errno);
}

ReplacementFile::~ReplacementFile() {
  if (fd_ < 0) return;  // committed
  set_aside();
  ::close(fd_);
}

// Gives an unnamed file a hidden name of its own, now that it is complete;
// 0 or the errno of the failure.
int ReplacementFile::name_file() noexcept {
  if (!own_name_.empty()) return 0;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
  int error = EEXIST;
  for (int i = 0; i < kNameTries && error == EEXIST; ++i) {
    std::string fresh = fresh_name(tmp_name_);
    // Without /proc, the descriptor itself (where the caller may link it).
    bool linked = ::linkat(AT_FDCWD, proc, dir_, fresh.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                  (errno == ENOENT && ::linkat(fd_, "", dir_, fresh.c_str(), AT_EMPTY_PATH) == 0);
    if (linked) {
      own_name_ = std::move(fresh);
      return 0;
    }
    error = errno;
  }
  return error;
}

// The file moved onto the temporary name, what was written kept there; a
// plain rename, which never opens what stood there. Removed when that fails.
void ReplacementFile::set_aside() noexcept {
  if (name_file() != 0) return;
  if (::renameat(dir_, own_name_.c_str(), dir_, tmp_name_.c_str()) != 0) ::unlinkat(dir_, own_name_.c_str(), 0);
}

void ReplacementFile::raise_error(int error) {
  raise_os_error(error, tmp_);
}

void ReplacementFile::write(const std::string& text) {
  int error = 0;
  int fd = fd_;
  maybe_without_gil(text.size() >= kLongStretch, [&] {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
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

void ReplacementFile::commit(bool sync_directory) {
  // The mode open(target, "w") would keep: that of the regular file it would write.
  struct stat st;
  mode_t mode = ::fstatat(dir_, name_.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0777)
                                                                                    : (0666 & ~current_umask());
  // A file system without modes, or one that keeps its own, refuses; the file stays as it is.
  if (::fchmod(fd_, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP && errno != ENOTSUP &&
      errno != ENOSYS) raise_error(errno);
  if (int error = name_file()) raise_error(error);
  if (::renameat(dir_, own_name_.c_str(), dir_, name_.c_str()) != 0) {
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp_.ptr(), target_.ptr());
    throw py::error_already_set();
  }
  ::close(fd_);
  fd_ = -1;
  // The target holds the new file now: only a failed sync of it is news.
  int rc = 0, error = 0;
  if (sync_directory && dir_can_sync_) {
    // The rename itself is on disk only once the directory is.
    maybe_without_gil(written_ >= kLongStretch, [&] {
      rc = ::fsync(dir_);
      error = errno;
    });
  }
  // A temporary file left by a failed save is out of date now.
  if (::fstatat(dir_, tmp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(dir_, tmp_name_.c_str(), 0);
  if (rc != 0 && error == EIO) raise_os_error(error, dir_name_);
}

}  // namespace ondrel
