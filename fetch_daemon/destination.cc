#include "destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "callers.h"
#include "folder_opener.h"
#include "write_rule.h"
#include "tftp_wire/tftp_client_msg.h"

namespace tftpd {

namespace {

bool fail(DestinationError *err, int status, const char *why) {
  err->status = status;
  err->why = why;
  return false;
}

// Removes everything below dirfd, depth levels at most and *budget entries in all; true
// when it is empty. Every step is relative to a folder already held and never follows a
// link, so nothing outside the staging folder can be reached, whatever was planted.
bool emptyFolder(int dirfd, int depth, int *budget) {
  const int fd = openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR *dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  bool empty = true;
  for (dirent *e; (e = readdir(dir)) != nullptr;) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (--*budget < 0) {
      empty = false;
      break;
    }
    if (unlinkat(dirfd, e->d_name, 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) {
      empty = false;
      continue;
    }
    const int sub = openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const bool done = sub >= 0 && depth > 0 && emptyFolder(sub, depth - 1, budget);
    if (sub >= 0) close(sub);
    if (!done || unlinkat(dirfd, e->d_name, AT_REMOVEDIR) != 0) empty = false;
  }
  closedir(dir);
  return empty;
}

}  // namespace

void discardStaging(Destination *d) {
  if (d->stage < 0) return;
  // Bounds against a tree planted to keep the daemon busy: it is then left, and logged.
  int budget = 100000;
  const bool empty = emptyFolder(d->stage, 32, &budget);
  // Only the folder we made: whoever may write in D could have put another in its place.
  struct stat st;
  if (empty && fstatat(d->dir, d->stageName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == d->stageDev && st.st_ino == d->stageIno)
    unlinkat(d->dir, d->stageName, AT_REMOVEDIR);
  else
    syslog(LOG_WARNING, "staging folder %s not removed \n", d->stageName);
  close(d->stage);
  d->stage = -1;
}

bool openDestination(const char *dstFile, const Caller &caller, Destination *d,
                     DestinationError *err) {
  const char *slash = strrchr(dstFile, '/');
  if (slash == nullptr) return fail(err, TFTP_BAD_REQUEST, "is not an absolute path");
  const size_t baseLen = strlen(slash + 1);
  if (baseLen > NAME_MAX) return fail(err, TFTP_BAD_REQUEST, "has a last component too long");
  memcpy(d->base, slash + 1, baseLen + 1);
  char folder[TC_DST_FILE_SIZE];
  const size_t n = slash == dstFile ? 1 : static_cast<size_t>(slash - dstFile);
  memcpy(folder, dstFile, n);
  folder[n] = '\0';
  if (!actsAsDaemon(caller)) {
    d->dir = openFolderAs(caller, folder, d->base, err->text, sizeof err->text);
    if (d->dir < 0) return fail(err, TFTP_BAD_REQUEST, err->text);
  } else {
    d->dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->dir < 0) return fail(err, TFTP_WRITE_FAILED, "has no folder that can be opened");
  }
  setInstalledOwner(caller, d);
  // A folder at the destination could never be replaced by the file: refused before a
  // byte is fetched, not after the whole transfer.
  struct stat st;
  if (baseLen == 0 ||
      (fstatat(d->dir, d->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
    return fail(err, TFTP_WRITE_FAILED, "is a folder");
  // "./": a name that begins with "-" is never taken for an option.
  snprintf(d->plainLocal, sizeof d->plainLocal, "./%s", d->base);
  snprintf(d->stagedLocal, sizeof d->stagedLocal, "./%s", kStagedName);
  return true;
}

bool makeStaging(Destination *d, DestinationError *err) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint8_t r[12];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) break;
    char name[sizeof d->stageName] = ".tftpd.";
    const size_t at = strlen(name);
    for (size_t i = 0; i < sizeof r; ++i) name[at + i] = kLetters[r[i] % (sizeof kLetters - 1)];
    name[at + sizeof r] = '\0';
    // Created here and now, or not used: a name already taken is never reused.
    if (mkdirat(d->dir, name, 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    const int fd = openat(d->dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Whoever may write in D could have put a folder of theirs under the new name.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700 ||
        st.st_nlink != 2) {
      if (fd >= 0) close(fd);
      return fail(err, TFTP_WRITE_FAILED, "folder's staging place was taken");
    }
    // Whatever the umask, only root may enter.
    fchmod(fd, 0700);
    memcpy(d->stageName, name, sizeof name);
    d->stage = fd;
    d->stageDev = st.st_dev;
    d->stageIno = st.st_ino;
    return true;
  }
  return fail(err, TFTP_WRITE_FAILED, "folder takes no staging folder");
}

bool stagedPathForSecd(const Destination &d, char *out, size_t size) {
  const int n =
      snprintf(out, size, "/proc/%d/fd/%d/%s", static_cast<int>(getpid()), d.stage, kStagedName);
  return n > 0 && static_cast<size_t>(n) < size;
}

void closeDestination(Destination *d) {
  discardStaging(d);
  if (d->dir >= 0) close(d->dir);
  d->dir = -1;
}

bool enterForChild(const Destination &d, bool staged) {
  const int fd = staged ? d.stage : d.dir;
  return fd >= 0 && fchdir(fd) == 0;
}

}  // namespace tftpd
