// Requests waiting to be served, and the order they are served in: the policy alone,
// with no socket in it (request_intake.h fills it from the request socket).
//
// The daemon drains its socket into this queue whenever it waits, so a flood from one
// user never keeps another's datagram out of it. It serves one request at a time:
// root's first, then the other users round-robin by uid, each user's requests in the
// order they were sent. So one user's flood holds another's request up by at most the
// fetch in progress. The queue is bounded (kMaxQueued in all, kMaxPerUser per user); a
// request beyond it is answered at once with a failure.
#ifndef FETCH_DAEMON_REQUEST_QUEUE_H
#define FETCH_DAEMON_REQUEST_QUEUE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "callers.h"
#include "tftp_wire/tftp_client_msg.h"
#include "sender_addr.h"

namespace tftpd {

struct QueuedRequest {
  TftpClientMsg msg;
  ssize_t len = 0;
  SenderAddr from;
  socklen_t fromLen = 0;
  Caller caller;
  uint64_t seq = 0;
};

class RequestQueue {
 public:
  static constexpr int kMaxQueued = 64;
  static constexpr int kMaxPerUser = 16;

  // False when the queue or the sender's share of it is full.
  bool push(const QueuedRequest &r);
  // The next request to serve, into *out; false when none waits.
  bool pop(QueuedRequest *out);
  int size() const { return count_; }
  // Calls f on every waiting request.
  template <typename F>
  void forEach(F f) const {
    for (int i = 0; i < kMaxQueued; ++i)
      if (used_[i]) f(slots_[i]);
  }
  int countOf(int64_t uid) const;

 private:
  QueuedRequest slots_[kMaxQueued];
  bool used_[kMaxQueued] = {};
  int count_ = 0;
  uint64_t nextSeq_ = 1;
  int64_t lastUid_ = 0;  // the user served last (round-robin goes on after it)
};

}  // namespace tftpd

#endif
