// The daemon's main line: start-up in its fixed order, then one datagram at a time.
#ifndef FETCH_DAEMON_REQUEST_LOOP_H
#define FETCH_DAEMON_REQUEST_LOOP_H

namespace tftpd {

[[noreturn]] void runDaemon();

// One fetch request / one server query in the request buffer (exposed for tests).
void handleFetch();
void handleServerQuery();

}  // namespace tftpd

#endif
