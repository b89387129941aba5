// The transfer loop's real socket: the UDP socket set up for a fetch, sends that a full
// queue only delays, receives that read ICMP port unreachables with who sent them, and
// waits that let the stop signals in only inside ppoll. Shared by the transfer program's
// network part and the benchmark's ideal client, so both read the network the same way.
#ifndef HANDSET_TFTP_UDP_IO_H
#define HANDSET_TFTP_UDP_IO_H

#include <signal.h>

#include <cstdint>

#include "secd_common/sec_clock.h"
#include "tftp_receiver.h"
#include "transfer_loop.h"

namespace tftp {

// A UDP socket for a fetch with opts: room for a whole window of the largest blocks and
// ICMP errors queued with their sender. -1 when the socket cannot be made.
int openFetchSocket(const Options &opts);

class UdpTransport : public Transport {
 public:
  explicit UdpTransport(int fd) : fd_(fd) {}
  bool send(const sockaddr_in &to, const void *data, size_t len) override;

 private:
  int fd_;
};

// Waits with waitMask as the signal mask (nullptr: the caller's) and reports kStop once
// *stop is set (nullptr: never). Makes no call but ppoll, recvfrom and recvmsg, and
// allocates nothing: it runs under the network part's seccomp filter.
class UdpLoopIo : public LoopIo {
 public:
  UdpLoopIo(int fd, const sigset_t *waitMask, const volatile sig_atomic_t *stop)
      : fd_(fd), waitMask_(waitMask), stop_(stop) {}
  int64_t nowMs() override { return secClock_monoMs(); }
  Wait wait(int64_t ms) override;
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *refused) override;

 private:
  bool icmpError(sockaddr_in *from, sockaddr_in *refused);

  int fd_;
  const sigset_t *waitMask_;
  const volatile sig_atomic_t *stop_;
};

}  // namespace tftp

#endif
