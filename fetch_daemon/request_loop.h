// The daemon's main line: start-up in its fixed order, then one datagram at a time.
#ifndef FETCH_DAEMON_REQUEST_LOOP_H
#define FETCH_DAEMON_REQUEST_LOOP_H

namespace tftpd {

[[noreturn]] void runDaemon();

class WorkerEnv;

// The datagram in the request buffer (receivedLen bytes from lastSender), handled by its
// kind; a fetch runs its worker in env.
void handleDatagram(WorkerEnv &env);
void handleFetch(WorkerEnv &env);
void handleServerQuery();
// Answers the request in the buffer with a failure, for a caller this handset does not
// serve.
void refuseCaller(const char *why);

}  // namespace tftpd

#endif
