#include "common/replace_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/owned.h"

namespace ondrel {

namespace {

// Files at least this long are written, and their directory synced, without
// the GIL; for shorter ones handing it over costs more than the work (each
// retake waits a switch interval while another thread is busy).
constexpr size_t kLongStretch = size_t(1) << 20;

// The descriptors of the replacements in progress. A forked child closes them
// (the lock of a file lives as long as any descriptor of it), so it holds no
// lock of its parent's. The fork handlers hold the mutex across the fork, so
// the child sees no half-made entry and takes no lock that another thread
// held; descriptors change only under it.
struct Registry {
  std::mutex mutex;
  std::vector<int*> fds;
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every thread
  return *r;
}

void before_fork() { registry().mutex.lock(); }
void after_fork_in_parent() { registry().mutex.unlock(); }
void after_fork_in_child() {
  Registry& r = registry();
  for (int* fd : r.fds) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  r.mutex.unlock();
}

void install_fork_handlers() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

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

// A regular file of this user's.
bool own_file(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether another descriptor holds the lock of the regular file `name`: the
// file of a writer in progress.
bool in_use(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

int rename_at(int dir, const std::string& from, const std::string& to, unsigned flags) {
  return ::renameat2(dir, from.c_str(), dir, to.c_str(), flags);
}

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
    unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761u ^ reinterpret_cast<uintptr_t>(&tmp);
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
  install_fork_handlers();
  {
    std::lock_guard<std::mutex> hold(registry().mutex);
    registry().fds.push_back(&fd_);
  }
  try {
    take();
  } catch (...) {
    unregister();
    throw;
  }
}

void ReplacementFile::take() {
  for (;;) {
    struct stat st;
    if (::fstatat(dir_, tmp_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) raise_error(errno);
      if (take_fresh(/*replace=*/false)) break;
      continue;
    }
    if (S_ISDIR(st.st_mode)) raise_error(EISDIR);
    if (own_file(st) && st.st_nlink == 1) {
      Taken taken = take_named();
      if (taken == Taken::yes) break;
      if (taken == Taken::changed) continue;
      // A file of ours that cannot be opened for writing is replaced.
    }
    if (take_fresh(/*replace=*/true)) break;
  }
  // Private until the commit gives it its mode.
  if (::fchmod(fd_, 0600) != 0 || ::ftruncate(fd_, 0) != 0) raise_error(errno);
}

ReplacementFile::~ReplacementFile() { unregister(); }

void ReplacementFile::unregister() {
  close_fd();
  std::lock_guard<std::mutex> hold(registry().mutex);
  auto& fds = registry().fds;
  fds.erase(std::find(fds.begin(), fds.end(), &fd_));
}

void ReplacementFile::open_fd(int dir, const std::string& name, int flags, mode_t mode) {
  std::lock_guard<std::mutex> hold(registry().mutex);
  fd_ = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
}

int ReplacementFile::close_fd() {
  std::lock_guard<std::mutex> hold(registry().mutex);
  int fd = fd_;
  fd_ = -1;
  return fd >= 0 ? ::close(fd) : 0;
}

// The file at the temporary name, opened without blocking (a pipe swapped in
// fails rather than waits) and locked, when it still holds the name then.
ReplacementFile::Taken ReplacementFile::take_named() {
  open_fd(dir_, tmp_name_, O_WRONLY | O_NONBLOCK, 0);
  if (fd_ < 0) {
    if (errno == EACCES || errno == EPERM) return Taken::unopenable;
    // Gone, or another kind of file swapped in meanwhile.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) return Taken::changed;
    raise_error(errno);
  }
  if (int error = lock_exclusive(fd_)) raise_error(error);
  // The writer before us may have renamed the file we waited on onto the
  // target; then the name holds another file, or none.
  if (holds_name()) return Taken::yes;
  close_fd();
  return Taken::changed;
}

// Whether fd_ is a regular file of ours with no other name than the
// temporary one.
bool ReplacementFile::holds_name() const {
  struct stat held, named;
  if (::fstat(fd_, &held) != 0 || !own_file(held) || held.st_nlink != 1) return false;
  return ::fstatat(dir_, tmp_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

// A fresh file of ours, locked, put at the temporary name: beside nothing
// there, or in place of what is there when `replace`. What it replaced is
// put back when it turns out to be a directory or another writer's file in
// progress. True when the fresh file holds the name.
bool ReplacementFile::take_fresh(bool replace) {
  std::string fresh;
  for (;;) {
    fresh = fresh_name(tmp_name_);
    open_fd(dir_, fresh, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd_ >= 0) break;
    if (errno != EEXIST) raise_error(errno);
  }
  auto drop = [&] {
    ::unlinkat(dir_, fresh.c_str(), 0);
    close_fd();
  };
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    drop();
    raise_error(error);
  }
  if (!replace) {
    int rc = rename_at(dir_, fresh, tmp_name_, RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without it: a link fails as well on a name that is taken.
      rc = ::linkat(dir_, fresh.c_str(), dir_, tmp_name_.c_str(), 0);
      if (rc == 0) ::unlinkat(dir_, fresh.c_str(), 0);
    }
    if (rc != 0) {
      int error = errno;
      drop();
      if (error != EEXIST) raise_error(error);
      return false;
    }
    return holds_name() || (close_fd(), false);
  }
  bool exchanged = rename_at(dir_, fresh, tmp_name_, RENAME_EXCHANGE) == 0;
  if (!exchanged && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without exchange: replaced outright.
    if (rename_at(dir_, fresh, tmp_name_, 0) == 0) return holds_name() || (close_fd(), false);
  }
  if (!exchanged) {
    int error = errno;
    drop();
    // Gone meanwhile: look again. Not ours to replace: a sticky folder.
    if (error != ENOENT) raise_error(error);
    return false;
  }
  // `fresh` now names what stood at the temporary name.
  struct stat st;
  bool put_back = ::fstatat(dir_, fresh.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  (S_ISDIR(st.st_mode) || (own_file(st) && in_use(dir_, fresh)));
  if (put_back) {
    if (rename_at(dir_, fresh, tmp_name_, RENAME_EXCHANGE) == 0) {
      drop();
    } else {
      rename_at(dir_, fresh, tmp_name_, RENAME_NOREPLACE);
      close_fd();
    }
    return false;
  }
  ::unlinkat(dir_, fresh.c_str(), 0);
  return holds_name() || (close_fd(), false);
}

void ReplacementFile::raise_error(int error) {
  close_fd();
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
  // The mode open(target, "w") would keep: that of the file it would write.
  struct stat st;
  mode_t mode = ::fstatat(dir_, name_.c_str(), &st, 0) == 0 ? (st.st_mode & 0777) : (0666 & ~current_umask());
  if (::fchmod(fd_, mode) != 0) raise_error(errno);
  if (::renameat(dir_, tmp_name_.c_str(), dir_, name_.c_str()) != 0) {
    int error = errno;
    close_fd();
    errno = error;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, tmp_.ptr(), target_.ptr());
    throw py::error_already_set();
  }
  // The target holds the new file now: only a failed sync of it is news.
  int rc = 0, error = 0;
  if (sync_directory && dir_can_sync_) {
    // The rename itself is on disk only once the directory is.
    maybe_without_gil(written_ >= kLongStretch, [&] {
      rc = ::fsync(dir_);
      error = errno;
    });
  }
  close_fd();
  if (rc != 0 && error == EIO) raise_os_error(error, dir_name_);
}

}  // namespace ondrel
