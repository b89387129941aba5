/*
 * Whom a datagram came from. A local socket path can be bound by anyone while its
 * owner is not running, so a client checks that each reply comes from root or from its
 * own user. The socket must have SO_PASSCRED set (before the peer sends).
 */
#ifndef SECD_COMMON_SEC_PEER_CRED_H
#define SECD_COMMON_SEC_PEER_CRED_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

/* A datagram's sender as the kernel vouches for it (SCM_CREDENTIALS). */
typedef struct SecPeerCred {
  int64_t pid; /* 0 when the kernel gave none */
  int64_t uid; /* -1 when the kernel gave none */
  int64_t gid; /* -1 when the kernel gave none */
} SecPeerCred;

/*
 * The data of the first control message of level and type in a received msg that holds
 * at least len bytes of data; NULL when there is none. The one walk over a message's
 * control data: a shorter message of the kind is never read.
 */
SEC_EXPORT const unsigned char *secPeer_cmsgData(const struct msghdr *msg, int level, int type,
                                                 size_t len);

/*
 * Receives one datagram as recvfrom does (from and fromLen may be null) and stores its
 * sender's credentials in *cred. Descriptors a sender attaches are never installed.
 * Returns the byte count, or -1 with errno set.
 */
SEC_EXPORT int secPeer_recvCred(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                                socklen_t *fromLen, SecPeerCred *cred);

/* secPeer_recvCred for the sender's user id alone. */
SEC_EXPORT int secPeer_recv(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                            socklen_t *fromLen, int64_t *uid);

/* 1 when uid is root or the calling process's real user, else 0. */
SEC_EXPORT int secPeer_trusted(int64_t uid);

/* 1 when a datagram socket is bound at path and takes datagrams (a server is there),
 * 0 when nothing is, or only a socket file left behind by a server that has ended. */
SEC_EXPORT int secPeer_answering(const char *path);

SEC_END_DECLS

#endif
