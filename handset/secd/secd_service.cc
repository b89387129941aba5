#include "secd_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fstream>
#include <sstream>
#include <vector>

#include "secd_common/sec_err.h"
#include "secd_reqApi/sec_req_msg.h"

namespace secd {

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string field(const char *p, size_t n) {
  return std::string(p, strnlen(p, n));
}

void setDesc(SecRepHdr *h, const std::string &desc) {
  memset(h->err_desc, 0, sizeof h->err_desc);
  memcpy(h->err_desc, desc.data(), std::min(desc.size(), sizeof h->err_desc - 1));
}

bool readAt(int fd, uint64_t off, void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r =
        pread(fd, static_cast<uint8_t *>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void *buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = write(fd, static_cast<const uint8_t *>(buf) + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// A temporary file beside a path; removed unless committed.
class Temp {
 public:
  explicit Temp(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    name_ = dir + "/.secd.XXXXXX";
    fd_ = mkostemp(name_.data(), O_CLOEXEC);
  }
  ~Temp() {
    if (fd_ >= 0) close(fd_);
    if (!committed_ && fd_ != -2) unlink(name_.c_str());
  }
  int fd() const { return fd_; }
  // Takes the original's owner and mode, syncs, and renames over path.
  bool commit(const std::string &path, const struct stat &orig) {
    if (fchown(fd_, orig.st_uid, orig.st_gid) != 0 || fchmod(fd_, orig.st_mode & 07777) != 0 ||
        fsync(fd_) != 0)
      return false;
    close(fd_);
    fd_ = -2;
    if (rename(name_.c_str(), path.c_str()) != 0) {
      unlink(name_.c_str());
      return false;
    }
    committed_ = true;
    return true;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

bool Config::load(const std::string &path, std::string *why) {
  std::ifstream in(path);
  if (!in) return *why = path + ": " + strerror(errno), false;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    const size_t eq = line.find('=');
    auto trim = [](std::string s) {
      const size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
      return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    if (trim(line).empty()) continue;
    if (eq == std::string::npos) return *why = path + ":" + std::to_string(n) + ": no '='", false;
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "root_key")
      rootKey = value;
    else if (key == "device_key")
      deviceKey = value;
    else if (key == "state_dir")
      stateDir = value;
    else if (key == "ctl_inbox")
      ctlInbox = value;
    else if (key == "max_file_size") {
      char *end = nullptr;
      maxFileSize = strtoull(value.c_str(), &end, 0);
      if (*end != '\0' || maxFileSize == 0)
        return *why = path + ":" + std::to_string(n) + ": bad max_file_size", false;
    } else {
      return *why = path + ":" + std::to_string(n) + ": unknown key '" + key + "'", false;
    }
  }
  return true;
}

bool readSigned(const std::string &path, const RawKey &key, uint64_t limit, std::string *payload,
                std::string *why) {
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0) return *why = strerror(errno), false;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return *why = "not a file of an acceptable size", false;
  std::vector<uint8_t> all(static_cast<size_t>(st.st_size));
  if (!readAt(f.fd, 0, all.data(), all.size()) || all.size() < kMinTrailer)
    return *why = "not a signed file", false;
  const size_t tlen = static_cast<size_t>(all[all.size() - 4] | all[all.size() - 3] << 8 |
                                          all[all.size() - 2] << 16 |
                                          static_cast<uint32_t>(all[all.size() - 1]) << 24);
  Trailer t;
  if (tlen > all.size() || !parseTrailer(all.data() + all.size() - tlen, tlen, all.size(), &t, why))
    return false;
  if (t.keyId != keyIdOf(key)) return *why = "not signed by the expected key", false;
  SignedDigest d;
  d.update(all.data(), t.payloadLen);
  const auto head = encodeTrailerHead(t);
  d.update(head.data(), head.size());
  if (!verifySig(key, d.finish(), t.sig.data())) return *why = "bad signature", false;
  payload->assign(reinterpret_cast<const char *>(all.data()), t.payloadLen);
  return true;
}

int verifyFile(const Config &cfg, const Ctl &ctl, const std::string &path,
               const std::string &expectedName, bool expectEncr, std::string *why, Keep keep) {
  // Non-blocking, and no symbolic link: a client naming a FIFO or a link cannot make
  // secd hang or work on another file.
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  struct stat st;
  if (f.fd < 0 || fstat(f.fd, &st) != 0)
    return *why = std::string("cannot open: ") + strerror(errno), VFY_FAILED;
  if (!S_ISREG(st.st_mode)) return *why = "not a regular file", VFY_FAILED;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > cfg.maxFileSize) return *why = "file too large", VFY_FAILED;
  if (size < kMinTrailer) return *why = "not a signed file", VFY_FAILED;
  uint8_t lenBytes[4];
  if (!readAt(f.fd, size - 4, lenBytes, 4)) return *why = "read failed", VFY_FAILED;
  const uint64_t tlen =
      lenBytes[0] | lenBytes[1] << 8 | lenBytes[2] << 16 | static_cast<uint64_t>(lenBytes[3]) << 24;
  if (tlen < kMinTrailer || tlen > kMaxTrailer || tlen > size)
    return *why = "not a signed file", VFY_FAILED;
  std::vector<uint8_t> tbuf(static_cast<size_t>(tlen));
  if (!readAt(f.fd, size - tlen, tbuf.data(), tbuf.size())) return *why = "read failed", VFY_FAILED;
  Trailer t;
  if (!parseTrailer(tbuf.data(), tbuf.size(), size, &t, why)) return VFY_FAILED;
  if (t.name != expectedName) return *why = "signed for another name (" + t.name + ")", VFY_FAILED;
  const RawKey *signer = nullptr;
  for (const auto &k : ctl.signers)
    if (keyIdOf(k) == t.keyId) signer = &k;
  if (signer == nullptr) return *why = "signer not in the CTL", PKEY_MISMATCH;
  const bool encrypted = (t.flags & kFlagEncrypted) != 0;
  if (encrypted && t.payloadLen < kNonceSize + kTagSize)
    return *why = "encrypted payload too short", VFY_FAILED;

  // One pass over the payload: hash it, and write what replaces the file (the payload,
  // or its decryption) to a temporary beside it. Nothing replaces the file unless the
  // signature and, for an encrypted file, the tag hold: read once, so what is checked is
  // what is kept.
  DeviceKey dkey{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  uint8_t nonce[kNonceSize], tag[kTagSize];
  std::string keyWhy;
  const bool haveKey = encrypted && loadDeviceKey(cfg.deviceKey, true, &dkey, &keyWhy);
  if (encrypted) {
    if (!readAt(f.fd, 0, nonce, kNonceSize) ||
        !readAt(f.fd, t.payloadLen - kTagSize, tag, kTagSize))
      return *why = "read failed", VFY_FAILED;
    if (haveKey) {
      cipher.reset(EVP_CIPHER_CTX_new());
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr);
      EVP_DecryptInit_ex(cipher.get(), nullptr, nullptr, dkey.data(), nonce);
      OPENSSL_cleanse(dkey.data(), dkey.size());
    }
  }
  std::optional<Temp> out;
  if (keep == Keep::kReplace) {
    out.emplace(path);
    if (out->fd() < 0)
      return *why = std::string("cannot create a temporary file: ") + strerror(errno), VFY_FAILED;
  }
  SignedDigest digest;
  // secd serves one request at a time: one pair of buffers serves them all.
  static uint8_t buf[kChunk], plain[kChunk + 32];
  const uint64_t cipherEnd = encrypted ? t.payloadLen - kTagSize : t.payloadLen;
  for (uint64_t off = 0; off < t.payloadLen;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, t.payloadLen - off));
    if (!readAt(f.fd, off, buf, n)) return *why = "read failed", VFY_FAILED;
    digest.update(buf, n);
    if (!encrypted) {
      if (out && !writeAll(out->fd(), buf, n)) return *why = "write failed", VFY_FAILED;
    } else if (cipher) {
      // The ciphertext is the part between the nonce and the tag.
      const uint64_t a = std::max<uint64_t>(off, kNonceSize),
                     b = std::min<uint64_t>(off + n, cipherEnd);
      if (a < b) {
        int outLen = 0;
        EVP_DecryptUpdate(cipher.get(), plain, &outLen, buf + (a - off), static_cast<int>(b - a));
        if (out && !writeAll(out->fd(), plain, static_cast<size_t>(outLen)))
          return *why = "write failed", VFY_FAILED;
      }
    }
    off += n;
  }
  const auto head = encodeTrailerHead(t);
  digest.update(head.data(), head.size());
  if (!verifySig(*signer, digest.finish(), t.sig.data())) return *why = "bad signature", VFY_FAILED;
  if (expectEncr && !encrypted) return *why = "file is not encrypted", FILE_NOT_ENCR;
  if (encrypted) {
    if (!haveKey) return *why = keyWhy, DECR_FAILED;
    int outLen = 0;
    EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag);
    if (EVP_DecryptFinal_ex(cipher.get(), plain, &outLen) != 1)
      return *why = "decryption failed", DECR_FAILED;
  }
  if (out && !out->commit(path, st))
    return *why = std::string("cannot replace the file: ") + strerror(errno), VFY_FAILED;
  return encrypted ? VFY_DECR_SUCCESS : VFY_SUCCESS;
}

