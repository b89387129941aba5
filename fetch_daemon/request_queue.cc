#include "request_queue.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>

#include "daemon_state.h"
#include "reply.h"

namespace tftpd {

bool RequestQueue::push(const QueuedRequest &r) {
  if (count_ >= kMaxQueued || countOf(r.caller.uid) >= kMaxPerUser) return false;
  for (int i = 0; i < kMaxQueued; ++i) {
    if (used_[i]) continue;
    slots_[i] = r;
    slots_[i].seq = nextSeq_++;
    used_[i] = true;
    ++count_;
    return true;
  }
  return false;
}

int RequestQueue::countOf(int64_t uid) const {
  int n = 0;
  for (int i = 0; i < kMaxQueued; ++i)
    if (used_[i] && slots_[i].caller.uid == uid) ++n;
  return n;
}

bool RequestQueue::pop(QueuedRequest *out) {
  if (count_ == 0) return false;
  // Root first; else the next uid after the one served last, wrapping round.
  int best = -1;
  auto rank = [&](int64_t uid) -> uint64_t {
    if (uid == 0) return 0;
    const uint64_t u = static_cast<uint64_t>(uid);
    return u > static_cast<uint64_t>(lastUid_) ? u : u + (1ull << 40);
  };
  for (int i = 0; i < kMaxQueued; ++i) {
    if (!used_[i]) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const uint64_t a = rank(slots_[i].caller.uid), b = rank(slots_[best].caller.uid);
    if (a < b || (a == b && slots_[i].seq < slots_[best].seq)) best = i;
  }
  *out = slots_[best];
  used_[best] = false;
  --count_;
  lastUid_ = out->caller.uid;
  return true;
}

RequestQueue &requestQueue() {
  static RequestQueue q;
  return q;
}

void drainRequests() {
  const int sock = requestSock.load();
  if (sock < 0) return;
  static QueuedRequest r;  // 700 bytes: not on the stack of every wait
  // Bounded, so a sender that never stops cannot keep the daemon here.
  for (int taken = 0; taken < 2 * RequestQueue::kMaxQueued; ++taken) {
    memset(&r.msg, 0, sizeof r.msg);
    r.fromLen = sizeof r.from.un;
    const ssize_t n = receiveFrom(sock, &r.msg, sizeof r.msg,
                                  reinterpret_cast<sockaddr *>(&r.from.un), &r.fromLen, &r.caller);
    if (n < 0) return;
    // The daemon's own answer, sent to a name that now leads back here: never a request.
    if (fromOwnSocket(sock, r.from, r.fromLen)) continue;
    r.len = n;
    if (requestQueue().push(r)) continue;
    // Refused at once, and answered: a full queue is a failure the sender can see.
    syslog(LOG_WARNING, "request from uid %lld refused: %d requests queued, %d of them its own \n",
           static_cast<long long>(r.caller.uid), requestQueue().size(),
           requestQueue().countOf(r.caller.uid));
    if (r.msg.wantReply != 0) {
      r.msg.status = TFTP_BAD_REQUEST;
      replyAs(r.caller, r.from, r.fromLen, &r.msg, static_cast<size_t>(n));
    }
  }
}

void noticeQueued() {
  requestQueue().forEach([](const QueuedRequest &r) {
    if (r.msg.wantReply == 0 || r.msg.msgType != TC_REQUEST) return;
    TftpClientMsg notice;
    memset(&notice, 0, sizeof notice);
    notice.status = TFTP_EXITING;
    replyAs(r.caller, r.from, r.fromLen, &notice, sizeof notice);
  });
}

}  // namespace tftpd
