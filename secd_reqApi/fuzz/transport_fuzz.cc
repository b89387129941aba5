// Arbitrary datagrams as secd's answer to one request; runs inside a handset sandbox,
// where it binds /tmp/secSrvrSock itself.
// Byte 0: bit 0 patch each datagram's type and id to match the request, bit 1 trace on,
// bits 2-3 number of datagrams less one; the rest is cut into that many datagrams.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "secd_reqApi/sec_req_clnt.h"
#include "sandbox_guard.h"

namespace {

int srvr = -1;

void noSleep(void *, unsigned) {}
int noWait(void *, int, unsigned) {
  return 0;
}  // every datagram is queued before the receive

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  requireSandbox("transport_fuzz");
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  log_setProgName("fuzz");
  srvr = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, SEC_SRVR_SOCK_PATH);
  unlink(SEC_SRVR_SOCK_PATH);
  if (srvr < 0 || bind(srvr, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    perror("transport_fuzz: bind");
    exit(2);
  }
  static const SecReqWait waits{noSleep, noWait, nullptr};
  secReq_setWait(&waits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0];
  const size_t count = 1 + ((flags >> 2) & 3);
  log_setDebug((flags >> 1) & 1);
  log_setVerbose((flags >> 1) & 1);

  SecReq *r = allocSecReq();
  if (r == nullptr) abort();
  r->req_len = SEC_REQ_HDR_SIZE;
  if (sendSecReq(r, SEC_REQ_CTL_DELETE, 1) != 0) abort();
  unsigned char req[SEC_MSG_MAX];
  sockaddr_un peer{};
  socklen_t peerLen = sizeof peer;
  if (recvfrom(srvr, req, sizeof req, 0, reinterpret_cast<sockaddr *>(&peer), &peerLen) !=
      SEC_REQ_HDR_SIZE)
    abort();
  const auto *q = reinterpret_cast<const SecReqHdr *>(req);

  const size_t piece = (size - 1) / count;
  for (size_t i = 0; i < count; ++i) {
    unsigned char dgram[SEC_MSG_MAX + 64] = {};
    size_t len = i + 1 == count ? size - 1 - piece * i : piece;
    if (len > sizeof dgram) len = sizeof dgram;
    memcpy(dgram, data + 1 + piece * i, len);
    if ((flags & 1) && len >= 8) {
      dgram[0] = q->req_type;
      memcpy(dgram + 4, &q->req_id, 4);
    }
    sendto(srvr, dgram, len, 0, reinterpret_cast<sockaddr *>(&peer), peerLen);
  }
  recvSecRep(r);
  const SecRepHdr *h = reinterpret_cast<const SecRepHdr *>(r->rep);
  if (h->status == 1 && r->rep_len != SEC_REP_HDR_SIZE)
    abort();  // a failure always reads as a bare header
  freeSecReq(r);
  // Nothing of this input may reach the next one.
  unsigned char drain[SEC_MSG_MAX];
  while (recv(secReq_clientSocket(), drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  return 0;
}
