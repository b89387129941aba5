/* Fault injection for the daemon's tests, by LD_PRELOAD: FAIL_CALL=sigaction makes
 * installing a SIGCHLD handler fail, FAIL_CALL=socket makes creating a Unix-domain
 * datagram socket fail. FAST_ALARM=FILE makes alarm(s) fire after s * 10 ms instead of
 * s seconds, and appends s to FILE, so a test of a long alarm sees what was asked and
 * its effect at once. SKIP_SLEEPS=1 makes a wait on no descriptor (the daemon's sleeps)
 * let its signals in and return at once, and moves the daemon's clock (secClock_monoMs)
 * on by the time it would have slept, so a pause of seconds passes in no time;
 * SKIP_SLEEPS=FILE (a path) also writes the milliseconds skipped so far to FILE, so a
 * test sees how long the daemon paused. STOP_AFTER_MKDIR=PREFIX stops the process with
 * SIGSTOP right after it made a folder whose name starts with PREFIX, so a test can kill
 * it at that very moment. Everything else passes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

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

EXPORT int mkdirat(int dir, const char *name, mode_t mode) {
  static int (*real)(int, const char *, mode_t);
  if (real == 0) real = (int (*)(int, const char *, mode_t))dlsym(RTLD_NEXT, "mkdirat");
  const int made = real(dir, name, mode);
  const char *prefix = getenv("STOP_AFTER_MKDIR");
  if (made == 0 && prefix != 0 && strncmp(name, prefix, strlen(prefix)) == 0) raise(SIGSTOP);
  return made;
}

EXPORT unsigned alarm(unsigned seconds) {
  static unsigned (*real)(unsigned);
  const char *log = getenv("FAST_ALARM");
  if (log != 0) {
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[16];
      const int n = snprintf(line, sizeof line, "%u\n", seconds);
      if (write(fd, line, (size_t)n) != n) abort();
      close(fd);
    }
    const long ms = (long)seconds * 10;
    struct itimerval t = {{0, 0}, {ms / 1000, (ms % 1000) * 1000}};
    struct itimerval old;
    setitimer(ITIMER_REAL, &t, &old);
    return (unsigned)old.it_value.tv_sec;
  }
  if (real == 0) real = (unsigned (*)(unsigned))dlsym(RTLD_NEXT, "alarm");
  return real(seconds);
}

static int64_t skippedMs;

EXPORT int ppoll(struct pollfd *fds, nfds_t n, const struct timespec *timeout,
                 const sigset_t *mask) {
  static int (*real)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *);
  if (real == 0)
    real = (int (*)(struct pollfd *, nfds_t, const struct timespec *, const sigset_t *))dlsym(
        RTLD_NEXT, "ppoll");
  const char *skip = getenv("SKIP_SLEEPS");
  if (n == 0 && timeout != 0 && skip != 0) {
    const struct timespec none = {0, 0};
    skippedMs += (int64_t)timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000;
    if (skip[0] == '/') {
      const int fd = open(skip, O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        char line[24];
        const int len = snprintf(line, sizeof line, "%lld\n", (long long)skippedMs);
        if (write(fd, line, (size_t)len) != len) abort();
        close(fd);
      }
    }
    return real(fds, 0, &none, mask);
  }
  return real(fds, n, timeout, mask);
}

EXPORT int64_t secClock_monoMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000 + skippedMs;
}
