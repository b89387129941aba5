// Answers to requesters, sent with the requester's authority.
//
// A requester names where its answer goes by the path its socket is bound at, and may
// change what that path leads to at any moment. So an answer is never sent with root's
// rights: the kernel resolves the path and checks the right to send there as the
// requester (file-system identity and groups taken for the one call), and the datagram
// carries the requester's uid and gid, never root's. An answer then reaches only a
// socket the requester could send to itself, and is believed there no more than the
// requester is. Datagrams that arrive from the daemon's own socket are its own answers
// come back, and are never taken as requests.
#ifndef FETCH_DAEMON_REPLY_H
#define FETCH_DAEMON_REPLY_H

#include <sys/socket.h>

#include <cstddef>

#include "callers.h"
#include "sender_addr.h"

namespace tftpd {

// Sends len bytes of msg from the request socket to the requester at to. False when it
// could not be sent, errno telling why. Never blocks: a requester that does not read
// must not stall the daemon.
bool replyAs(const Caller &c, const SenderAddr &to, socklen_t toLen, const void *msg, size_t len);

// The notice that the daemon is ending (TFTP_EXITING), to a requester waiting for its
// answer.
void sendExitNotice(const Caller &c, const SenderAddr &to, socklen_t toLen);

// Whether a datagram from from came from the socket sock is bound to.
bool fromOwnSocket(int sock, const SenderAddr &from, socklen_t fromLen);

}  // namespace tftpd

#endif
