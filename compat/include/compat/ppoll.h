/* ppoll with its time-out read as the caller's struct timespec, on every target.
 *
 * With _TIME_BITS=64 on a 32-bit target, glibc 2.36's fortified ppoll (bits/poll2.h)
 * calls the 32-bit-time entry points (ppoll, __ppoll_chk) with the 64-bit timespec, so
 * a 200 ms wait reads as 0 s and returns at once. There compat_ppoll calls glibc's
 * 64-bit-time entry point directly; elsewhere it is ppoll. */
#ifndef COMPAT_PPOLL_H
#define COMPAT_PPOLL_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE 1
#endif
#include <poll.h>
#include <signal.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__USE_TIME_BITS64) && defined(__TIMESIZE) && __TIMESIZE == 32
extern int compat_ppoll_time64(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                               const sigset_t *mask) __asm__("__ppoll64");
#define COMPAT_PPOLL_IMPL compat_ppoll_time64
#else
#define COMPAT_PPOLL_IMPL ppoll
#endif

static inline int compat_ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout,
                               const sigset_t *mask) {
  return COMPAT_PPOLL_IMPL(fds, nfds, timeout, mask);
}

#undef COMPAT_PPOLL_IMPL

#ifdef __cplusplus
}
#endif

#endif
