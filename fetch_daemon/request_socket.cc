#include "request_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_startup.h"
#include "secd_common/sec_peer_cred.h"

namespace tftpd {

int bindRequestSocket(int sock, const char *path) {
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -1;
  // Born owner-only, so there is no moment at which others may send; then set outright,
  // never left to the umask.
  const mode_t old = umask(0177);
  const int r = bindPath(sock, path);
  const int err = errno;
  umask(old);
  if (r != 0) {
    errno = err;
    return -1;
  }
  // Never through a link; should this fail, the socket is still 0600 from its birth.
  (void)fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW);
  return 0;
}

ssize_t receiveRequest(int sock, void *buf, size_t len, SenderAddr *from, socklen_t *fromLen,
                       long *uid) {
  int64_t id = -1;
  const int n = secPeer_recv(sock, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from->un),
                             fromLen, &id);
  *uid = static_cast<long>(id);
  return n;
}

bool senderAllowed(long uid) {
  return secPeer_trusted(uid) != 0;
}

}  // namespace tftpd
