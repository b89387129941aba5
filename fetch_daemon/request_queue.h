// Requests waiting to be served, and the order they are served in: the policy alone,
// with no socket in it (request_intake.h fills it from the request socket).
//
// The daemon drains its socket into this queue whenever it waits, so a flood from one
// user never keeps another's datagram out of it. It serves one request at a time:
// root's first, then the other users round-robin by uid, each user's requests in the
// order they were sent. So one user's flood holds another's request up by at most the
// fetch in progress. Other users' requests are bounded (kMaxQueued in all, kMaxPerUser
// per user); a fetch request beyond that is answered at once with a failure, a server
// query at once from the list as last built. Root's have their own share, and beyond it
// wait in the socket.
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
  // Other users' requests: kMaxQueued in all, kMaxPerUser each.
  static constexpr int kMaxQueued = 64;
  static constexpr int kMaxPerUser = 16;
  // Root's have a share of their own, never taken by others. When it is full the daemon
  // takes no more datagrams: they wait in the socket's queue, which bounds root's
  // requests as it always has, and root is never refused.
  static constexpr int kRootShare = 128;
  static constexpr int kSlots = kMaxQueued + kRootShare;

  // False when the queue or the sender's share of it is full.
  bool push(const QueuedRequest &r);
  // Root's share is full: take no datagram now.
  bool rootFull() const { return rootCount_ >= kRootShare; }
  // The next request to serve, into *out; false when none waits.
  bool pop(QueuedRequest *out);
  int size() const { return count_; }
  // Calls f on every waiting request.
  template <typename F>
  void forEach(F f) const {
    for (int i = 0; i < kSlots; ++i)
      if (used_[i]) f(slots_[i]);
  }
  int countOf(int64_t uid) const;

 private:
  QueuedRequest slots_[kSlots];
  bool used_[kSlots] = {};
  int count_ = 0;      // all
  int rootCount_ = 0;  // root's
  uint64_t nextSeq_ = 1;
  int64_t lastUid_ = 0;  // the user served last (round-robin goes on after it)
};

}  // namespace tftpd

#endif
