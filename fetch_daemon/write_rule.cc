#include "write_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "caller_fs.h"

namespace tftpd {

bool actsAsDaemon(const Caller &c) {
  return c.uid == 0 || c.uid == static_cast<int64_t>(getuid());
}

PutRefusal mayPut(int folderFd, const char *base, const Caller &c) {
  if (faccessat(folderFd, ".", W_OK | X_OK, 0) != 0) return PutRefusal::kMayNotCreate;
  struct stat st;
  if (fstatat(folderFd, base, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      static_cast<int64_t>(st.st_uid) != c.uid)
    return PutRefusal::kOthersFile;
  return PutRefusal::kNone;
}

void setInstalledOwner(const Caller &c, Destination *d) {
  d->caller = c;
  d->asCaller = !actsAsDaemon(c);
  d->uid = d->asCaller ? static_cast<uid_t>(c.uid) : geteuid();
  d->gid = d->asCaller ? static_cast<gid_t>(c.gid) : getegid();
}

bool transferAsCaller(const Caller &c) {
  return actsAsDaemon(c) || becomeCaller(c);
}

bool lendStaging(const Destination &d) {
  return fchown(d.stage, d.uid, d.gid) == 0;
}

bool takeBackStaging(const Destination &d) {
  return fchown(d.stage, 0, 0) == 0 && fchmod(d.stage, 0700) == 0 && clearStaging(d);
}

bool sealFetched(int fd, const Destination &d) {
  return (!d.asCaller || fchown(fd, 0, 0) == 0) && fchmod(fd, 0600) == 0;
}

bool handOverVerified(int fd, const Destination &d) {
  // Never writable by group or others, whatever the umask: anyone could rewrite it.
  const mode_t mask = umask(0);
  umask(mask);
  return fchown(fd, d.uid, d.gid) == 0 && fchmod(fd, 0644 & ~mask) == 0;
}

}  // namespace tftpd

namespace tftpd {

bool installVerified(const Destination &d, int fd) {
  if (!d.asCaller) return renameat2(d.stage, kStagedName, d.dir, d.base, 0) == 0;
  // The caller cannot reach into S (root's): the file is linked into D under a fresh
  // name through the daemon's own handle, then renamed over the destination, both as the
  // caller, so a file someone else put there meanwhile stays theirs as the sticky bit
  // says. The name in S goes with S.
  char self[32], fresh[sizeof d.stageName + 8];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  snprintf(fresh, sizeof fresh, "%s.new", d.stageName);
  CallerFs as(d.caller);
  if (!as.ok()) {
    errno = EPERM;
    return false;
  }
  if (linkat(AT_FDCWD, self, d.dir, fresh, AT_SYMLINK_FOLLOW) != 0) return false;
  if (renameat2(d.dir, fresh, d.dir, d.base, 0) == 0) return true;
  const int err = errno;
  unlinkat(d.dir, fresh, 0);
  errno = err;
  return false;
}

}  // namespace tftpd
