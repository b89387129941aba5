/*
 * Opens, reads and atomically replaces files relative to an open folder descriptor. A caller
 * splits a path into a folder handle and a last name; that handle then serves both to open an
 * existing file and to write its replacement. A replacement is opened, filled through its
 * descriptor and committed, in that order, and its destructor discards it if the commit never
 * came.
 */
#include "secd_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secd_common/sec_name.h"

namespace secd {

// Closes the old descriptor before taking over the new one. On self-assignment that would close
// the descriptor being kept, so nothing is done.
Fd &Fd::operator=(Fd &&o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int openParent(const std::string &path, Fd *dir, std::string *name) {
  const size_t slash = path.rfind('/');
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") return EINVAL;
  if (name->size() > 255) return ENAMETOOLONG;
  // A slash at index 0 is its own case because the text before it is empty: /x gives folder / and
  // name x, /a/x gives /a.
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  *dir = Fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir->ok() ? 0 : errno;
}

bool plainAbsolute(const std::string &path) {
  if (path.empty() || path[0] != '/') return false;
  // The bound includes path.size() so that a trailing slash is noticed: for /a/ the second round
  // starts at 3 and finds an empty part, while /a/b ends with at = 5.
  for (size_t at = 1; at <= path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string part = path.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

int openRegular(int dir, const std::string &name, Fd *f, struct stat *st) {
  *f = Fd(openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!f->ok()) return errno;
  // Asked of the open descriptor, so st describes the file behind f even if the name is replaced
  // meanwhile.
  if (fstat(f->get(), st) != 0) return errno;
  return S_ISREG(st->st_mode) ? 0 : EINVAL;
}

int readAt(int fd, uint64_t off, void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        pread(fd, static_cast<uint8_t *>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int writeAll(int fd, const void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, static_cast<const uint8_t *>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return EIO;
    done += static_cast<size_t>(r);
  }
  return 0;
}

NewFile::~NewFile() {
  discard();
}

void NewFile::discard() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  // An unnamed file vanishes with its last descriptor; only a named one has to be unlinked.
  if (named_) unlinkat(dir_, temp_, 0);
  named_ = false;
}

int NewFile::open(int dir) {
  dir_ = dir;
  fd_ = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) return 0;
  // Only a file system without unnamed files gets a named temporary from the start.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
  fd_ = secName_createFile(dir, ".secd.", 6, temp_, sizeof temp_, O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ < 0) return errno;
  named_ = true;
  return 0;
}

// Gives the unnamed file a fresh name in the folder, for the rename.
int NewFile::link() {
  const int err = secName_linkUnnamed(fd_, dir_, ".secd.", 6, temp_, sizeof temp_);
  named_ = err == 0;
  return err;
}

int makeFolder(const std::string &path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno;
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  return fsync(dir.get()) == 0 ? 0 : errno;
}

int NewFile::commit(const std::string &name) {
  // The contents are synced before the rename, or a crash could leave the target name on
  // incomplete data.
  int err = fsync(fd_) == 0 ? 0 : errno;
  if (err == 0 && !named_) err = link();
  if (err == 0 && renameat(dir_, temp_, dir_, name.c_str()) != 0) err = errno;
  if (err != 0) {
    discard();
    return err;
  }
  named_ = false;
  close(fd_);
  fd_ = -1;
  // The rename is durable only once the folder is.
  fsync(dir_);
  return 0;
}

}  // namespace secd
