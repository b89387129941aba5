#include "secd_common/sec_peer_cred.h"

#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "secd_common/sec_sock_path.h"

extern "C" {

int secPeer_recvCred(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                     socklen_t *fromLen, SecPeerCred *cred) {
  iovec iov{buf, len};
  // Room for the credentials only, so attached descriptors are dropped by the kernel.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = from != nullptr && fromLen != nullptr ? *fromLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  *cred = SecPeerCred{0, -1, -1};
  const ssize_t n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return -1;
  if (from != nullptr && fromLen != nullptr) *fromLen = msg.msg_namelen;
  if (const unsigned char *data =
          secPeer_cmsgData(&msg, SOL_SOCKET, SCM_CREDENTIALS, sizeof(ucred))) {
    ucred u;
    memcpy(&u, data, sizeof u);
    *cred = SecPeerCred{u.pid, u.uid, u.gid};
  }
  return static_cast<int>(n);
}

const unsigned char *secPeer_cmsgData(const struct msghdr *msg, int level, int type, size_t len) {
  auto *m = const_cast<msghdr *>(msg);
  for (cmsghdr *c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c))
    if (c->cmsg_level == level && c->cmsg_type == type && c->cmsg_len >= CMSG_LEN(len))
      return CMSG_DATA(c);
  return nullptr;
}

int secPeer_recv(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                 socklen_t *fromLen, int64_t *uid) {
  SecPeerCred cred;
  // On failure, or when no credentials came, the uid is -1, which secPeer_trusted answers with 0.
  const int n = secPeer_recvCred(fd, buf, len, flags, from, fromLen, &cred);
  *uid = cred.uid;
  return n;
}

int secPeer_answering(const char *path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, path);
  // Connecting sends no datagram. A path too long gives length 0, so connect fails and the answer
  // is 0.
  const bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), len) == 0;
  if (fd >= 0) close(fd);
  return up ? 1 : 0;
}

int secPeer_trusted(int64_t uid) {
  return uid == 0 || (uid >= 0 && uid == static_cast<int64_t>(getuid())) ? 1 : 0;
}

}  // extern "C"
