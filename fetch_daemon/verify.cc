#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_err.h"
#include "secd_reqApi/sec_req_api.h"
#include "write_rule.h"

namespace tftpd {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The staged file, only as a plain file with no other name: never a link, a folder or a
// FIFO planted in its place.
bool openStaged(const Destination &d, Fd *f, struct stat *st) {
  f->fd = openat(d.stage, kStagedName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return f->fd >= 0 && fstat(f->fd, st) == 0 && S_ISREG(st->st_mode) && st->st_nlink == 1;
}

bool diskFull() {
  const SecErrView *e = secErr_getLast();
  return e->code == SEC_ERR_SYS && (e->subcode == ENOSPC || e->subcode == EDQUOT);
}

// No descriptor of the fetched file is open for writing anywhere, nor is it mapped for
// it: a read lease on the read-only fd is granted only then (a caller that kept one from
// its transfer, or a mapping, still holds the file). With the file root's alone, in a
// folder only root can enter, no one but root can change it from here on: what secd
// checks is what is moved.
bool heldHereOnly(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
  fcntl(fd, F_SETLEASE, F_UNLCK);
  return true;
}

// secd refused the file unread for its size (a server that announced none).
bool tooLarge() {
  const SecErrView *e = secErr_getLast();
  return e->code == SEC_ERR_SYS && e->subcode == EFBIG;
}

}  // namespace

int verifyTftpFile(const char *path, const char *srcFile, int secureType) {
  const int isEncr = secureType == TC_SECURE_ENCRYPTED ? 1 : 0;
  const int r = secReq_Auth_N_Decr(path, srcFile, isEncr);
  syslog(LOG_NOTICE, "authorize file = %d, isEncr = %d \n", r, isEncr);
  return r;
}

int settleSignedDownload(int status, Job &job) {
  if (status != TFTP_OK) return status;
  const Destination &d = job.dest;
  Fd before;
  struct stat st;
  if (!openStaged(d, &before, &st)) {
    syslog(LOG_WARNING, "fetched file not found as a plain file in its staging folder \n");
    return TFTP_WRITE_FAILED;
  }
  // The caller wrote it: nothing of theirs may change it from here on. Sealed first, so
  // that no descriptor can be opened after the look for those already open.
  if (!sealFetched(before.fd, d) || !heldHereOnly(before.fd)) {
    syslog(LOG_WARNING, "fetched file not taken over for its verification : %m \n");
    return TFTP_WRITE_FAILED;
  }
  // Open for writing nowhere while secd checks it, so that secd may check it where it lies
  // rather than copy it: the file then needs its own size of space once, not twice.
  close(before.fd);
  before.fd = -1;
  // secd keeps the rollback floor of the destination, whichever variant is fetched.
  if (!nameDestination(d)) {
    syslog(LOG_WARNING, "staging folder's destination not named for secd : %m \n");
    return TFTP_WRITE_FAILED;
  }
  char path[64];
  stagedPathForSecd(d, path, sizeof path);
  const int r = verifyTftpFile(path, job.msg.srcFile, job.secureType);
  if (r != VFY_SUCCESS && r != VFY_DECR_SUCCESS) {
    // Out of space for secd's copy is the disk's failure, not the file's.
    if (r == VFY_FAILED && diskFull()) {
      syslog(LOG_WARNING, "verified copy not written: the disk is full \n");
      return TFTP_WRITE_FAILED;
    }
    if (r == VFY_FAILED && tooLarge()) {
      syslog(LOG_WARNING, "file not verified: larger than secd's limit \n");
      return TFTP_TOO_LARGE_TO_VERIFY;
    }
    return TFTP_VERIFY_BASE + r;
  }
  // secd's copy, or the fetched file itself, checked where it lay: either is root's
  // alone and open for writing nowhere else.
  Fd after;
  if (!openStaged(d, &after, &st)) {
    syslog(LOG_WARNING, "verified file not found as a plain file in its staging folder \n");
    return TFTP_WRITE_FAILED;
  }
  // Whole on the disk before it replaces the installed copy, whoever wrote it.
  if (!handOverVerified(after.fd, d) || fsync(after.fd) != 0 || !installVerified(d, after.fd)) {
    syslog(LOG_WARNING, "verified file not moved into place : %m \n");
    return TFTP_WRITE_FAILED;
  }
  // The rename is durable only once the folder's entry is.
  fsync(d.dir);
  return TFTP_OK;
}

}  // namespace tftpd
