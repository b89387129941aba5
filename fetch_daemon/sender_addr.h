// Where a requester's datagram came from, and so where its answers go.
#ifndef FETCH_DAEMON_SENDER_ADDR_H
#define FETCH_DAEMON_SENDER_ADDR_H

#include <sys/socket.h>
#include <sys/un.h>

namespace tftpd {

// The sender of a datagram, in a buffer of 112 bytes.
union SenderAddr {
  sockaddr_un un;
  char raw[112];
};

// The sender's path for log lines: empty for an unbound or abstract sender.
struct SenderPath {
  const char *text;
  int len;
};
SenderPath senderPath(const SenderAddr &from, socklen_t fromLen);

}  // namespace tftpd

#endif
