// Arbitrary datagrams to the receiving side, as if from the server, with time-outs
// between them. Input: records of [flags][len hi][len lo][bytes...]; flags bit 0 a
// time-out before the datagram, bit 1 from a stranger's port, bit 2 the sink fails,
// bits 3 to 7 milliseconds x 3 that pass before it.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "fuzz_peers.h"
#include "tftp_receiver.h"

namespace {

struct CountingSink : tftp::Sink {
  int failWith = 0;
  bool opened = false;
  uint64_t written = 0;
  int open() override {
    if (opened) __builtin_trap();  // opened once only
    opened = true;
    return 0;
  }
  int write(const void *, size_t len) override {
    if (!opened) __builtin_trap();  // never written before it exists
    written += len;
    return failWith;
  }
  uint64_t freeSpace() override { return 1 << 20; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sockaddr_in &server = fuzzpeers::kServer, &tid = fuzzpeers::kTid,
                    &stranger = fuzzpeers::kStranger;
  fuzzpeers::NullNet net;
  CountingSink sink;
  tftp::Options opts;
  opts.blksize = 1024;
  opts.windowsize = 4;
  opts.retries = 3;
  opts.timeoutMs = 500;
  fuzzpeers::StepClock clock;
  tftp::Receiver rx(opts, server, net, sink, clock);
  rx.start("file");
  static uint8_t dgram[tftp::kMaxDatagram + 1];
  size_t i = 0;
  while (i + 3 <= size && rx.state() == tftp::Receiver::State::kRunning) {
    const int flags = data[i];
    size_t len = static_cast<size_t>(data[i + 1] << 8 | data[i + 2]);
    i += 3;
    if (len > size - i) len = size - i;
    if (len > sizeof dgram) len = sizeof dgram;
    memcpy(dgram, data + i, len);
    i += len;
    sink.failWith = (flags & 4) ? ENOSPC : 0;
    clock.now += (flags >> 3) * 3;
    if (flags & 1) {
      clock.now = std::max(clock.now, rx.deadlineMs());
      rx.onTimeout();
    }
    // The measured time-out stays within its bounds whatever the round trips were.
    const int64_t rto = rx.rtt().rtoMs();
    if (rto < tftp::kMinRtoMs || rto > opts.timeoutMs) __builtin_trap();
    if (rx.state() != tftp::Receiver::State::kRunning) break;
    const uint64_t before = rx.bytes();
    const sockaddr_in &from = (flags & 2) ? stranger : tid;
    // The first answer from the server's address names the transfer ID; after that, a
    // datagram from any other port never adds data.
    const bool foreign = rx.peerKnown() && rx.peer().sin_port != from.sin_port;
    rx.onDatagram(dgram, len, from);
    if (foreign && rx.bytes() != before) __builtin_trap();
    if (rx.bytes() > sink.written) __builtin_trap();
  }
  if (rx.state() == tftp::Receiver::State::kDone && rx.exitStatus() != 0) __builtin_trap();
  return 0;
}
