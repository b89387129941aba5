// Signal reactions of the fetch daemon.
//
// The daemon's five signals stay blocked everywhere except inside its waits (for a
// datagram, for a child, a sleep, a reply from secd). A handler only notes the signal;
// the reaction runs right after the wait returns, in the main flow. So a reaction never
// runs on top of a syslog, allocation or platform call, and still takes effect as soon
// as the daemon waits, which is where it spends its time.
#ifndef FETCH_DAEMON_SIGNALS_H
#define FETCH_DAEMON_SIGNALS_H

#include <sys/types.h>

#include <csignal>

namespace tftpd {

inline constexpr int SIGIPCFG = 28;

// Installs the reactions; ends the process with 12 when SIGCHLD's cannot be installed.
void installSignals();

// A helper child whose end the SIGCHLD reaction collects without a log line. Called
// with SIGCHLD blocked, before the child can be collected.
void quietChild(pid_t pid);

// Performs the reactions to the signals noted since the last call.
void runReactions();

// The waits. Each lets the signals in, then runs their reactions.
// > 0 fd readable, 0 nothing within ms (ms < 0: no limit), < 0 interrupted by a signal.
int waitReadable(int fd, int ms);
// Sleeps ms milliseconds; reactions run as their signals arrive.
void sleepMs(unsigned ms);
// Waits until the SIGCHLD reaction has collected the child in tftpPid.
void waitForChild();
// The same for at most ms milliseconds.
void waitForChildFor(int ms);

// In a new child: default dispositions and the normal mask.
void resetSignalsForChild();

// Hands the request client the daemon's waits, so a 122-second secd exchange stays
// responsive to signals.
void installSecdWaits();

// What the waits call up into. The request loop installs them: the waits sit below it
// and know nothing of requests, queues or destinations.
struct WaitHooks {
  void (*requestsWaiting)() = nullptr;  // the request socket is readable
  void (*terminating)() = nullptr;      // SIGTERM, just before the daemon ends
  bool (*takingRequests)() = nullptr;   // false: leave the request socket unwatched
};
void installWaitHooks(const WaitHooks &hooks);

}  // namespace tftpd

#endif
