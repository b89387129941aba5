// The request socket as root keeps it: only its owner may send to it, and every
// datagram arrives with its sender's credentials, so that only root and the daemon's own
// user are served whatever the socket's mode or the umask at start-up.
#ifndef FETCH_DAEMON_REQUEST_SOCKET_H
#define FETCH_DAEMON_REQUEST_SOCKET_H

#include <sys/types.h>

#include "daemon_state.h"

namespace tftpd {

// Binds sock to path (as bindPath does) with mode 0600 and credentials on; 0, or -1
// with errno set.
int bindRequestSocket(int sock, const char *path);
// One datagram, without waiting, with its sender's address and user id (-1 when the
// kernel gave none).
ssize_t receiveRequest(int sock, void *buf, size_t len, SenderAddr *from, socklen_t *fromLen,
                       long *uid);
// Root and the daemon's own user.
bool senderAllowed(long uid);

}  // namespace tftpd

#endif
