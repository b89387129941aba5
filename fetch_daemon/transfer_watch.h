// The daemon's own bound on a transfer that does not move. The transfer program runs as
// the requester, who may stop it (SIGSTOP, SIGTSTP, a tracer) and so hold the daemon,
// which serves one request at a time. The program keeps its own silence limit only while
// it runs; the daemon therefore watches the transfer's process group on its own clock:
// time in which any of its processes is stopped or traced adds up, and so does an
// unbroken spell in which one of them is blocked in the kernel (a write that never
// returns). Once either reaches the progress deadline, the whole group is ended
// (SIGKILL), whatever signals it is given meanwhile: a stop and a continue in turn only
// add up more slowly.
#ifndef FETCH_DAEMON_TRANSFER_WATCH_H
#define FETCH_DAEMON_TRANSFER_WATCH_H

#include <sys/types.h>

#include <cstdint>

namespace tftpd {

enum class GroupState {
  kMoving,   // every process runs or sleeps (the program's own limits apply)
  kStopped,  // one is stopped or traced
  kBlocked,  // one waits in the kernel uninterruptibly
  kGone,     // no process is left
};

// The state of process group pgid, from /proc.
GroupState groupState(pid_t pgid);

// The accounting, on any clock.
class StallWatch {
 public:
  StallWatch(int64_t startMs, int64_t deadlineMs) : lastMs_(startMs), deadlineMs_(deadlineMs) {}
  // One look at nowMs, the state seen since the last look: true once the transfer is to
  // be ended.
  bool look(int64_t nowMs, GroupState state);
  int64_t stoppedMs() const { return stoppedMs_; }

 private:
  int64_t lastMs_;
  int64_t deadlineMs_;
  int64_t stoppedMs_ = 0;  // in all
  int64_t blockedMs_ = 0;  // the current unbroken spell
};

// The progress deadline: the transfer program's own silence limit, (tftp.retries + 1) x
// tftp.timeout_ms from the platform settings, plus kDeadlineMarginMs for its start and
// its rename.
inline constexpr int64_t kDeadlineMarginMs = 2000;
int64_t progressDeadlineMs();

// How often the daemon looks.
inline constexpr int kWatchIntervalMs = 100;

}  // namespace tftpd

#endif
