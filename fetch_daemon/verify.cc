#include "verify.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fetch_daemon/tftp_client_msg.h"
#include "secd_reqApi/sec_req_api.h"

namespace tftpd {

namespace {

// The rename is durable only once the folder's entry is.
void syncFolderOf(const char *path) {
  const char *slash = strrchr(path, '/');
  char dir[TC_DST_FILE_SIZE + 1];
  snprintf(dir, sizeof dir, "%.*s", slash == path ? 1 : static_cast<int>(slash - path), path);
  const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

int verifyTftpFile(const char *dstFile, const char *srcFile, int secureType) {
  const int isEncr = secureType == TC_SECURE_ENCRYPTED ? 1 : 0;
  const int r = secReq_Auth_N_Decr(dstFile, srcFile, isEncr);
  syslog(LOG_NOTICE, "authorize file = %d, isEncr = %d \n", r, isEncr);
  return r;
}

bool stagingPath(const char *dstFile, char *out, size_t size) {
  const char *slash = strrchr(dstFile, '/');
  if (slash == nullptr) return false;
  const int n =
      snprintf(out, size, "%.*s/.%s.vfy", static_cast<int>(slash - dstFile), dstFile, slash + 1);
  return n > 0 && static_cast<size_t>(n) < size;
}

int settleSignedDownload(int status, const char *staging, const char *dstFile, const char *srcFile,
                         int secureType) {
  if (status != TFTP_OK) {
    unlink(staging);  // the transfer program leaves nothing; a power cut may have
    return status;
  }
  const int r = verifyTftpFile(staging, srcFile, secureType);
  if (r != VFY_SUCCESS && r != VFY_DECR_SUCCESS) {
    unlink(staging);
    return TFTP_VERIFY_BASE + r;
  }
  if (rename(staging, dstFile) != 0) {
    syslog(LOG_WARNING, "verified file not moved into place : %m \n");
    unlink(staging);
    return TFTP_WRITE_FAILED;
  }
  syncFolderOf(dstFile);
  return TFTP_OK;
}

}  // namespace tftpd
