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

class LoopIo {
 public:
  enum Wait { kReadable, kTimeUp, kStop, kWaitFailed };
  virtual ~LoopIo() = default;
  virtual int64_t nowMs() = 0;
  // Waits at most ms for a datagram; kStop when a stop signal came meanwhile.
  virtual Wait wait(int64_t ms) = 0;
  // One queued datagram without waiting: its length; -1 when none is left; -2 when the
  // socket failed. Errors that say nothing about our transfer are skipped inside.
  virtual ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from) = 0;
  // After each step of progress: the bytes so far and the announced size (0: none). For
  // a person watching; cheap when nobody is.
  virtual void progress(uint64_t, uint64_t) {}
};

enum class LoopEnd { kFinished, kStopped, kSocketFailed };

// Runs rx (already started) until it is done or failed, a stop signal came, or the
// socket failed. Only the receiver's epoch (progress or its own resend) restarts the
// silence of timeoutMs: however many datagrams keep arriving, the deadline holds.
LoopEnd runTransfer(Receiver &rx, LoopIo &io, unsigned timeoutMs);

}  // namespace tftp

#endif
