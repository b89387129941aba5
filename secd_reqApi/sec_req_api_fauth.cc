// File authentication and decryption.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"

namespace {

constexpr const char *kTag = "secd_reqApi/sec_req_api_fauth";
// While secd works on the file nobody but its owner may change it: a file anyone may
// write could be altered between its verification and its use.
constexpr mode_t kVerifyMode = 0644;

int failArg(SecReq *r, int code, unsigned sub, const char *desc) {
  secErr_setLast(code, sub, desc);
  freeSecReq(r);
  return 1;
}

// A descriptor closed on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The file's folder, opened once: the file is opened, its mode changed and restored, and
// secd's copy found through this one handle, never by looking its path up again.
struct Target {
  Fd dir;
  Fd file;
  const char *base = nullptr;
  char secdPath[sizeof(SecVerifyFileReq::file_path)] = {};
};

// The one file verified: opened once, never through a link, never a FIFO or a device,
// so that whoever owns its folder cannot have the mode changes land on another file.
// 0, or the system error number (ENOENT when nothing is there).
int openVerified(const Target &t, Fd *f, struct stat *st) {
  f->fd = openat(t.dir.fd, t.base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (f->fd < 0) return errno;
  if (fstat(f->fd, st) != 0) return errno;
  if (S_ISREG(st->st_mode)) return 0;
  return S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
}

// Opens filePath's folder and finds the file's name in it: 0 or the system error number.
int openTarget(const char *filePath, Target *t) {
  const char *slash = strrchr(filePath, '/');
  t->base = slash == nullptr ? filePath : slash + 1;
  if (t->base[0] == '\0') return EISDIR;
  char folder[PATH_MAX];
  const size_t n = slash == nullptr    ? 0
                   : slash == filePath ? 1
                                       : static_cast<size_t>(slash - filePath);
  if (n >= sizeof folder) return ENAMETOOLONG;
  if (n == 0) {
    folder[0] = '.';
    folder[1] = '\0';
  } else {
    memcpy(folder, filePath, n);
    folder[n] = '\0';
  }
  t->dir.fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
  return t->dir.fd < 0 ? errno : 0;
}

// Names the opened file for secd: the path itself when it is absolute and fits secd's
// field, else the same file through the folder's handle, "/proc/PID/fd/N/NAME". Never a
// cut path: false when even that does not fit.
bool nameForSecd(const char *filePath, Target *t) {
  const size_t size = sizeof t->secdPath;
  if (filePath[0] == '/' && strlen(filePath) < size) {
    memcpy(t->secdPath, filePath, strlen(filePath) + 1);
    return true;
  }
  const int len = snprintf(t->secdPath, size, "/proc/%d/fd/%d/%s", static_cast<int>(getpid()),
                           t->dir.fd, t->base);
  return len > 0 && static_cast<size_t>(len) < size;
}

// Puts the saved mode back; 0 or the system error number. When secd has replaced the
// file with its checked copy, the copy in the same folder gets the mode, but only when
// it is a plain file of the same owner with no other name (never a link, never a
// victim's hard link).
int restoreMode(const Target &t, const Fd &f, const struct stat &orig) {
  struct stat now;
  if (fstat(f.fd, &now) != 0) return errno;
  if (now.st_nlink > 0) return fchmod(f.fd, orig.st_mode & 07777) == 0 ? 0 : errno;
  Fd copy;
  if (const int err = openVerified(t, &copy, &now); err != 0) return err;
  if (now.st_uid != orig.st_uid || now.st_nlink != 1) return EPERM;
  return fchmod(copy.fd, orig.st_mode & 07777) == 0 ? 0 : errno;
}

void reportRestore(const char *path, int err) {
  if (err == 0) return;
  log_setContext(LOG_LVL_WARN, kTag, 381, "secReq_Auth_N_Decr");
  log_print("failed to restore original permission of file <%s>, errno %d", path, err);
}

}  // namespace

extern "C" {

int secReq_Auth_N_Decr(const char *filePath, const char *expectedName, int isEncr) {
  secErr_setLast(0, 0, "");
  SecReq *r = allocSecReq();
  if (r == nullptr) {
    log_setContext(LOG_LVL_EROR, kTag, 261, "secReq_Auth_N_Decr");
    log_print("** resource busy, last request pending");
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_RESOURCE_BUSY, "resource busy");
    return 1;
  }
  if (filePath == nullptr || filePath[0] == '\0')
    return failArg(r, SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "bad filepath");
  if (expectedName == nullptr || expectedName[0] == '\0')
    return failArg(r, SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "bad expected filename");
  errno = 0;
  Target t;
  if (const int err = openTarget(filePath, &t); err != 0) {
    if (err == ENOENT) {
      log_setContext(LOG_LVL_EROR, kTag, 291, "secReq_Auth_N_Decr");
      log_print("File not exists %s\n", filePath);
      return failArg(r, SEC_ERR_SYS, static_cast<unsigned>(err), "specified file not found");
    }
    return failArg(r, SEC_ERR_SYS, static_cast<unsigned>(err), "stat() on file failed");
  }
  if (!nameForSecd(filePath, &t)) {
    log_setContext(LOG_LVL_EROR, kTag, 285, "secReq_Auth_N_Decr");
    log_print("file path too long for secd: %s\n", filePath);
    return failArg(r, SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "file path too long");
  }
  Fd f;
  struct stat st;
  if (const int err = openVerified(t, &f, &st); err != 0) {
    if (err == ENOENT) {
      log_setContext(LOG_LVL_EROR, kTag, 291, "secReq_Auth_N_Decr");
      log_print("File not exists %s\n", filePath);
      return failArg(r, SEC_ERR_SYS, static_cast<unsigned>(err), "specified file not found");
    }
    return failArg(r, SEC_ERR_SYS, static_cast<unsigned>(err), "stat() on file failed");
  }
  if (fchmod(f.fd, kVerifyMode) != 0)
    return failArg(r, SEC_ERR_SYS, static_cast<unsigned>(errno), "chmod() on file failed");

  auto *req = reinterpret_cast<SecVerifyFileReq *>(r->req);
  memcpy(req->file_path, t.secdPath, sizeof req->file_path);
  snprintf(req->expected_name, sizeof req->expected_name, "%s", expectedName);
  req->expect_encr = isEncr == 1;
  r->req_len = sizeof(SecVerifyFileReq);
  int result;
  if (sendSecReq(r, SEC_REQ_VERIFY_FILE, 120) != 0 ||
      reinterpret_cast<const SecRepHdr *>(r->rep)->status != 0) {
    result = reinterpret_cast<const SecRepHdr *>(r->rep)->status;
    freeSecReq(r);
    restoreMode(t, f, st);  // not reported
    return result;
  }
  const int rc = recvSecRep(r);
  result = rc == 0 ? reinterpret_cast<const SecVerifyFileRep *>(r->rep)->vfy_result : rc;
  freeSecReq(r);
  reportRestore(filePath, restoreMode(t, f, st));
  return result;
}

int secReq_AuthFile(const char *filePath, const char *expectedName, int *rc) {
  const bool encr = expectedName != nullptr && expectedName[0] != '\0' &&
                    (strstr(expectedName, ".encr.sgn") != nullptr ||
                     strstr(expectedName, ".ENCR.SGN") != nullptr);
  int result = secReq_Auth_N_Decr(filePath, expectedName, encr ? 1 : 0);
  if (result == VFY_SUCCESS || result == VFY_DECR_SUCCESS) {
    log_trace("secReq_Auth_N_Decr(%s) OK returned %d\n", expectedName, result);
    result = VFY_SUCCESS;
  } else if (result == VFY_FAILED || result == FILE_NOT_ENCR || result == PKEY_MISMATCH ||
             result == DECR_FAILED || result == VFY_ROLLBACK) {
    log_trace("secReq_Auth_N_Decr(%s) returned %d\n", expectedName, result);
    result = VFY_FAILED;
  }
  if (rc != nullptr) *rc = result == VFY_SUCCESS ? 0 : -1;
  return result;
}

}  // extern "C"
