// Server-name look-ups the daemon's signal-aware waits cover. The C library's resolver
// blocks for its own time-outs (20 s and more against a silent DNS server), so a child
// process does the look-up and reports through a pipe that the daemon polls: SIGTERM and
// the other reactions take effect at once, and the child is ended with the daemon.
#ifndef FETCH_DAEMON_RESOLVER_H
#define FETCH_DAEMON_RESOLVER_H

#include <cstdint>

namespace tftpd {

struct NameAnswer {
  int32_t herr = 0;        // h_errno of a failed look-up, 0 on success
  int32_t ipv4 = 0;        // 1 when the answer is IPv4 addresses
  int32_t count = 0;       // addresses in addrs
  uint32_t addrs[8] = {};  // in network byte order, as the resolver listed them
};

// Looks name up; false when no answer came (then *answer says TRY_AGAIN).
bool lookUpName(const char *name, NameAnswer *answer);

// Ends a look-up child still running (from the SIGTERM reaction).
void endLookUp();

}  // namespace tftpd

#endif
