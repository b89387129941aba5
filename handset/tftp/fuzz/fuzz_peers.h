// What the transfer program's harnesses share: the server's three addresses (where
// requests go, its transfer ID, a stranger on another port) and a network that
// accepts every send that fits a datagram, and a clock the harness moves.
#ifndef HANDSET_TFTP_FUZZ_FUZZ_PEERS_H
#define HANDSET_TFTP_FUZZ_FUZZ_PEERS_H

#include <arpa/inet.h>

#include "tftp_receiver.h"

namespace fuzzpeers {

inline sockaddr_in endpoint(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7f000002);
  a.sin_port = htons(port);
  return a;
}
inline const sockaddr_in kServer = endpoint(69), kTid = endpoint(40000),
                         kStranger = endpoint(40001);

struct NullNet : tftp::Transport {
  bool send(const sockaddr_in &, const void *, size_t len) override {
    return len <= tftp::kMaxDatagram;
  }
};

// A clock that moves only when the harness moves it.
struct StepClock : tftp::Clock {
  int64_t now = 0;
  int64_t nowMs() override { return now; }
};

}  // namespace fuzzpeers

#endif
