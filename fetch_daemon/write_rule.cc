#include "write_rule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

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
  return fchown(d.stage, 0, 0) == 0 && fchmod(d.stage, 0700) == 0;
}

bool sealFetched(int fd, const Destination &d) {
  return !d.asCaller || (fchown(fd, 0, 0) == 0 && fchmod(fd, 0600) == 0);
}

bool handOverVerified(int fd, const Destination &d) {
  // Never writable by group or others, whatever the umask: anyone could rewrite it.
  const mode_t mask = umask(0);
  umask(mask);
  return fchown(fd, d.uid, d.gid) == 0 && fchmod(fd, 0644 & ~mask) == 0;
}

}  // namespace tftpd
