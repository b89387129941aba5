#include "signals.h"

#include <errno.h>
#include "compat/ppoll.h"
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "daemon_startup.h"
#include "daemon_state.h"
#include "secd_common/sec_clock.h"
#include "secd_reqApi/sec_req_clnt.h"

namespace tftpd {

namespace {

constexpr int kSignals[] = {SIGCHLD, SIGTERM, SIGIPCFG, SIGUSR2, SIGHUP};

std::atomic<uint32_t> noted{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
sigset_t normal;   // as the process started
sigset_t waiting;  // normal, with our signals let in: the mask inside a wait
WaitHooks hooks;

void note(int sig) {
  noted.fetch_or(1u << sig, std::memory_order_relaxed);
}

bool take(int sig) {
  const uint32_t bit = 1u << sig;
  return (noted.fetch_and(~bit, std::memory_order_relaxed) & bit) != 0;
}

// The daemon's own helpers (look-ups, folder openers): their ends are not reported.
constexpr int kQuiet = 4;
pid_t quiet[kQuiet] = {};

// Whether pid is one of them; an ended one is forgotten.
bool isQuiet(pid_t pid, bool ended) {
  for (pid_t &q : quiet) {
    if (q == pid) {
      if (ended) q = 0;
      return true;
    }
  }
  return false;
}

// A stop or a continue is taken too, only to be reported like an end: each change of a
// child's state is one SIGCHLD, and one line for each change collected. A change can be
// collected before its own SIGCHLD comes (a continue is reported from the kill on, its
// signal only once the child runs), in the reaction to an earlier one, whose line alone
// would leave it unlogged.
void onChildExit() {
  for (;;) {
    int st = 0;
    const pid_t pid = waitpid(-1, &st, WNOHANG | WUNTRACED | WCONTINUED);
    if (pid <= 0) break;
    const bool ended = !WIFSTOPPED(st) && !WIFCONTINUED(st);
    if (isQuiet(pid, ended)) continue;
    syslog(LOG_DEBUG, "SIGCHILD received... \n");
    if (!ended || pid != tftpPid.load()) continue;
    tftpStatus.store(WIFSIGNALED(st) ? TFTP_CHILD_KILLED : WEXITSTATUS(st));
    tftpPid.store(0);
  }
}

[[noreturn]] void onTerminate() {
  if (hooks.terminating != nullptr) hooks.terminating();
  syslog(LOG_DEBUG, "SIGTERM received...tftpClient is exiting %d \n", tftpStatus.load());
  _exit(0);
}

// ppoll that finds its descriptor ready returns without delivering a signal that came
// in meanwhile, and blocks it again. Let such signals in here, between two calls, where
// nothing can be interrupted, so their reactions do not wait for the next wait. Done
// whether one is pending or not: a ready descriptor's path, two calls of the kernel.
void deliverPending() {
  sigset_t old;
  sigprocmask(SIG_SETMASK, &waiting, &old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

// One wait for fd (-1: none) or ms (< 0: no limit), with signals let in. Requests that
// arrive meanwhile are taken into the queue, so no sender waits on a full socket.
// > 0 fd readable, 0 time up or only requests came, < 0 interrupted.
int waitOnce(int fd, int ms) {
  // Not watched while nothing can be taken from it, or the wait would not wait.
  const bool taking = hooks.takingRequests == nullptr || hooks.takingRequests();
  const int sock = fd == requestSock.load() || !taking ? -1 : requestSock.load();
  pollfd p[2] = {{fd, POLLIN, 0}, {sock, POLLIN, 0}};
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  const int r = compat_ppoll(p, 2, ms < 0 ? nullptr : &ts, &waiting);
  const int err = errno;
  if (r > 0) deliverPending();
  runReactions();
  if (r > 0 && (p[1].revents & POLLIN) != 0 && hooks.requestsWaiting != nullptr)
    hooks.requestsWaiting();
  errno = err;
  if (r < 0) return -1;
  return r > 0 && fd >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 ? 1 : 0;
}

}  // namespace

void sleepMs(unsigned ms) {
  const int64_t end = secClock_monoMs() + ms;
  for (int64_t left; (left = end - secClock_monoMs()) > 0;) {
    // A second at most per wait, the loop taking the rest: no division, whose helpers
    // the 32-bit target would otherwise carry.
    const timespec ts{0, static_cast<long>(left < 1000 ? left : 999) * 1000000};
    compat_ppoll(nullptr, 0, &ts, &waiting);
    runReactions();
  }
}

namespace {

// The request client's waits, in the daemon's form.
void secdSleep(void *, unsigned ms) {
  sleepMs(ms);
}
int secdWait(void *, int fd, unsigned ms) {
  return waitReadable(fd, static_cast<int>(ms));
}

}  // namespace

void installSignals() {
  sigprocmask(SIG_SETMASK, nullptr, &normal);
  waiting = normal;
  sigset_t ours;
  sigemptyset(&ours);
  for (int sig : kSignals) {
    sigaddset(&ours, sig);
    sigdelset(&waiting, sig);
  }
  sigprocmask(SIG_BLOCK, &ours, nullptr);

  struct sigaction sa {};
  sa.sa_handler = note;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGCHLD, &sa, nullptr) != 0) _exit(12);
  for (int sig : {SIGTERM, SIGIPCFG, SIGUSR2, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void quietChild(pid_t pid) {
  for (pid_t &q : quiet) {
    if (q == 0) {
      q = pid;
      return;
    }
  }
}

void runReactions() {
  if (noted.load(std::memory_order_relaxed) == 0) return;
  if (take(SIGCHLD)) onChildExit();
  if (take(SIGHUP)) setTraceLevel();
  if (take(SIGIPCFG)) {
    syslog(LOG_DEBUG, "SIGIPCFG received... \n");
    for (auto &mark : srvrTimedOut) mark.store(0);
  }
  take(SIGUSR2);  // wakes a wait, nothing more
  if (take(SIGTERM)) onTerminate();
}

int waitReadable(int fd, int ms) {
  if (ms < 0) {
    for (;;) {
      const int r = waitOnce(fd, -1);
      if (r != 0) return r;
    }
  }
  const int64_t end = secClock_monoMs() + ms;
  const auto left = [end] { return std::max<int64_t>(end - secClock_monoMs(), 0); };
  for (;;) {
    const int r = waitOnce(fd, static_cast<int>(left()));
    if (r != 0 || left() == 0) return r;
  }
}

void waitForChildFor(int ms) {
  const int64_t end = secClock_monoMs() + ms;
  for (int64_t left; tftpPid.load() != 0 && (left = end - secClock_monoMs()) > 0;)
    waitOnce(-1, static_cast<int>(left));
}

void waitForChild() {
  // Signals stay blocked while tftpPid is tested and are let in only by the wait, so a
  // SIGCHLD cannot slip in between the test and the sleep. The test is on tftpPid, not
  // on tftpStatus, so a child that exits with 99 still ends the wait.
  while (tftpPid.load() != 0) waitOnce(-1, -1);
}

void resetSignalsForChild() {
  // SIG_DFL and no flags: all zero bytes, so in .bss, not on the stack or in the file.
  static struct sigaction dfl;
  static_assert(SIG_DFL == nullptr);
  for (int sig : kSignals) sigaction(sig, &dfl, nullptr);
  sigprocmask(SIG_SETMASK, &normal, nullptr);
}

void installSecdWaits() {
  static const SecReqWait waits{secdSleep, secdWait, nullptr};
  secReq_setWait(&waits);
}

void installWaitHooks(const WaitHooks &h) {
  hooks = h;
}

}  // namespace tftpd
