// Arbitrary datagrams to secd's request handling: nothing a client sends may crash it,
// and every answer is a reply to that request, no longer than the reply buffer.
#include <openssl/pem.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "secd_reqApi/sec_req_msg.h"
#include "secd_service.h"

namespace {
secd::Service *service;
char dir[] = "/tmp/secd-fuzz.XXXXXX";

// Leaves nothing behind in /tmp: the harness also runs, outside any sandbox, in make test.
void cleanUp() {
  const std::string d = dir;
  for (const char *f : {"/root.pub", "/state/ctl.tlv", "/inbox"}) unlink((d + f).c_str());
  rmdir((d + "/state").c_str());
  rmdir(dir);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (mkdtemp(dir) == nullptr) abort();
  atexit(cleanUp);
  const std::string d = dir;
  secd::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  FILE *f = fopen((d + "/root.pub").c_str(), "w");
  PEM_write_PUBKEY(f, key.get());
  fclose(f);
  secd::Config cfg;
  cfg.rootKey = d + "/root.pub";
  cfg.deviceKey = d + "/none";
  cfg.stateDir = d + "/state";
  cfg.ctlInbox = d + "/inbox";
  service = new secd::Service(cfg);
  std::string why;
  if (!service->start(&why)) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t req[SEC_MSG_MAX] = {}, rep[SEC_MSG_MAX];
  const size_t len = size < sizeof req ? size : sizeof req;
  memcpy(req, data, len);
  // Keep requests away from files: a verification names a file in a folder of nothing.
  if (len >= 144) memcpy(req + 16, "/nonexistent/x", 15);
  const auto n = service->handle(req, len, rep, sizeof rep);
  if (n) {
    if (*n < SEC_REP_HDR_SIZE || *n > sizeof rep) abort();
    const auto *h = reinterpret_cast<const SecRepHdr *>(rep);
    const auto *q = reinterpret_cast<const SecReqHdr *>(req);
    if (h->req_type != q->req_type || h->req_id != q->req_id) abort();
  }
  return 0;
}