Service::Service(Config cfg) : cfg_(std::move(cfg)) {}

bool Service::start(std::string *why) {
  if (!loadPublicKey(cfg_.rootKey, &rootKey_, why)) return false;
  DeviceKey probe;
  std::string keyWhy;
  if (!loadDeviceKey(cfg_.deviceKey, true, &probe, &keyWhy))
    syslog(LOG_WARNING, "encrypted files cannot be decrypted: %s", keyWhy.c_str());
  OPENSSL_cleanse(probe.data(), probe.size());
  std::string body, err;
  const std::string installed = cfg_.stateDir + "/ctl.tlv";
  if (access(installed.c_str(), F_OK) == 0) {
    Ctl c;
    if (readSigned(installed, rootKey_, 1 << 20, &body, &err) && parseCtl(body, &c, &err)) {
      ctl_ = c;
      ctlBody_ = body;
      syslog(LOG_NOTICE, "installed CTL version %u: %zu servers, %zu signers", c.version,
             c.servers.size(), c.signers.size());
    } else {
      syslog(LOG_ERR, "installed CTL ignored: %s", err.c_str());
    }
  }
  return true;
}

bool Service::serverListed(const std::string &addr) const {
  for (const auto &s : ctl_->servers) {
    if (s == addr) return true;
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) continue;  // an address that is not this one
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    if (getaddrinfo(s.c_str(), nullptr, &hints, &res) != 0) continue;
    bool match = false;
    for (addrinfo *r = res; r != nullptr && !match; r = r->ai_next) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(r->ai_addr)->sin_addr, text, sizeof text);
      match = addr == text;
    }
    freeaddrinfo(res);
    if (match) return true;
  }
  return false;
}

