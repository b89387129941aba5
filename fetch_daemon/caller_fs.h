// File steps taken with a caller's authority at the moment they are taken.
//
// For the length of a scope the daemon's file-system identity is the caller's: its
// fsuid, fsgid and groups. The kernel then decides each step (sticky folders, groups,
// ACLs, a file someone else put at a name meanwhile) exactly as for the caller, and the
// daemon's file capabilities do not apply. The daemon's own identity comes back when the
// scope ends; going on without it would hand the caller every later step, so a failure
// to restore it ends the daemon. Allocates nothing: usable in a signal reaction.
#ifndef FETCH_DAEMON_CALLER_FS_H
#define FETCH_DAEMON_CALLER_FS_H

#include <sys/types.h>

#include "callers.h"

namespace tftpd {

class CallerFs {
 public:
  // Takes c's file-system identity; ok() says whether it was taken whole (when not, the
  // daemon's identity stays and nothing must be done for c).
  explicit CallerFs(const Caller &c);
  ~CallerFs();
  CallerFs(const CallerFs &) = delete;
  CallerFs &operator=(const CallerFs &) = delete;
  bool ok() const { return taken_; }

 private:
  bool taken_ = false;
  bool changed_ = false;
  uid_t ownUid_ = 0;
  gid_t ownGid_ = 0;
  int ownCount_ = 0;
};

}  // namespace tftpd

#endif
