#include "request_intake.h"

#include <sys/socket.h>
#include <syslog.h>

#include <cstring>

#include "daemon_state.h"
#include "log_limit.h"
#include "reply.h"
#include "server_list.h"

namespace tftpd {

RequestQueue &requestQueue() {
  static RequestQueue q;
  return q;
}

namespace {

// A server query that found no room: answered now from the list as last built, which a
// query may always have (status 0), unless this handset does not serve its sender.
void answerQueryNow(QueuedRequest *r) {
  if (r->msg.wantReply == 0) return;
  Caller &c = r->caller;
  Failure why;
  TftpClientMsg &m = r->msg;
  if (!servedHere(c, &why)) {
    syslog(LOG_WARNING, "request from uid %lld refused: %s \n", static_cast<long long>(c.uid),
           why.text);
    m.status = why.status;
  } else {
    answerServer(&m);
    m.status = TFTP_OK;
  }
  replyAs(c, r->from, r->fromLen, &m, static_cast<size_t>(r->len));
}

}  // namespace

bool takingRequests() {
  return !requestQueue().rootFull();
}

void drainRequests() {
  const int sock = requestSock.load();
  if (sock < 0) return;
  static QueuedRequest r;  // 700 bytes: not on the stack of every wait
  // Bounded, so a sender that never stops cannot keep the daemon here.
  for (int taken = 0; taken < 2 * RequestQueue::kSlots && takingRequests(); ++taken) {
    memset(&r.msg, 0, sizeof r.msg);
    r.fromLen = sizeof r.from.un;
    const ssize_t n = receiveFrom(sock, &r.msg, sizeof r.msg,
                                  reinterpret_cast<sockaddr *>(&r.from.un), &r.fromLen, &r.caller);
    if (n < 0) return;
    // The daemon's own answer, sent to a name that now leads back here: never a request.
    if (fromOwnSocket(sock, r.from, r.fromLen)) continue;
    r.len = n;
    if (requestQueue().push(r)) continue;
    if (r.msg.msgType == TC_SERVER) {
      answerQueryNow(&r);
      continue;
    }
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
    if (r.msg.wantReply != 0 && r.msg.msgType == TC_REQUEST)
      sendExitNotice(r.caller, r.from, r.fromLen);
  });
}

}  // namespace tftpd
