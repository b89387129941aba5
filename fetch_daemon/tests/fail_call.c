/* Fault injection for the daemon's tests, by LD_PRELOAD: FAIL_CALL=sigaction makes
 * installing a SIGCHLD handler fail, FAIL_CALL=socket makes creating a Unix-domain
 * datagram socket fail. Everything else passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#define EXPORT __attribute__((visibility("default")))

static int failing(const char *call) {
  const char *f = getenv("FAIL_CALL");
  return f != 0 && strcmp(f, call) == 0;
}

EXPORT int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static int (*real)(int, const struct sigaction *, struct sigaction *);
  if (sig == SIGCHLD && act != 0 && failing("sigaction")) {
    errno = EINVAL;
    return -1;
  }
  if (real == 0)
    real =
        (int (*)(int, const struct sigaction *, struct sigaction *))dlsym(RTLD_NEXT, "sigaction");
  return real(sig, act, old);
}

EXPORT int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (domain == AF_UNIX && (type & 0xf) == SOCK_DGRAM && failing("socket")) {
    errno = EMFILE;
    return -1;
  }
  if (real == 0) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  return real(domain, type, protocol);
}
