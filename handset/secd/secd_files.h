// Files secd reads and writes, always through a folder's handle: each path is looked up
// once, and what secd writes stays unnamed until it replaces its target in one rename.
#ifndef HANDSET_SECD_SECD_FILES_H
#define HANDSET_SECD_SECD_FILES_H

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace secd {

// A descriptor closed on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept;
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A path split at its last slash: the folder is opened (following links on the way, as
// the caller named it; "." for a bare name), the last part is a name to use with the
// handle. 0, or an errno value: EINVAL for an empty last part, "." or "..";
// ENAMETOOLONG for a last part over 255 bytes.
int openParent(const std::string &path, Fd *dir, std::string *name);

// True for an absolute path with no empty, "." or ".." part and no slash at the end:
// the one spelling of its file, as a requester must give it.
bool plainAbsolute(const std::string &path);

// The file name in dir, never through a link and without blocking on a FIFO; only a
// regular file. 0, or an errno value (ELOOP for a link, EINVAL for anything else that
// is not a regular file).
int openRegular(int dir, const std::string &name, Fd *f, struct stat *st);

// The folder at path, made (mode) when it is missing, and its name made durable in its
// parent (synced whether this call made it or a secd that ended before its sync did).
// 0, or an errno value.
int makeFolder(const std::string &path, mode_t mode);

// pread until n bytes; 0, or an errno value (EIO at an early end of file).
int readAt(int fd, uint64_t off, void *buf, size_t n);
// 0, or an errno value.
int writeAll(int fd, const void *buf, size_t n);

// A new file in a folder: unnamed (O_TMPFILE) while it is written, so that a secd that
// ends at any point leaves nothing; on file systems without unnamed files, an
// exclusively created file of an unpredictable name, removed unless committed.
class NewFile {
 public:
  NewFile() = default;
  NewFile(const NewFile &) = delete;
  NewFile &operator=(const NewFile &) = delete;
  ~NewFile();
  // 0, or an errno value. dir stays the caller's and must outlive this object.
  int open(int dir);
  int fd() const { return fd_; }
  // Syncs, then puts the file in place of name in the folder in one rename, and syncs
  // the folder. 0, or an errno value (then the file is gone).
  int commit(const std::string &name);

 private:
  int link();
  void discard();
  int dir_ = -1, fd_ = -1;
  bool named_ = false;
  char temp_[16] = {};
};

}  // namespace secd

#endif
