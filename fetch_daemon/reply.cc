#include "reply.h"

#include <errno.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "caller_fs.h"
#include "control_message.h"
#include "daemon_state.h"
#include "write_rule.h"

namespace tftpd {

namespace {

// With the caller's credentials, or (null) with none: the daemon's own, as a plain send.
bool sendWithCredentials(int sock, const SenderAddr &to, socklen_t toLen, const void *msg,
                         size_t len, const ucred *cred) {
  iovec iov{const_cast<void *>(msg), len};
  ControlRoom<ucred> control;
  msghdr m{};
  m.msg_name = const_cast<sockaddr_un *>(&to.un);
  m.msg_namelen = toLen;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  if (cred != nullptr) attachControl(&m, &control, SCM_CREDENTIALS, *cred);
  return sendmsg(sock, &m, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

}  // namespace

bool replyAs(const Caller &c, const SenderAddr &to, socklen_t toLen, const void *msg, size_t len) {
  const int sock = requestSock.load();
  if (c.uid < 0 || c.gid < 0) {
    errno = EPERM;  // nobody to answer as
    return false;
  }
  const uid_t uid = static_cast<uid_t>(c.uid);
  const gid_t gid = static_cast<gid_t>(c.gid);
  if (actsAsDaemon(c)) return sendWithCredentials(sock, to, toLen, msg, len, nullptr);
  const ucred cred{getpid(), uid, gid};
  bool sent = false;
  int err = EPERM;
  {
    CallerFs as(c);
    if (as.ok()) {
      sent = sendWithCredentials(sock, to, toLen, msg, len, &cred);
      err = errno;
    }
  }
  errno = sent ? 0 : err;  // the identity's return may have touched it
  return sent;
}

void sendExitNotice(const Caller &c, const SenderAddr &to, socklen_t toLen) {
  TftpClientMsg notice;
  memset(&notice, 0, sizeof notice);
  notice.status = TFTP_EXITING;
  replyAs(c, to, toLen, &notice, sizeof notice);
}

bool fromOwnSocket(int sock, const SenderAddr &from, socklen_t fromLen) {
  SenderAddr own{};
  socklen_t ownLen = sizeof own.un;
  if (getsockname(sock, reinterpret_cast<sockaddr *>(&own.un), &ownLen) != 0) return false;
  const socklen_t header = offsetof(sockaddr_un, sun_path);
  if (ownLen <= header || fromLen <= header) return false;  // unbound: no name to match
  const size_t a = strnlen(own.un.sun_path, ownLen - header);
  const size_t b = strnlen(from.un.sun_path, fromLen - header);
  return a > 0 && a == b && memcmp(own.un.sun_path, from.un.sun_path, a) == 0;
}

}  // namespace tftpd
