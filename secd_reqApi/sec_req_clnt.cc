// Client endpoint, request slot and transport of the secd protocol. The source line
// numbers in the log statements are part of the log format, so they are written out.
#include "secd_reqApi/sec_req_clnt.h"
#include "secd_reqApi/sec_req_dump.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_net_util.h"
#include "secd_common/sec_sock_path.h"

namespace {

constexpr const char *kTag = "secd_reqApi/sec_req_clnt";
constexpr int kMaxSecNormal = 120;
constexpr int kSockChecks = 8;
constexpr int kSlotLooks = 200;
constexpr int kSendTries = 10;
constexpr int kMaxStale = 256;  // at most dropped before one request
constexpr int kRecvInterrupts = 10;
constexpr int kStrayReplies = 3;

void realSleep(void *, unsigned ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

int realWait(void *, int fd, unsigned ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(ms));
}

SecReqWait waits = {realSleep, realWait, nullptr};

int clntSock = -1;
int clntPid = -1;
char clntName[64] = "unknown";
char clntPath[128];
SecSockName clntBound;
sockaddr_un srvrAddr;
socklen_t srvrAddrLen;
int seqCounter;
SecReq slot;
// The socket file the request in flight went to.
dev_t sentDev;
ino_t sentIno;
constexpr int kEndChecksEvery = 5;  // empty 50 ms waits between looks for a secd that ended

void sleepMs(unsigned ms) {
  waits.sleepMs(waits.ctx, ms);
}

SecRepHdr *repHdr(SecReq *r) {
  return reinterpret_cast<SecRepHdr *>(r->rep);
}

// Records a local failure in the slot's reply header and the last-error record.
int failWith(SecReq *r, int status, int code, unsigned subcode, const char *desc) {
  SecRepHdr *h = repHdr(r);
  h->status = static_cast<uint8_t>(status);
  h->errcode = code;
  h->errsubcode = static_cast<int32_t>(subcode);
  snprintf(h->err_desc, sizeof h->err_desc, "%s", desc);
  secErr_setLast(code, subcode, desc);
  r->rep_len = SEC_REP_HDR_SIZE;
  return 1;
}

// Whatever stands there, a link included: a link or folder at secd's path is tampering,
// not a secd that is not running.
bool srvrSockExists() {
  struct stat st;
  return lstat(SEC_SRVR_SOCK_PATH, &st) == 0;
}

// Anyone may bind a path in /tmp while secd is down: only a socket of root stands for
// secd (root's entry in the sticky folder cannot be swapped by another user).
bool srvrSockTrusted(uid_t *owner, const char **what) {
  struct stat st;
  if (lstat(SEC_SRVR_SOCK_PATH, &st) != 0) return false;
  *owner = st.st_uid;
  *what = S_ISSOCK(st.st_mode)  ? "socket"
          : S_ISDIR(st.st_mode) ? "folder"
          : S_ISLNK(st.st_mode) ? "link"
                                : "file";
  return S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

// Whether the socket our endpoint is connected to still has a process (sock_diag);
// unknown where the kernel has no sock_diag.
enum class Peer { kLives, kGone, kUnknown };
Peer peerOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return Peer::kUnknown;
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Peer::kUnknown;
  struct {
    nlmsghdr h;
    unix_diag_req r;
  } q;
  memset(&q, 0, sizeof q);
  q.h.nlmsg_len = sizeof q;
  q.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.h.nlmsg_flags = NLM_F_REQUEST;
  q.r.sdiag_family = AF_UNIX;
  q.r.udiag_ino = static_cast<uint32_t>(st.st_ino);
  q.r.udiag_show = UDIAG_SHOW_PEER;
  q.r.udiag_cookie[0] = q.r.udiag_cookie[1] = ~0u;
  alignas(nlmsghdr) char buf[1024];
  // The kernel answers within the send: nothing to wait for.
  const ssize_t n = send(nl, &q, sizeof q, 0) == static_cast<ssize_t>(sizeof q)
                        ? recv(nl, buf, sizeof buf, MSG_DONTWAIT)
                        : -1;
  close(nl);
  const auto *h = reinterpret_cast<const nlmsghdr *>(buf);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg))) || !NLMSG_OK(h, n) ||
      h->nlmsg_type != SOCK_DIAG_BY_FAMILY)
    return Peer::kUnknown;
  const auto *m = static_cast<const unix_diag_msg *>(NLMSG_DATA(h));
  if (m->udiag_ino != static_cast<uint32_t>(st.st_ino)) return Peer::kUnknown;
  // A peer that has ended keeps its place, without an inode.
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
  for (auto *a = reinterpret_cast<const nlattr *>(m + 1); len >= static_cast<int>(sizeof *a);) {
    if (a->nla_len < sizeof *a || a->nla_len > static_cast<unsigned>(len)) return Peer::kUnknown;
    if (a->nla_type == UNIX_DIAG_PEER && a->nla_len >= NLA_HDRLEN + sizeof(uint32_t)) {
      uint32_t peer;
      memcpy(&peer, reinterpret_cast<const char *>(a) + NLA_HDRLEN, sizeof peer);
      return peer == 0 ? Peer::kGone : Peer::kLives;
    }
    const int step = static_cast<int>(NLA_ALIGN(a->nla_len));
    len -= step;
    a = reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(a) + step);
  }
  return Peer::kUnknown;
}

