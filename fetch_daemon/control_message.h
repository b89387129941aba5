// One control message on a datagram the daemon sends: the folder's descriptor the
// opener hands back (SCM_RIGHTS), the caller's credentials an answer carries
// (SCM_CREDENTIALS). The room lives beside the message, aligned as the kernel reads it.
#ifndef FETCH_DAEMON_CONTROL_MESSAGE_H
#define FETCH_DAEMON_CONTROL_MESSAGE_H

#include <sys/socket.h>

#include <cstring>

namespace tftpd {

template <typename T>
struct ControlRoom {
  alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(T))] = {};
};

// Makes room's one control message msg's: type (at SOL_SOCKET), carrying value.
template <typename T>
void attachControl(msghdr *msg, ControlRoom<T> *room, int type, const T &value) {
  msg->msg_control = room->bytes;
  msg->msg_controllen = sizeof room->bytes;
  cmsghdr *c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(T));
  memcpy(CMSG_DATA(c), &value, sizeof value);
}

}  // namespace tftpd

#endif
