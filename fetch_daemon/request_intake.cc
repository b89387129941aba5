#include "request_intake.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>

#include "daemon_state.h"
#include "log_limit.h"
#include "reply.h"

namespace tftpd {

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
    limitedLog(r.caller.uid, LOG_WARNING,
               "request from uid %lld refused: %d requests queued, %d of them its own \n",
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