// The secd asked is gone: its socket file is no longer the one the request went to (a
// new secd took the path, or none is there), or the socket it went to has no process.
bool secdEnded() {
  struct stat st;
  if (lstat(SEC_SRVR_SOCK_PATH, &st) != 0 || st.st_dev != sentDev || st.st_ino != sentIno)
    return true;
  return peerOf(clntSock) == Peer::kGone;
}

// Connected first, so only secd's socket can send to the endpoint from here on; what is
// queued then is left over from earlier exchanges or came from elsewhere before: an
// exchange must see only replies to itself.
void dropStaleReplies() {
  unsigned char junk[SEC_MSG_MAX];
  int dropped = 0;
  while (dropped < kMaxStale && recv(clntSock, junk, sizeof junk, MSG_DONTWAIT) >= 0) ++dropped;
  if (dropped > 0) {
    log_setContext(LOG_LVL_WARN, kTag, 345, "sendSecReq");
    log_print("dropped %d stale datagram(s) queued before the request", dropped);
  }
}

}  // namespace

extern "C" {

void secReq_setWait(const SecReqWait *wait) {
  waits = wait != nullptr ? *wait : SecReqWait{realSleep, realWait, nullptr};
}

int secReq_clientSocket(void) {
  return clntSock;
}

void secReq_closeClient(void) {
  if (clntSock != -1) {
    log_trace("closing clnt sock fd %d", clntSock);
    close(clntSock);
    clntSock = -1;
  }
  // Only this endpoint's own names: whatever else stands at the path is not ours.
  if (clntBound.bound[0] != '\0') {
    log_trace("removing clnt sock path <%s>", clntPath);
    secSock_unbindFixed(clntPath, &clntBound);
    memset(&clntBound, 0, sizeof clntBound);
  }
}

int secReq_initClient(void) {
  if (clntSock != -1) return 0;
  clntPid = getpid();
  const char *prog = log_getProgName();
  if (prog == nullptr) {
    SEC_LOG(LOG_LVL_EROR, kTag, 856, "NULL prog name");
    secReq_closeClient();
    return 1;
  }
  if (prog[0] != '\0')
    snprintf(clntName, sizeof clntName, "%s", prog);
  else
    snprintf(clntName, sizeof clntName, "pid_%d", clntPid);
  snprintf(clntPath, sizeof clntPath, "%s_%s", SEC_CLNT_SOCK_PREFIX, clntName);
  secReq_closeClient();

  clntSock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (clntSock < 0) {
    SEC_LOG(LOG_LVL_EROR, kTag, 889, "** clnt socket() failed, errno %d", errno);
    clntSock = -1;
    secReq_closeClient();
    return 1;
  }
  // Credentials on before anyone can send; owner-only, so no other user can send at all
  // (secd is root); bound at the path itself, which secd sees, never at anything that
  // stood there.
  const int on = 1;
  if (setsockopt(clntSock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      secSock_bindFixed(clntSock, clntPath, 0600, SEC_SOCK_ENDPOINT, &clntBound) < 0) {
    SEC_LOG(LOG_LVL_EROR, kTag, 913, "** clnt bind() failed, errno %d", errno);
    secReq_closeClient();
    return 1;
  }
  char warning[512];
  // Tampering with the channel to secd is for the handset's log, wherever the tagged
  // lines go.
  if (secSock_squatterText(&clntBound, clntPath, warning, sizeof warning) != 0)
    syslog(LOG_WARNING, "%s", warning);
  log_trace("clnt sock fd %d bound to <%s>", clntSock, clntPath);
  srvrAddrLen = secSock_address(&srvrAddr, SEC_SRVR_SOCK_PATH);
  slot.rep_size = SEC_MSG_MAX;
  slot.max_sec = 0;
  slot.req_id = 0;
  slot.busy = 0;
  slot.req_size = SEC_MSG_MAX;
  return 0;
}

SecReq *allocSecReq(void) {
  for (int looks = 0; slot.busy; ++looks) {
    if (looks == kSlotLooks) return nullptr;
    sleepMs(100);
  }
  slot.busy = 1;
  slot.req_len = 0;
  slot.rep_len = 0;
  memset(slot.req, 0, static_cast<size_t>(slot.req_size));
  memset(slot.rep, 0, static_cast<size_t>(slot.rep_size));
  return &slot;
}

void freeSecReq(SecReq *req) {
  if (req == nullptr) {
    SEC_LOG(LOG_LVL_EROR, kTag, 189, "null req arg");
    return;
  }
  req->busy = 0;
}

int sendSecReq(SecReq *req, int reqType, int maxSec) {
  if (req == nullptr) {
    SEC_LOG(LOG_LVL_EROR, kTag, 240, "null req arg");
    return 1;
  }
  const bool trace = log_getDebug() || log_getVerbose();
  for (int checks = 1; !srvrSockExists(); ++checks) {
    sleepMs(200);
    if (checks == kSockChecks) {
      SEC_LOG(LOG_LVL_EROR, kTag, 277, "** secd not running ?! no srvr sock <%s>",
              SEC_SRVR_SOCK_PATH);
      return failWith(req, 1, SEC_ERR_INTERNAL, SEC_INT_NO_SERVICE, "secd not running");
    }
  }
  uid_t owner = 0;
  const char *what = "";
  if (!srvrSockTrusted(&owner, &what)) {
    SEC_LOG(LOG_LVL_EROR, kTag, 281, "** srvr sock <%s> is not secd's (a %s of uid %d)",
            SEC_SRVR_SOCK_PATH, what, static_cast<int>(owner));
    return failWith(req, 1, SEC_ERR_INTERNAL, SEC_INT_NOT_ALLOWED, "secd sock not trusted");
  }
  // A length past the slot would send whatever memory follows it.
  if (req->req_len <= 0 || req->req_len > static_cast<int>(sizeof req->req)) {
    SEC_LOG(LOG_LVL_EROR, kTag, 293, "invalid req");
    return failWith(req, 1, SEC_ERR_INTERNAL, SEC_INT_BAD_REQ, "invalid req");
  }
  if (secReq_initClient() != 0) {
    SEC_LOG(LOG_LVL_EROR, kTag, 312, "secReq_initClient failed");
    return failWith(req, 1, SEC_ERR_INTERNAL, SEC_INT_ERR_INIT, "initialization err");
  }
  if (maxSec < 0) maxSec = 0;
  if (maxSec > kMaxSecNormal)
    SEC_LOG(LOG_LVL_WARN, kTag, 333, "requested timeout %d (> normal max %d)", maxSec,
            kMaxSecNormal);

  if (seqCounter == 9999) seqCounter = 0;
  ++seqCounter;
  req->req_id = static_cast<int32_t>((clntPid & 0xffff) * 16384 + seqCounter);
  req->req_type = reqType;
  req->max_sec = maxSec;
  SecReqHdr *h = reinterpret_cast<SecReqHdr *>(req->req);
  h->req_type = static_cast<uint8_t>(reqType);
  h->req_id = req->req_id;
  h->clnt_pid = clntPid;
  h->max_sec = maxSec;
  // Printed before connecting, so a request shows even when the send then fails.
  if (trace) secReq_dumpReq(req->req, req->req_len, log_getVerbose());

  if (connect(clntSock, reinterpret_cast<sockaddr *>(&srvrAddr), srvrAddrLen) != 0) {
    const int err = errno;
    SEC_LOG(LOG_LVL_EROR, kTag, 392, "** failed to connect() to secd, errno %d\n", err);
    if (err == ENOENT)
      return failWith(req, 1, SEC_ERR_INTERNAL, SEC_INT_NO_SERVICE, "srvr not running?!");
    return failWith(req, 1, SEC_ERR_SYS, static_cast<unsigned>(err), "connect to secd failed");
  }
  dropStaleReplies();
  struct stat target;
  if (lstat(SEC_SRVR_SOCK_PATH, &target) == 0) {
    sentDev = target.st_dev;
    sentIno = target.st_ino;
  }
  for (int attempt = 1;; ++attempt) {
    errno = 0;
    const ssize_t sent = send(clntSock, req->req, static_cast<size_t>(req->req_len), MSG_NOSIGNAL);
    if (sent >= req->req_len) {
      return 0;
    }
    const int err = errno;
    if (sent == -1 && (err == EINTR || err == EAGAIN) && attempt < kSendTries) {
      SEC_LOG(LOG_LVL_EROR, kTag, 437, "send() to secd got %s, will retry",
              err == EINTR ? "EINTR" : "EAGAIN");
      sleepMs(10);
      continue;
    }
    SEC_LOG(LOG_LVL_EROR, kTag, 442, "** failed to send() to secd, errno %d", err);
    return failWith(req, 1, SEC_ERR_SYS, static_cast<unsigned>(err), "send to secd failed");
  }
}

namespace {

struct Outcome {
  int status, code;
  unsigned subcode;
  char desc[64];
};

Outcome local(int code, unsigned subcode, const char *desc) {
  Outcome o{1, code, subcode, {}};
  snprintf(o.desc, sizeof o.desc, "%s", desc);
  return o;
}

// Lines logged here belong to recvSecRep, whose work this is.
#define RECV_LOG(level, file, line, ...)                   \
  do {                                                     \
    log_setContext((level), (file), (line), "recvSecRep"); \
    log_print(__VA_ARGS__);                                \
  } while (0)

// One receive cycle after another until a matching reply, a failure or the deadline.
Outcome receiveReply(SecReq *req, bool trace) {
  int replies = 0, foreign = 0;
  for (;;) {
    const long deadline = req->max_sec > 0 ? (req->max_sec + 2) * 1000L : 0;
    long elapsed = 0;
    int interrupts = 0, empty = 0;
    ssize_t n;
    int64_t uid;
    for (;;) {
      errno = 0;
      n = secPeer_recv(clntSock, req->rep, static_cast<size_t>(req->rep_size), MSG_NOSIGNAL,
                       nullptr, nullptr, &uid);
      req->rep_len = static_cast<int>(n);
      if (n >= 0) break;
      const int err = errno;
      if (err == EINTR && interrupts < kRecvInterrupts) {
        ++interrupts;
        RECV_LOG(LOG_LVL_WARN, kTag, 621, "recvfrom() got EINTR, will retry");
        sleepMs(20);
        continue;
      }
      if (err == EAGAIN) {
        interrupts = 0;
        // Wait on the socket rather than sleep blindly; only an empty wait counts.
        if (waits.waitReadable(waits.ctx, clntSock, 50) > 0) continue;
        // An answer that can no longer come is not waited for.
        if (++empty % kEndChecksEvery == 0 && secdEnded()) {
          RECV_LOG(LOG_LVL_EROR, kTag, 668, "** secd ended during the exchange <%s>",
                   SEC_SRVR_SOCK_PATH);
          return local(SEC_ERR_INTERNAL, SEC_INT_ERR_EXIT, "secd ended during the exchange");
        }
        if (req->max_sec <= 0) continue;
        elapsed += 50;
        if (elapsed >= deadline)
          return local(SEC_ERR_INTERNAL, SEC_INT_TIMEOUT, "req to secd timeout");
        continue;
      }
      RECV_LOG(LOG_LVL_EROR, kTag, 663, "failed to recvfrom() secd, errno %d", err);
      if (!srvrSockExists()) {
        RECV_LOG(LOG_LVL_EROR, kTag, 673, "** secd not running ?! no srvr sock <%s>",
                 SEC_SRVR_SOCK_PATH);
        return local(SEC_ERR_INTERNAL, SEC_INT_ERR_EXIT, "secd exited?!");
      }
      return local(SEC_ERR_SYS, static_cast<unsigned>(err), "recvfrom secd failed");
    }
    if (trace) secReq_dumpRep(req->rep, static_cast<int>(n), log_getVerbose());
    if (uid != 0) {
      // Only secd's socket can send to the connected endpoint, but a process that holds
      // it and is not root is not secd: its datagram is dropped and the wait goes on.
      RECV_LOG(LOG_LVL_WARN, kTag, 690, "dropped a datagram from uid %lld, not from secd",
               static_cast<long long>(uid));
      if (++foreign > kMaxStale)
        return local(SEC_ERR_INTERNAL, SEC_INT_NOT_ALLOWED, "reply not from secd");
      continue;
    }
    if (n < SEC_REP_HDR_SIZE) {
      RECV_LOG(LOG_LVL_EROR, kTag, 694, "rcvd bad sized reply");
      return local(SEC_ERR_INTERNAL, SEC_INT_BAD_REP, "bad reply size");
    }
    ++replies;
    const SecRepHdr *h = repHdr(req);
    if (h->req_id == req->req_id && h->req_type == static_cast<uint8_t>(req->req_type)) {
      Outcome o{h->status, h->errcode, static_cast<unsigned>(h->errsubcode), {}};
      memcpy(o.desc, h->err_desc, sizeof o.desc);
      o.desc[sizeof o.desc - 1] = '\0';
      return o;
    }
    RECV_LOG(LOG_LVL_WARN, kTag, 725, "rcvd req_id %d (need %d) req_type %d (need %d)", h->req_id,
             req->req_id, h->req_type, req->req_type);
    if (replies > kStrayReplies) {
      RECV_LOG(LOG_LVL_EROR, kTag, 737, "rcvd 3 wrong replies");
      return local(SEC_ERR_INTERNAL, SEC_INT_WRONG_REP, "wrong reply");
    }
    RECV_LOG(LOG_LVL_WARN, kTag, 731, "wrong reply, ignoring and trying again...");
  }
}

}  // namespace

int recvSecRep(SecReq *req) {
  const bool trace = log_getDebug() || log_getVerbose();
  if (req == nullptr) {
    SEC_LOG(LOG_LVL_EROR, kTag, 519, "null req arg");
    secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "null req");
    return 1;
  }
  bool wasBlocking = false;
  Outcome o;
  if (clntSock == -1) {
    SEC_LOG(LOG_LVL_EROR, kTag, 534, "bad clnt sock fd %d\n", clntSock);
    o = local(SEC_ERR_INTERNAL, SEC_INT_ERR_INIT, "bad client sock");
  } else if ((wasBlocking = isBlocking(clntSock)) && setNonBlocking(clntSock) != 0) {
    const int err = errno;
    SEC_LOG(LOG_LVL_EROR, kTag, 565, "failed to set tmp non-blocking on clnt sock fd %d", clntSock);
    o = local(SEC_ERR_SYS, static_cast<unsigned>(err), "failed sock non-blocking");
  } else if (!srvrSockExists()) {
    SEC_LOG(LOG_LVL_EROR, kTag, 578, "** secd not running ?! no srvr sock <%s>",
            SEC_SRVR_SOCK_PATH);
    o = local(SEC_ERR_INTERNAL, SEC_INT_NO_SERVICE, "secd exited?!");
  } else {
    o = receiveReply(req, trace);
  }
  if (wasBlocking && setBlocking(clntSock) != 0)
    SEC_LOG(LOG_LVL_EROR, kTag, 769, "** failed to restore blocking on clnt sock fd %d", clntSock);
  SecRepHdr *h = repHdr(req);
  h->status = static_cast<uint8_t>(o.status);
  h->errcode = o.code;
  h->errsubcode = static_cast<int32_t>(o.subcode);
  memcpy(h->err_desc, o.desc, sizeof h->err_desc);
  if (o.status == 1) req->rep_len = SEC_REP_HDR_SIZE;
  secErr_setLast(o.code, o.subcode, o.desc);
  return o.status;
}

}  // extern "C"
