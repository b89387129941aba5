#include "file_sink.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "secd_common/sec_name.h"

namespace tftp {

FileSink::FileSink(const char *local) {
  snprintf(local_, sizeof local_, "%s", local);
  const char *slash = strrchr(local_, '/');
  if (slash == nullptr) {
    snprintf(dir_, sizeof dir_, ".");
  } else {
    const size_t n = slash == local_ ? 1 : static_cast<size_t>(slash - local_);
    memcpy(dir_, local_, n);
    dir_[n] = '\0';
  }
  baseAt_ = slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - local_);
}

FileSink::~FileSink() {
  discard();
  if (fd_ >= 0) close(fd_);
  closeFolder();
  free(buf_);
}

void FileSink::closeFolder() {
  if (dirFd_ >= 0) close(dirFd_);
  if (syncFd_ >= 0) close(syncFd_);
  dirFd_ = syncFd_ = -1;
}

int FileSink::check() const {
  struct stat st;
  if (local_[0] == '\0' || local_[strlen(local_) - 1] == '/') return EISDIR;
  // lstat does not follow a symbolic link, so a link to a folder passes; the rename replaces the
  // link itself.
  return lstat(local_, &st) == 0 && S_ISDIR(st.st_mode) ? EISDIR : 0;
}

int FileSink::prepare() {
  if (prepared_) return prepareErr_;
  prepared_ = true;
  buf_ = static_cast<uint8_t *>(malloc(kBufSize));
  if (buf_ == nullptr) return prepareErr_ = ENOMEM;
  // LOCAL's folder, looked up once: the file is made, named and renamed in it alone.
  dirFd_ = ::open(dir_, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) return prepareErr_ = errno;
  fd_ = openat(dirFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    unnamed_ = true;
    return 0;
  }
  // Only a file system without unnamed files gets a named temporary from the start.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return prepareErr_ = errno;
  fd_ = secName_createFile(dirFd_, kTempPrefix, 6, temp_, sizeof temp_, O_RDWR | O_CLOEXEC, 0600);
  if (fd_ < 0) return prepareErr_ = errno;
  live_ = 1;
  return 0;
}

void FileSink::readyCommit() {
  if (ready_ || dirFd_ < 0) return;
  ready_ = true;
  // The handle to sync is the folder the file is named in, wherever its path leads later.
  syncFd_ = openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const mode_t mask = umask(0);
  umask(mask);
  mode_ = 0666 & ~mask;
  // Nameless, it is reachable only through our descriptors: its final mode can be set now.
  if (unnamed_ && fd_ >= 0 && fchmod(fd_, mode_) == 0) modeSet_ = true;
}

int FileSink::open() {
  return prepare();
}

// Gives the unnamed file a fresh short name beside LOCAL: 0, or an errno value.
int FileSink::linkTemp() {
  const int err = secName_linkUnnamed(fd_, dirFd_, kTempPrefix, 6, temp_, sizeof temp_);
  if (err == 0) live_ = 1;
  return err;
}

int FileSink::flush() {
  size_t done = 0;
  if (used_ > 0) flushed_ = true;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buf_ + done, used_ - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  used_ = 0;
  return 0;
}

int FileSink::write(const void *data, size_t len) {
  // Flushes before an overflow; len itself must not exceed kBufSize, since nothing splits it.
  if (used_ + len > kBufSize) {
    if (const int err = flush(); err != 0) return err;
  }
  memcpy(buf_ + used_, data, len);
  used_ += len;
  return 0;
}

// Only while the whole file so far is in the buffer: the network part may not truncate.
bool FileSink::rewind() {
  if (flushed_) return false;
  used_ = 0;
  return true;
}

uint64_t FileSink::freeSpace() {
  // Through the descriptor: the network part may look up no path.
  struct statfs st;
  if (fd_ < 0 || fstatfs(fd_, &st) != 0) return UINT64_MAX;  // unknown: let the writes tell
  const auto unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(unit);
}

int FileSink::finish() {
  return fd_ < 0 ? prepare() : flush();
}

int FileSink::commit() {
  int err = fd_ < 0 ? prepare() : 0;
  readyCommit();
  if (err == 0) err = flush();
  // Durable before it replaces the old copy: a power cut leaves the one or the other.
  if (err == 0 && fsync(fd_) != 0) err = errno;
  if (err == 0 && !modeSet_ && fchmod(fd_, mode_) != 0) err = errno;
  if (err == 0 && unnamed_) err = linkTemp();
  if (fd_ >= 0 && close(fd_) != 0 && err == 0) err = errno;
  fd_ = -1;
  if (err == 0 && renameat(dirFd_, temp_, dirFd_, local_ + baseAt_) != 0) err = errno;
  if (err != 0) {
    discard();
    return err;
  }
  live_ = 0;
  // The new name is durable only once the folder is: success is said after that.
  return syncFolder();
}

int FileSink::syncFolder() const {
  if (syncFd_ >= 0) return fsync(syncFd_) == 0 ? 0 : errno;
  // Not opened when the file was made (a folder we may search but not read): once more.
  const int dir = openat(dirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  const int err = fsync(dir) == 0 ? 0 : errno;
  close(dir);
  return err;
}

void FileSink::discard() {
  if (live_) {
    unlinkat(dirFd_, temp_, 0);
    live_ = 0;
  }
}

}  // namespace tftp
