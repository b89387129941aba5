// What the fetch daemon's signal reactions (signals.h) share with its main flow, and
// nothing else: the request in flight is a Job (job.h), passed down, and the server
// list and trust values belong to their modules (server_list.h, trust.h). These are
// lock-free atomics, so neither the compiler nor a reaction sees half a value or a
// stale cached one.
#ifndef FETCH_DAEMON_DAEMON_STATE_H
#define FETCH_DAEMON_DAEMON_STATE_H

#include <atomic>
#include <cstdint>

#include "tftp_wire/tftp_client_msg.h"

namespace tftpd {

static_assert(std::atomic<int32_t>::is_always_lock_free);

inline constexpr uint32_t kTimedOutMark = 11;
// In tftpStatus while a transfer child runs; never sent (the wire's statuses end at 24,
// and 100 is the exit notice).
inline constexpr int32_t kChildRunning = 99;

// The transfer child and its end (SIGCHLD), the servers' time-out marks (cleared by
// signal 28), and the request socket (its waits and every answer).
extern std::atomic<int32_t> tftpStatus;
extern std::atomic<int32_t> tftpPid;
extern std::atomic<int32_t> srvrTimedOut[MAX_TFTP_SERVERS];
extern std::atomic<int32_t> requestSock;

}  // namespace tftpd

#endif
