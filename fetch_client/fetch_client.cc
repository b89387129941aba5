#include "fetch_client/fetch_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_sock_path.h"

namespace {

constexpr const char *kEndpointDir = "/usr/tmp";

// Anyone may bind the daemon's path while no daemon runs: only a socket of root or of
// the caller stands for the daemon. -1 when there is no socket (connect then fails
// quietly, as it does when no daemon runs).
int daemonSocketOwner(int64_t *owner) {
  struct stat st;
  if (lstat(TFTP_CLIENT_SOCK_PATH, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  *owner = st.st_uid;
  return 0;
}

// Owns the call's socket and endpoint path; every way out closes and removes both.
class Endpoint {
 public:
  explicit Endpoint(const char *path) : path_(path) {}
  ~Endpoint() {
    if (fd_ >= 0) close(fd_);
    if (bound_) secSock_unbindFixed(path_, &name_);
  }
  bool open() {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    // Credentials on before the daemon can answer. Owner-only (the daemon is root), bound
    // at the path itself, which the daemon logs: what an earlier process of ours left goes
    // without a word, what another user planted is replaced or moved aside (with a
    // warning), and where the caller may not do that, the call works at a private name.
    const int on = 1;
    if (setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        secSock_bindFixed(fd_, path_, 0600, SEC_SOCK_ENDPOINT, &name_) < 0)
      return false;
    bound_ = true;
    char warning[512];
    if (secSock_squatterText(&name_, path_, warning, sizeof warning) != 0)
      syslog(LOG_WARNING, "GetFileUsingTFTPWithPriority(): %s", warning);
    sockaddr_un addr;
    const socklen_t dlen = secSock_address(&addr, TFTP_CLIENT_SOCK_PATH);
    return connect(fd_, reinterpret_cast<sockaddr *>(&addr), dlen) == 0;
  }
  int fd() const { return fd_; }

 private:
  const char *path_;
  int fd_ = -1;
  bool bound_ = false;
  SecSockName name_{};
};

}  // namespace

extern "C" {

int GetFileUsingTFTPWithPriority(const char *srcFile, const char *dstFile, int wait, int secureType,
                                 int serverSel, int priority, int *outStatus) {
  char path[64];
  snprintf(path, sizeof path, "%s/%d", kEndpointDir, static_cast<int>(getpid()));
  syslog(LOG_DEBUG, "GetFileUsingTFTPWithPriority(file=%s)", srcFile != nullptr ? srcFile : "");
  *outStatus = -1;
  if (srcFile == nullptr || dstFile == nullptr || strlen(srcFile) >= TC_SRC_FILE_SIZE ||
      strlen(dstFile) >= TC_DST_FILE_SIZE)
    return -1;

  int64_t owner = -1;
  if (daemonSocketOwner(&owner) == 0 && secPeer_trusted(owner) == 0) {
    syslog(LOG_ERR, "GetFileUsingTFTPWithPriority(): %s is not the fetch daemon's (owner %lld)",
           TFTP_CLIENT_SOCK_PATH, static_cast<long long>(owner));
    return -1;
  }
  Endpoint ep(path);
  if (!ep.open()) return -1;

  TftpClientMsg msg;
  memset(&msg, 0, sizeof msg);
  msg.msgType = TC_REQUEST;
  msg.wantReply = wait == 1;
  msg.serverSel = serverSel;
  msg.secureType = secureType;
  msg.priority = priority;
  memcpy(msg.srcFile, srcFile, strlen(srcFile));
  memcpy(msg.dstFile, dstFile, strlen(dstFile));
  if (send(ep.fd(), &msg, sizeof msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof msg)) {
    syslog(LOG_ERR, "GetFileUsingTFTPWithPriority():send():failed:%m");
    return -1;
  }
  if (wait != 1) return 0;

  TftpClientMsg reply;
  memset(&reply, 0, sizeof reply);
  // No retry, not even after EINTR: a caller's signal is how it breaks off the wait.
  int64_t uid = -1;
  const int n = secPeer_recv(ep.fd(), &reply, sizeof reply, 0, nullptr, nullptr, &uid);
  if (n < 0) {
    syslog(LOG_ERR, "GetFileUsingTFTPWithPriority():recv():failed:%m");
    return -1;
  }
  if (secPeer_trusted(uid) == 0) {
    syslog(LOG_ERR,
           "GetFileUsingTFTPWithPriority(): reply from uid %lld refused, not the fetch daemon",
           static_cast<long long>(uid));
    return -1;
  }
  if (reply.status == TFTP_EXITING) {
    syslog(LOG_CRIT, "GetFileUsingTFTPWithPriority(): tftpd exited, closing the channel");
    return -1;
  }
  *outStatus = reply.status;
  if (reply.status >= 1 && reply.status <= 23)
    syslog(LOG_ERR, "downloading %s failed: %s[%d]", srcFile, tftpStatusText[reply.status],
           reply.status);
  return 0;
}

int GetFileUsingTFTP(const char *srcFile, const char *dstFile, int wait, int secureType,
                     int serverSel, int *outStatus) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  return GetFileUsingTFTPWithPriority(srcFile, dstFile, wait, secureType, serverSel, nice,
                                      outStatus);
}

}  // extern "C"