size_t Service::lookup(const uint8_t *req, uint8_t *rep) {
  const auto *q = reinterpret_cast<const SecLookupSrvrReq *>(req);
  auto *r = reinterpret_cast<SecLookupSrvrRep *>(rep);
  r->srvr_type = q->srvr_type;
  memcpy(r->srvr_name, q->srvr_name, sizeof r->srvr_name);
  r->srvr_name[sizeof r->srvr_name - 1] = '\0';
  const std::string name = field(q->srvr_name, sizeof q->srvr_name);
  r->lookup_result = !ctl_ ? SRVR_NONSECURE : serverListed(name) ? SRVR_SECURE : SRVR_NOT_FOUND;
  syslog(LOG_NOTICE, "lookup %s: %s", name.c_str(),
         r->lookup_result == SRVR_SECURE      ? "in the CTL"
         : r->lookup_result == SRVR_NONSECURE ? "no CTL, non-secure"
                                              : "not in the CTL");
  return sizeof *r;
}

size_t Service::verify(const uint8_t *req, uint8_t *rep) {
  const auto *q = reinterpret_cast<const SecVerifyFileReq *>(req);
  auto *r = reinterpret_cast<SecVerifyFileRep *>(rep);
  memcpy(r->file_path, q->file_path, sizeof r->file_path);
  memcpy(r->expected_name, q->expected_name, sizeof r->expected_name);
  r->file_path[sizeof r->file_path - 1] = r->expected_name[sizeof r->expected_name - 1] = '\0';
  const std::string path = field(q->file_path, sizeof q->file_path);
  const std::string name = field(q->expected_name, sizeof q->expected_name);
  std::string why;
  if (!ctl_) {
    r->vfy_result = VFY_FAILED;
    r->hdr.errcode = SEC_ERR_CTL;
    why = "no CTL installed";
  } else if (path.empty() || path[0] != '/') {
    r->vfy_result = VFY_FAILED;
    why = "path not absolute";
  } else {
    r->vfy_result = verifyFile(cfg_, *ctl_, path, name, q->expect_encr == 1, &why);
    if (r->vfy_result != VFY_SUCCESS && r->vfy_result != VFY_DECR_SUCCESS)
      r->hdr.errcode = SEC_ERR_VERIFY;
  }
  setDesc(&r->hdr, why);
  syslog(LOG_NOTICE, "verify %s as %s: %d%s%s", path.c_str(), name.c_str(), r->vfy_result,
         why.empty() ? "" : ", ", why.c_str());
  return sizeof *r;
}

