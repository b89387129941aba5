// secd's request handling on real files: a file body and a request from the fuzz
// input, optionally signed by the trusted signer (and encrypted first) or, for a CTL,
// by the root key, then damaged at a chosen byte. So the trailer parser, the signature
// check, the decryption, the commit path and CTL parsing all run.
//
// Input: [flags][at][body...]
//   flags bits 0-1: 0 verify the body as a file, 1 install the body as a CTL, 2 and 3
//                   the body is a raw request (its file names a real file)
//   bit 2 sign the body, bit 3 encrypt it first, bit 4 flip byte `at` afterwards,
//   bit 5 the request expects encryption, bit 6 sign for another name, bit 7 versions:
//   version 2 is already recorded for the file's destination and the file is signed as version
//   at & 3 (0: the form from before versions); at & 128 names the file through the
//   harness's own folder handle, /proc/PID/fd/N/file, sent as from this process
// Invariants: every answer is a reply to its request, within the reply buffer; a
// verification that holds leaves exactly the payload (decrypted) in the file; any other
// leaves the file byte for byte as it was; an older version never verifies.
#include <openssl/pem.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "secd_format.h"
#include "secd_reqApi/sec_req_msg.h"
#include "sandbox_guard.h"
#include "secd_service.h"

namespace {

secd::Service *service;
secd::Pkey rootKey, signerKey;
secd::DeviceKey deviceKey{};
char dir[] = "/tmp/secd-fuzz.XXXXXX";
std::string file, inbox, procFile, record, key;  // key: the file's destination
int dirFd = -1;
secd::VersionStore *versions;

// Leaves nothing behind in the handset's /tmp (it runs in a sandbox, here and in make test).
void cleanUp() {
  const std::string d = dir;
  for (const char *f : {"/root.pub", "/device.key", "/state/ctl.tlv", "/inbox", "/file"})
    unlink((d + f).c_str());
  if (!record.empty()) unlink(record.c_str());
  rmdir((d + "/state/versions").c_str());
  rmdir((d + "/state").c_str());
  rmdir(dir);
}

std::vector<uint8_t> readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string &path, const std::vector<uint8_t> &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

// One request through the service, checked; the reply's verification or update result.
int32_t exchange(const uint8_t *req, size_t len, pid_t sender = 0) {
  alignas(8) uint8_t rep[SEC_MSG_MAX];
  const auto n = service->handle(req, len, rep, sizeof rep, sender);
  if (!n) return -1;
  if (*n < SEC_REP_HDR_SIZE || *n > sizeof rep) abort();
  const auto *h = reinterpret_cast<const SecRepHdr *>(rep);
  const auto *q = reinterpret_cast<const SecReqHdr *>(req);
  if (h->req_type != q->req_type || h->req_id != q->req_id) abort();
  if (h->req_type == SEC_REQ_VERIFY_FILE && *n >= sizeof(SecVerifyFileRep))
    return reinterpret_cast<const SecVerifyFileRep *>(rep)->vfy_result;
  if (h->req_type == SEC_REQ_CTL_UPDATE && *n >= sizeof(SecCtlUpdateRep))
    return reinterpret_cast<const SecCtlUpdateRep *>(rep)->update_result;
  return -1;
}

void header(uint8_t *req, int type) {
  auto *h = reinterpret_cast<SecReqHdr *>(req);
  h->req_type = static_cast<uint8_t>(type);
  h->req_id = 77;
  h->clnt_pid = 1;
}

int32_t updateCtl(const std::vector<uint8_t> &signedCtl) {
  writeAll(inbox, signedCtl);
  alignas(8) uint8_t req[SEC_MSG_MAX] = {};
  header(req, SEC_REQ_CTL_UPDATE);
  return exchange(req, SEC_REQ_HDR_SIZE);
}

// The CTL every input starts from: 127.0.0.2, and the signer.
void installBaseline() {
  alignas(8) uint8_t req[SEC_MSG_MAX] = {};
  header(req, SEC_REQ_CTL_DELETE);
  exchange(req, SEC_REQ_HDR_SIZE);
  secd::Ctl ctl;
  ctl.version = 1;
  ctl.servers = {"127.0.0.2"};
  secd::RawKey pub;
  secd::rawPublicKey(signerKey.get(), &pub);
  ctl.signers = {pub};
  const std::string text = secd::formatCtl(ctl);
  std::vector<uint8_t> body(text.begin(), text.end());
  if (!secd::appendSignature(rootKey.get(), "CTL", 0, &body)) abort();
  if (updateCtl(body) != CTL_UPD_OK_INITIAL) abort();
}

// Fixed keys: runs must be repeatable, and these verify nothing outside this harness.
secd::Pkey fixedKey(uint8_t seed) {
  uint8_t raw[32];
  for (size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>(seed + i * 7);
  return secd::Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  requireSandbox("service_fuzz");
  if (mkdtemp(dir) == nullptr) abort();
  atexit(cleanUp);
  const std::string d = dir;
  file = d + "/file";
  inbox = d + "/inbox";
  rootKey = fixedKey(1);
  signerKey = fixedKey(2);
  for (size_t i = 0; i < deviceKey.size(); ++i) deviceKey[i] = static_cast<uint8_t>(3 + i);
  FILE *f = fopen((d + "/root.pub").c_str(), "w");
  PEM_write_PUBKEY(f, rootKey.get());
  fclose(f);
  const std::string hex = secd::toHex(deviceKey.data(), deviceKey.size()) + "\n";
  writeAll(d + "/device.key", std::vector<uint8_t>(hex.begin(), hex.end()));
  chmod((d + "/device.key").c_str(), 0600);
  secd::Config cfg;
  cfg.rootKey = d + "/root.pub";
  cfg.deviceKey = d + "/device.key";
  cfg.stateDir = d + "/state";
  cfg.ctlInbox = inbox;
  cfg.maxFileSize = 1 << 20;
  service = new secd::Service(cfg);
  versions = new secd::VersionStore(cfg.stateDir);
  dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  key = std::to_string(geteuid()) + " " + d + "/file";
  record = versions->pathOf(key);
  procFile = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(dirFd) + "/file";
  std::string why;
  if (!service->start(&why)) abort();
  installBaseline();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0], at = data[1];
  std::vector<uint8_t> body(data + 2, data + size);
  const int kind = flags & 3;
  if (kind >= 2) {
    // A raw request whose file is a real one: whatever the body's tail holds.
    alignas(8) uint8_t req[SEC_MSG_MAX] = {};
    const size_t len = std::min(body.size(), sizeof req);
    if (len > 0) memcpy(req, body.data(), len);
    writeAll(file, body);
    if (len >= sizeof(SecVerifyFileReq))
      snprintf(reinterpret_cast<char *>(req) + 16, 128, "%s", file.c_str());
    exchange(req, len);
    installBaseline();  // a raw CTL update or deletion must not carry over
    return 0;
  }
  const std::vector<uint8_t> payload = body;
  if (flags & 8) {
    std::vector<uint8_t> enc;
    if (!secd::encryptPayload(deviceKey, body, &enc)) abort();
    body = enc;
  }
  const bool versioned = kind == 0 && (flags & 128) != 0;
  const uint32_t version = versioned ? at & 3 : 1;
  if (flags & 4) {
    const char *name = kind == 1 ? "CTL" : (flags & 64) ? "other.sgn" : "fw.sgn";
    if (!secd::appendSignature(kind == 1 ? rootKey.get() : signerKey.get(), name,
                               (flags & 8) ? secd::kFlagEncrypted : 0, &body, version))
      abort();
  }
  if ((flags & 16) && !body.empty()) body[at % body.size()] ^= static_cast<uint8_t>(1 + (at >> 4));
  if (kind == 1) {
    updateCtl(body);
    installBaseline();
    return 0;
  }
  writeAll(file, body);
  // Each input starts from no record, or from version 2 recorded.
  unlink(record.c_str());
  if (versioned && versions->record(key, 2) != 0) abort();
  alignas(8) uint8_t req[SEC_MSG_MAX] = {};
  header(req, SEC_REQ_VERIFY_FILE);
  auto *q = reinterpret_cast<SecVerifyFileReq *>(req);
  const bool byHandle = (at & 128) != 0;
  snprintf(q->file_path, sizeof q->file_path, "%s", byHandle ? procFile.c_str() : file.c_str());
  snprintf(q->expected_name, sizeof q->expected_name, "fw.sgn");
  q->expect_encr = (flags & 32) ? 1 : 0;
  const int32_t r = exchange(req, sizeof *q, byHandle ? getpid() : 0);
  const std::vector<uint8_t> after = readAll(file);
  if (versioned && version < 2 && (r == VFY_SUCCESS || r == VFY_DECR_SUCCESS)) abort();
  if (r == VFY_SUCCESS || r == VFY_DECR_SUCCESS) {
    // What was checked is what is kept: the payload alone, decrypted when it was.
    if ((flags & 20) == 4 && after != payload) abort();
  } else if (after != body) {
    abort();  // a refusal never touches the file
  }
  return 0;
}
