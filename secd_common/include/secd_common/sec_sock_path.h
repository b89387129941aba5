/*
 * Fixed socket paths in folders other users may write (/tmp, /var/tmp, /usr/tmp).
 *
 * Removing a fixed path and then binding it leaves a moment in which another user can
 * bind it first. A server (addressed by its path) is therefore bound at a fresh,
 * unpredictable name beside the path (".NAME.XXXXXXXXXX"), born with its mode (set on
 * the socket before the bind, so no chmod by path is involved), and then put in place
 * by rename, which replaces whatever stood at the path in one step.
 *
 * An endpoint (a requester's socket) is answered at the address it is bound at, and its
 * peers see and log that address, so it binds at the path itself: bind makes the name
 * or fails, never follows or replaces anything, so whoever makes a name in the moment
 * after the path was cleared only causes another try. Once bound, the name is ours: in
 * a sticky folder nobody else can remove or rename it. Only while someone keeps taking
 * the path (a bounded number of tries), or where the caller cannot move what stands
 * there (another user's folder in a sticky folder, for a caller who is not root), does
 * an endpoint work at a fresh name alone, and the caller warns.
 *
 * A socket or a plain file of the calling user at the path is what an earlier run left:
 * it is removed without a word. Anything else there (another user's file or socket, a
 * folder, a link, a FIFO) is never obeyed and never blocks: a folder is moved aside to a
 * fresh name, anything else is replaced. What stood there is reported in the name
 * record, for the caller's warning (secSock_squatterText).
 *
 * Not thread-safe with respect to one path; never for signal handlers.
 */
#ifndef SECD_COMMON_SEC_SOCK_PATH_H
#define SECD_COMMON_SEC_SOCK_PATH_H

#include <stdint.h>
#include <sys/socket.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

enum {
  SEC_SOCK_SERVER = 0,   /* addressed by its path */
  SEC_SOCK_ENDPOINT = 1, /* answered at its bound name: bound at the path itself */
  SEC_SOCK_KEEP_LIVE = 2 /* or'ed in: a socket of ours that takes datagrams stays; EADDRINUSE */
};

enum { SEC_SOCK_NAME_SIZE = 108 };

typedef struct SecSockName {
  char bound[SEC_SOCK_NAME_SIZE]; /* the name the socket was bound at: its address */
  int32_t atPath;                 /* 1 when the fixed path names the socket */
  int32_t squatType;              /* S_IFMT bits of what stood at the path, 0 for nothing */
  int32_t squatUid;               /* its owner */
  char aside[SEC_SOCK_NAME_SIZE]; /* where a folder found there was moved, else empty */
  int32_t raced;                  /* 1: an endpoint lost the path to someone taking it */
} SecSockName;

SEC_STATIC_ASSERT(sizeof(SecSockName) == 232, "SecSockName is 232 bytes");

/*
 * Binds fd, an unbound AF_UNIX socket, with permission bits mode, and puts it at path
 * as described above; *name receives where it is. 0 when path names the socket; 1 when
 * an endpoint works at a private name only; -1 with errno set (EADDRINUSE: a live
 * socket of ours stands there and SEC_SOCK_KEEP_LIVE was given; ENAMETOOLONG: path
 * leaves no room for the private name a server or a fallback needs), and then nothing
 * of the socket is left behind.
 */
SEC_EXPORT int secSock_bindFixed(int fd, const char *path, unsigned mode, int flags,
                                 SecSockName *name);

/*
 * Removes the names of an endpoint that secSock_bindFixed placed: path while it still
 * names a socket of the caller, or its private name (a server's names stay: the next
 * start replaces them). With a null name, path and every bound name of path's kind that belong to
 * the caller, live or not (for a process about to end).
 */
SEC_EXPORT void secSock_unbindFixed(const char *path, const SecSockName *name);

/*
 * The warning for what stood at path, one line without a line end, cut to size - 1
 * characters: 1 when there is one, 0 (and an empty text) when the path was free or held
 * only a socket of ours.
 */
SEC_EXPORT int secSock_squatterText(const SecSockName *name, const char *path, char *out,
                                    unsigned size);

/*
 * Fills *a with AF_UNIX and path and answers the address's length: up to and with the
 * path's terminating zero. 0 when path does not fit, so that a bind, connect or send with
 * it fails rather than reach a socket at a cut name.
 */
struct sockaddr_un;
SEC_EXPORT socklen_t secSock_address(struct sockaddr_un *a, const char *path);

/* 1 when a socket of the calling user is at path and takes datagrams, else 0. */
SEC_EXPORT int secSock_live(const char *path);

SEC_END_DECLS

#endif