size_t Service::ctlUpdate(uint8_t *rep) {
  auto *r = reinterpret_cast<SecCtlUpdateRep *>(rep);
  const bool had = ctl_.has_value();
  auto failed = [&](int code, int sub, const std::string &why) {
    r->update_result = had ? CTL_UPD_FAILED : CTL_UPD_FAILED_NO_CTL;
    r->hdr.errcode = code;
    r->hdr.errsubcode = sub;
    setDesc(&r->hdr, why);
    syslog(LOG_WARNING, "CTL update failed: %s", why.c_str());
    return sizeof *r;
  };
  if (access(cfg_.ctlInbox.c_str(), F_OK) != 0)
    return failed(SEC_ERR_TFTP, errno, "CTL file missing");
  std::string body, why;
  Ctl next;
  if (!readSigned(cfg_.ctlInbox, rootKey_, 1 << 20, &body, &why) || !parseCtl(body, &next, &why))
    return failed(SEC_ERR_CTL, 0, why);
  if (had) {
    if (next.version < ctl_->version)
      return failed(SEC_ERR_CTL, 0, "CTL not newer than the installed one");
    if (next.version == ctl_->version) {
      if (body != ctlBody_) return failed(SEC_ERR_CTL, 0, "same CTL version, other content");
      r->update_result = CTL_UPD_OK;
      syslog(LOG_NOTICE, "CTL version %u unchanged", next.version);
      return sizeof *r;
    }
  }
  // Installed as received, signature and all, so that it is checked again at each start.
  mkdir(cfg_.stateDir.c_str(), 0700);
  const std::string installed = cfg_.stateDir + "/ctl.tlv", tmp = installed + ".new";
  {
    std::ifstream src(cfg_.ctlInbox, std::ios::binary);
    std::ofstream dst(tmp, std::ios::binary | std::ios::trunc);
    dst << src.rdbuf();
    if (!dst.flush()) return failed(SEC_ERR_SYS, errno, "cannot store the CTL");
  }
  if (Fd f{open(tmp.c_str(), O_RDONLY | O_CLOEXEC)};
      f.fd < 0 || fsync(f.fd) != 0 || rename(tmp.c_str(), installed.c_str()) != 0) {
    unlink(tmp.c_str());
    return failed(SEC_ERR_SYS, errno, "cannot install the CTL");
  }
  r->update_result = had ? CTL_UPD_UPDATED : CTL_UPD_OK_INITIAL;
  syslog(LOG_NOTICE, "CTL version %u installed (%s)", next.version, had ? "updated" : "first");
  ctl_ = next;
  ctlBody_ = body;
  return sizeof *r;
}

size_t Service::ctlDelete(uint8_t *) {
  unlink((cfg_.stateDir + "/ctl.tlv").c_str());
  ctl_.reset();
  ctlBody_.clear();
  syslog(LOG_NOTICE, "CTL deleted");
  return sizeof(SecRepHdr);
}

size_t Service::ctlItem(const uint8_t *req, uint8_t *rep) {
  const int index = reinterpret_cast<const SecCtlItemReq *>(req)->item_index;
  auto *r = reinterpret_cast<SecCtlItemRep *>(rep);
  r->item.item_index = index;
  r->item.item_type = -1;
  if (ctl_ && index >= 0 && static_cast<size_t>(index) < ctl_->servers.size()) {
    const std::string &s = ctl_->servers[static_cast<size_t>(index)];
    r->item.has_item = 1;
    r->item.item_type = 3;  // TFTP
    in_addr a{};
    char *dst = inet_pton(AF_INET, s.c_str(), &a) == 1 ? r->item.ip_address : r->item.dns_name;
    const size_t room =
        dst == r->item.ip_address ? sizeof r->item.ip_address : sizeof r->item.dns_name;
    memcpy(dst, s.data(), std::min(s.size(), room - 1));
  }
  return sizeof *r;
}

std::optional<size_t> Service::handle(const uint8_t *req, size_t len, uint8_t *rep,
                                      size_t repSize) {
  if (len < SEC_REQ_HDR_SIZE) {
    syslog(LOG_WARNING, "dropped a datagram of %zu bytes: too short for a request", len);
    return std::nullopt;
  }
  const auto *h = reinterpret_cast<const SecReqHdr *>(req);
  if (const SecReqKind *k = secReq_kind(h->req_type);
      k != nullptr && len < static_cast<size_t>(k->req_size)) {
    syslog(LOG_WARNING, "dropped a request of type %d: %zu bytes, %d needed", h->req_type, len,
           k->req_size);
    return std::nullopt;
  }
  memset(rep, 0, repSize);
  auto *r = reinterpret_cast<SecRepHdr *>(rep);
  r->req_type = h->req_type;
  r->req_id = h->req_id;
  switch (h->req_type) {
    case SEC_REQ_LOOKUP_SRVR:
      return lookup(req, rep);
    case SEC_REQ_VERIFY_FILE:
      return verify(req, rep);
    case SEC_REQ_CTL_UPDATE:
      return ctlUpdate(rep);
    case SEC_REQ_CTL_DELETE:
      return ctlDelete(rep);
    case SEC_REQ_CTL_ITEM:
      return ctlItem(req, rep);
    default:
      r->status = SEC_STATUS_FAILED;
      r->errcode = SEC_ERR_INTERNAL;
      r->errsubcode = SEC_INT_UNSUPPORTED;
      setDesc(r, "unsupported request");
      syslog(LOG_NOTICE, "unsupported request type %d", h->req_type);
      return sizeof(SecRepHdr);
  }
}

}  // namespace secd
