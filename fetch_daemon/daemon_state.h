// What the fetch daemon's signal reactions (signals.h) share with its main flow, and
// nothing else: the request in flight is a Job (job.h), passed down, and the server
// list and trust values belong to their modules (server_list.h, trust.h). These are
// lock-free atomics, so neither the compiler nor a reaction sees half a value or a
// stale cached one. Relaxed: the reactions run in the daemon's one thread, between its
// own steps (a signal handler only notes the signal), so no barrier orders anything;
// on the handset each seq_cst access would cost two.
#ifndef FETCH_DAEMON_DAEMON_STATE_H
#define FETCH_DAEMON_DAEMON_STATE_H

#include <atomic>
#include <cstdint>

#include "tftp_wire/tftp_client_msg.h"

namespace tftpd {

static_assert(std::atomic<int32_t>::is_always_lock_free);

// An atomic whose every access is relaxed.
template <typename T>
class Shared {
 public:
  constexpr Shared(T v = T{}) : v_(v) {}
  T load() const { return v_.load(std::memory_order_relaxed); }
  void store(T v) { v_.store(v, std::memory_order_relaxed); }
  T exchange(T v) { return v_.exchange(v, std::memory_order_relaxed); }
  Shared &operator=(T v) {
    store(v);
    return *this;
  }

 private:
  std::atomic<T> v_;
};

inline constexpr uint32_t kTimedOutMark = 11;
// In tftpStatus while a transfer child runs; never sent (the wire's statuses end at 24,
// and 100 is the exit notice).
inline constexpr int32_t kChildRunning = 99;

// The transfer child and its end (SIGCHLD), the servers' time-out marks (cleared by
// signal 28), and the request socket (its waits and every answer).
extern Shared<int32_t> tftpStatus;
extern Shared<int32_t> tftpPid;
extern Shared<int32_t> srvrTimedOut[MAX_TFTP_SERVERS];
extern Shared<int32_t> requestSock;

}  // namespace tftpd

#endif
