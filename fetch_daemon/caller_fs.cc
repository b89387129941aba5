#include "caller_fs.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <cstdlib>

namespace tftpd {

namespace {

// One scope at a time (the daemon is one thread, and no scope waits for signals).
gid_t ownGroups[kMaxCallerGroups + 1];

uid_t currentFsuid() {
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
}
gid_t currentFsgid() {
  return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)));
}

}  // namespace

CallerFs::CallerFs(const Caller &c) {
  if (c.uid < 0 || c.gid < 0) return;
  const uid_t uid = static_cast<uid_t>(c.uid);
  const gid_t gid = static_cast<gid_t>(c.gid);
  ownUid_ = currentFsuid();
  ownGid_ = currentFsgid();
  ownCount_ = getgroups(kMaxCallerGroups + 1, ownGroups);
  if (ownCount_ < 0) return;
  changed_ = true;
  if (setgroups(static_cast<size_t>(c.groupCount), c.groups) != 0) return;
  setfsgid(gid);
  setfsuid(uid);
  // setfsuid and setfsgid report no failure: read back what the kernel took.
  taken_ = currentFsuid() == uid && currentFsgid() == gid;
}

CallerFs::~CallerFs() {
  if (!changed_) return;
  setfsuid(ownUid_);
  setfsgid(ownGid_);
  if (setgroups(static_cast<size_t>(ownCount_), ownGroups) != 0 || currentFsuid() != ownUid_ ||
      currentFsgid() != ownGid_)
    abort();
}

}  // namespace tftpd
