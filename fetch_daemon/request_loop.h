// The daemon's main line: start-up in its fixed order, then one request at a time.
#ifndef FETCH_DAEMON_REQUEST_LOOP_H
#define FETCH_DAEMON_REQUEST_LOOP_H

#include "job.h"

namespace tftpd {

[[noreturn]] void runDaemon();

class WorkerEnv;

// The job's datagram, handled by its kind; a fetch runs its worker in env.
void handleDatagram(Job &job, WorkerEnv &env);
void handleFetch(Job &job, WorkerEnv &env);
void handleServerQuery(Job &job);
// Answers the job's request with why.status, for a caller this handset does not serve.
void refuseCaller(Job &job, const Failure &why);

}  // namespace tftpd

#endif
