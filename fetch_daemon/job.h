// The request in flight: one owner for everything a request carries from the moment it
// is taken off the queue until it is answered. The request loop hands it down to every
// step (the destination, the worker, the verification, the answers); nothing of it lives
// in a global.
#ifndef FETCH_DAEMON_JOB_H
#define FETCH_DAEMON_JOB_H

#include <sys/types.h>

#include <cstddef>

#include "callers.h"
#include "destination.h"
#include "tftp_wire/tftp_client_msg.h"
#include "sender_addr.h"

namespace tftpd {

struct Job {
  TftpClientMsg msg{};  // the request; answered in place, with its status set
  size_t len = 0;       // the length it arrived in: its answers are as long
  SenderAddr from{};
  socklen_t fromLen = 0;
  Caller caller;
  Destination dest;
  // The secure type of the variant being fetched: the request's, and 0 once the request
  // is settled on a plain file (no secure server, an illegal type, a refusal).
  int secureType = 0;
};

}  // namespace tftpd

#endif
