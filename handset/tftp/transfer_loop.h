// The transfer program's wait loop: feeds a Receiver the datagrams that arrive and a
// time-out after each silence, through a small seam for the socket, the clock and the
// stop signals, so the deadline rules can be tested and fuzzed without a network.
#ifndef HANDSET_TFTP_TRANSFER_LOOP_H
#define HANDSET_TFTP_TRANSFER_LOOP_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "tftp_receiver.h"

namespace tftp {

// The loop's clock is the receiver's too.
class LoopIo : public Clock {
 public:
  enum Wait { kReadable, kTimeUp, kStop, kWaitFailed };
  // Waits at most ms for a datagram; kStop when a stop signal came meanwhile.
  virtual Wait wait(int64_t ms) = 0;
  // One queued datagram without waiting: its length; kNone when none is left; kFailed
  // when the socket failed; kRefused for an ICMP port unreachable, with from its sender
  // and refused the destination of the datagram it refuses. Errors that say nothing
  // about our transfer are skipped inside.
  static constexpr ssize_t kNone = -1, kFailed = -2, kRefused = -3;
  virtual ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *refused) = 0;
  // After each step of progress: the bytes so far and the announced size (0: none). For
  // a person watching; cheap when nobody is.
  virtual void progress(uint64_t, uint64_t) {}
};

enum class LoopEnd { kFinished, kStopped, kSocketFailed };

// Runs rx (already started, on io's clock) until it is done or failed, a stop signal
// came, or the socket failed. The receiver's deadline moves only with progress or its
// own resends: however many datagrams keep arriving, it holds.
LoopEnd runTransfer(Receiver &rx, LoopIo &io);

}  // namespace tftp

#endif
