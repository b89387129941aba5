#include "secd_service.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "secd_common/sec_err.h"
#include "secd_files.h"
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

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

Verdict refused(int result, const std::string &why) {
  return Verdict{result, SEC_ERR_VERIFY, 0, why, 0};
}
Verdict systemFailure(int err, const std::string &what) {
  return Verdict{VFY_FAILED, SEC_ERR_SYS, err, what + ": " + strerror(err), 0};
}

timespec realNow() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

int64_t millisBetween(const timespec &from, const timespec &to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
         (static_cast<int64_t>(to.tv_nsec) - from.tv_nsec) / 1000000;
}

// A requester's text for a log line: control characters as #ooo, so none starts a line.
std::string escaped(const std::string &in) {
  std::string out;
  for (const unsigned char c : in) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char e[5];
    snprintf(e, sizeof e, "#%03o", c);
    out += e;
  }
  return out;
}

// The destination a verified file is installed at, which its rollback floor belongs to:
// "UID PATH". The installer's link when one it alone could have made stands beside the
// file; else the file's own place, for its owner.
std::string destinationOf(int dir, const std::string &name, const struct stat &file) {
  struct stat d, l;
  char text[4096 + 32];
  if (fstat(dir, &d) == 0 && (d.st_mode & 022) == 0 && (d.st_uid == 0 || d.st_uid == geteuid()) &&
      fstatat(dir, SEC_DESTINATION_LINK, &l, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(l.st_mode) &&
      l.st_uid == d.st_uid) {
    const ssize_t n = readlinkat(dir, SEC_DESTINATION_LINK, text, sizeof text);
    if (n > 0 && static_cast<size_t>(n) < sizeof text)
      return std::string(text, static_cast<size_t>(n));
  }
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = readlink(self.c_str(), text, sizeof text);
  const std::string folder = n > 0 && static_cast<size_t>(n) < sizeof text
                                 ? std::string(text, static_cast<size_t>(n))
                                 : self;
  return std::to_string(file.st_uid) + " " + (folder == "/" ? "" : folder) + "/" + name;
}

}  // namespace

bool Config::load(const std::string &path, std::string *why) {
  std::ifstream in(path);
  if (!in) return fail(why, path + ": " + strerror(errno));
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
    if (eq == std::string::npos) return fail(why, path + ":" + std::to_string(n) + ": no '='");
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (key == "root_key")
      rootKey = value;
    else if (key == "device_key")
      deviceKey = value;
    else if (key == "state_dir")
      stateDir = value;
    else if (key == "ctl_inbox")
      ctlInbox = value;
    else if (key == "ctl_inbox_max_age_ms") {
      char *end = nullptr;
      ctlInboxMaxAgeMs = strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || ctlInboxMaxAgeMs <= 0)
        return fail(why, path + ":" + std::to_string(n) + ": bad ctl_inbox_max_age_ms");
    } else if (key == "max_file_size") {
      char *end = nullptr;
      maxFileSize = strtoull(value.c_str(), &end, 0);
      if (*end != '\0' || maxFileSize == 0)
        return fail(why, path + ":" + std::to_string(n) + ": bad max_file_size");
    } else {
      return fail(why, path + ":" + std::to_string(n) + ": unknown key '" + key + "'");
    }
  }
  return true;
}

bool readSigned(int f, const struct stat &st, const RawKey &key, uint64_t limit,
                std::string *payload, std::string *whole, std::string *why) {
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return fail(why, "not a file of an acceptable size");
  std::vector<uint8_t> all(static_cast<size_t>(st.st_size));
  if (readAt(f, 0, all.data(), all.size()) != 0 || all.size() < kMinTrailer)
    return fail(why, "not a signed file");
  const size_t tlen = static_cast<size_t>(all[all.size() - 4] | all[all.size() - 3] << 8 |
                                          all[all.size() - 2] << 16 |
                                          static_cast<uint32_t>(all[all.size() - 1]) << 24);
  Trailer t;
  if (tlen > all.size() || !parseTrailer(all.data() + all.size() - tlen, tlen, all.size(), &t, why))
    return false;
  if (t.keyId != keyIdOf(key)) return fail(why, "not signed by the expected key");
  SignedDigest d;
  d.update(all.data(), t.payloadLen);
  const auto head = encodeTrailerHead(t);
  d.update(head.data(), head.size());
  if (!verifySig(key, d.finish(), t.sig.data())) return fail(why, "bad signature");
  payload->assign(reinterpret_cast<const char *>(all.data()), t.payloadLen);
  if (whole != nullptr) whole->assign(reinterpret_cast<const char *>(all.data()), all.size());
  return true;
}

bool readSigned(const std::string &path, const RawKey &key, uint64_t limit, std::string *payload,
                std::string *why) {
  Fd dir, f;
  std::string name;
  struct stat st;
  int err = openParent(path, &dir, &name);
  if (err == 0) err = openRegular(dir.get(), name, &f, &st);
  if (err != 0) return fail(why, strerror(err));
  return readSigned(f.get(), st, key, limit, payload, nullptr, why);
}

namespace {

// A step of the verification answers true to go on, else false with the verdict it
// ended with in the record passed last: return endWith(end, refused(...));
bool endWith(Verdict *end, Verdict v) {
  *end = std::move(v);
  return false;
}

// The file under check: its folder (opened once: everything after goes through its
// handle, the file read, the copy written and the rename, so that nothing another user
// changes on the way to it can put another file in the checked one's place), its name
// there, the file itself and what it was when opened.
struct Subject {
  Fd dir, f;
  std::string name;
  struct stat st;
  uint64_t size = 0;
};

// Non-blocking, and no symbolic link: a client naming a FIFO or a link cannot make secd
// hang or work on another file.
bool openSubject(const Config &cfg, const std::string &path, Subject *s, Verdict *end) {
  int err = openParent(path, &s->dir, &s->name);
  if (err == 0) err = openRegular(s->dir.get(), s->name, &s->f, &s->st);
  if (err == EINVAL && s->dir.ok()) return endWith(end, refused(VFY_FAILED, "not a regular file"));
  if (err != 0)
    return endWith(end, refused(VFY_FAILED, std::string("cannot open: ") + strerror(err)));
  s->size = static_cast<uint64_t>(s->st.st_size);
  if (s->size > cfg.maxFileSize) return endWith(end, systemFailure(EFBIG, "file too large"));
  if (s->size < kMinTrailer) return endWith(end, refused(VFY_FAILED, "not a signed file"));
  return true;
}

// The trailer, for the name expected, by a signer of the CTL.
bool readTrailerOf(const Subject &s, const Ctl &ctl, const std::string &expectedName, Trailer *t,
                   const RawKey **signer, Verdict *end) {
  uint8_t lenBytes[4];
  if (const int e = readAt(s.f.get(), s.size - 4, lenBytes, 4); e != 0)
    return endWith(end, systemFailure(e, "read failed"));
  const uint64_t tlen =
      lenBytes[0] | lenBytes[1] << 8 | lenBytes[2] << 16 | static_cast<uint64_t>(lenBytes[3]) << 24;
  if (tlen < kMinTrailer || tlen > kMaxTrailer || tlen > s.size)
    return endWith(end, refused(VFY_FAILED, "not a signed file"));
  std::vector<uint8_t> tbuf(static_cast<size_t>(tlen));
  if (const int e = readAt(s.f.get(), s.size - tlen, tbuf.data(), tbuf.size()); e != 0)
    return endWith(end, systemFailure(e, "read failed"));
  std::string why;
  if (!parseTrailer(tbuf.data(), tbuf.size(), s.size, t, &why))
    return endWith(end, refused(VFY_FAILED, why));
  if (t->name != expectedName)
    return endWith(end, refused(VFY_FAILED, "signed for another name (" + t->name + ")"));
  for (const auto &k : ctl.signers)
    if (keyIdOf(k) == t->keyId) *signer = &k;
  if (*signer == nullptr) return endWith(end, refused(PKEY_MISMATCH, "signer not in the CTL"));
  if ((t->flags & kFlagEncrypted) != 0 && t->payloadLen < kNonceSize + kTagSize)
    return endWith(end, refused(VFY_FAILED, "encrypted payload too short"));
  return true;
}

// An encrypted payload's decryption: its nonce and tag, and the cipher when the device
// key could be had (else why not).
struct Decryption {
  bool haveKey = false;
  std::string keyWhy;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher;
  uint8_t nonce[kNonceSize], tag[kTagSize];
};

bool startDecryption(const Config &cfg, const Subject &s, const Trailer &t, Decryption *d,
                     Verdict *end) {
  DeviceKey dkey{};
  d->haveKey = loadDeviceKey(cfg.deviceKey, true, &dkey, &d->keyWhy);
  if (const int e = readAt(s.f.get(), 0, d->nonce, kNonceSize); e != 0)
    return endWith(end, systemFailure(e, "read failed"));
  if (const int e = readAt(s.f.get(), t.payloadLen - kTagSize, d->tag, kTagSize); e != 0)
    return endWith(end, systemFailure(e, "read failed"));
  if (d->haveKey) {
    d->cipher.reset(EVP_CIPHER_CTX_new());
    EVP_DecryptInit_ex(d->cipher.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(d->cipher.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr);
    EVP_DecryptInit_ex(d->cipher.get(), nullptr, nullptr, dkey.data(), d->nonce);
    OPENSSL_cleanse(dkey.data(), dkey.size());
  }
  return true;
}

// One pass over the payload: hash it, and write what replaces the file (the payload, or
// its decryption) to out. Read once, so what is checked is what is kept.
bool passOverPayload(const Subject &s, const Trailer &t, bool encrypted, Decryption &d,
                     NewFile *out, SignedDigest *digest, Verdict *end) {
  // secd serves one request at a time: one pair of buffers serves them all.
  static uint8_t buf[kChunk], plain[kChunk + 32];
  const uint64_t cipherEnd = encrypted ? t.payloadLen - kTagSize : t.payloadLen;
  for (uint64_t off = 0; off < t.payloadLen;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, t.payloadLen - off));
    if (const int e = readAt(s.f.get(), off, buf, n); e != 0)
      return endWith(end, systemFailure(e, "read failed"));
    digest->update(buf, n);
    if (!encrypted) {
      if (out != nullptr)
        if (const int e = writeAll(out->fd(), buf, n); e != 0)
          return endWith(end, systemFailure(e, "write failed"));
    } else if (d.cipher) {
      // The ciphertext is the part between the nonce and the tag.
      const uint64_t a = std::max<uint64_t>(off, kNonceSize),
                     b = std::min<uint64_t>(off + n, cipherEnd);
      if (a < b) {
        int outLen = 0;
        EVP_DecryptUpdate(d.cipher.get(), plain, &outLen, buf + (a - off), static_cast<int>(b - a));
        if (out != nullptr)
          if (const int e = writeAll(out->fd(), plain, static_cast<size_t>(outLen)); e != 0)
            return endWith(end, systemFailure(e, "write failed"));
      }
    }
    off += n;
  }
  return true;
}

// The signature over payload and trailer head, the type asked for, and the tag.
bool checkSealed(const RawKey &signer, const Trailer &t, SignedDigest &digest, bool expectEncr,
                 bool encrypted, Decryption &d, Verdict *end) {
  const auto head = encodeTrailerHead(t);
  digest.update(head.data(), head.size());
  if (!verifySig(signer, digest.finish(), t.sig.data()))
    return endWith(end, refused(VFY_FAILED, "bad signature"));
  if (expectEncr && !encrypted)
    return endWith(end, refused(FILE_NOT_ENCR, "file is not encrypted"));
  if (encrypted) {
    if (!d.haveKey) return endWith(end, refused(DECR_FAILED, d.keyWhy));
    int outLen = 0;
    uint8_t last[32];
    EVP_CIPHER_CTX_ctrl(d.cipher.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, d.tag);
    if (EVP_DecryptFinal_ex(d.cipher.get(), last, &outLen) != 1)
      return endWith(end, refused(DECR_FAILED, "decryption failed"));
  }
  return true;
}

// Only a file that holds is compared with the versions seen: an older one is a replay.
// The floor is the destination's: whatever variant and name served it.
bool checkVersion(const VersionStore *versions, const Subject &s, const Trailer &t,
                  std::string *destination, uint32_t *floor, Verdict *end) {
  *floor = 0;
  if (versions == nullptr) return true;
  *destination = destinationOf(s.dir.get(), s.name, s.st);
  std::string why;
  if (!versions->highest(*destination, floor, &why))
    return endWith(end, Verdict{VFY_ROLLBACK, SEC_ERR_VERIFY, 0, why, t.version});
  if (t.version < *floor) {
    Verdict v = refused(VFY_ROLLBACK, "version " + std::to_string(t.version) + " older than " +
                                          std::to_string(*floor));
    v.version = t.version;
    return endWith(end, std::move(v));
  }
  return true;
}

// A file only secd's own user may write, of one name, in a folder only that user may
// enter, may be cut to its payload in place.
bool mayCutInPlace(const Subject &s) {
  struct stat d;
  return s.st.st_uid == geteuid() && (s.st.st_mode & 022) == 0 && s.st.st_nlink == 1 &&
         fstat(s.dir.get(), &d) == 0 && d.st_uid == geteuid() && (d.st_mode & 077) == 0;
}

// A read lease on the read-only fd: granted only while no descriptor of the file is open
// for writing anywhere (nor mapped for it), and broken by any later open for writing, so
// that still holding it after the check shows no one could change the file meanwhile.
// Its break is signalled by one that is ignored unless handled, not by SIGIO, which
// would end secd.
bool takeReadLease(int fd) {
  return fcntl(fd, F_SETSIG, SIGURG) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
}

// The name still holds the file that was read, and a version that verified raises its
// destination's floor: recorded before the file is cut or replaced, so it is raised even if
// that then fails, and a floor that cannot be kept is not given up.
bool stillThereAndRecorded(const Subject &s, const Trailer &t, const VersionStore *versions,
                           const std::string &destination, uint32_t floor, Verdict *end) {
  struct stat now;
  if (fstatat(s.dir.get(), s.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      now.st_dev != s.st.st_dev || now.st_ino != s.st.st_ino)
    return endWith(end, refused(VFY_FAILED, "the file was replaced while it was checked"));
  if (versions != nullptr && t.version > floor)
    if (const int e = versions->record(destination, t.version); e != 0)
      return endWith(end, systemFailure(e, "cannot record the version"));
  return true;
}

// The checked file cut to its payload where it lies, when nothing opened it for writing
// while it was read; from the lease's end only secd's own user could.
bool cutInPlace(const Subject &s, const Trailer &t, const VersionStore *versions,
                const std::string &destination, uint32_t floor, Verdict *end) {
  if (fcntl(s.f.get(), F_GETLEASE) != F_RDLCK)
    return endWith(end,
                   refused(VFY_FAILED, "the file was opened for writing while it was checked"));
  if (!stillThereAndRecorded(s, t, versions, destination, floor, end)) return false;
  fcntl(s.f.get(), F_SETLEASE, F_UNLCK);
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", s.f.get());
  Fd w(open(self, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (!w.ok() || fstat(w.get(), &now) != 0)
    return endWith(end, systemFailure(errno, "cannot open the file to cut it"));
  if (now.st_dev != s.st.st_dev || now.st_ino != s.st.st_ino)
    return endWith(end, refused(VFY_FAILED, "the file was replaced while it was checked"));
  if (ftruncate(w.get(), static_cast<off_t>(t.payloadLen)) != 0 || fsync(w.get()) != 0)
    return endWith(end, systemFailure(errno, "cannot cut the file to its payload"));
  return true;
}

// The checked copy in place of the file.
bool install(const Subject &s, const Trailer &t, const VersionStore *versions,
             const std::string &destination, uint32_t floor, NewFile &out, Verdict *end) {
  // The checked copy takes the original's owner and mode, but is never writable by
  // group or others: the verified file is not for everyone to change.
  if (fchown(out.fd(), s.st.st_uid, s.st.st_gid) != 0 || fchmod(out.fd(), s.st.st_mode & 0755) != 0)
    return endWith(end, systemFailure(errno, "cannot set the owner and mode"));
  if (!stillThereAndRecorded(s, t, versions, destination, floor, end)) return false;
  if (const int e = out.commit(s.name); e != 0)
    return endWith(end, systemFailure(e, "cannot replace the file"));
  return true;
}

}  // namespace

Verdict verifyFile(const Config &cfg, const Ctl &ctl, const std::string &path,
                   const std::string &expectedName, bool expectEncr, Keep keep,
                   const VersionStore *versions) {
  Subject s;
  Verdict end;
  if (!openSubject(cfg, path, &s, &end)) return end;
  Trailer t;
  const RawKey *signer = nullptr;
  if (!readTrailerOf(s, ctl, expectedName, &t, &signer, &end)) return end;
  const bool encrypted = (t.flags & kFlagEncrypted) != 0;
  // Nothing replaces the file unless the signature and, for an encrypted file, the tag
  // hold.
  Decryption d;
  if (encrypted)
    if (!startDecryption(cfg, s, t, &d, &end)) return end;
  // A signed file no one else may write, and open for writing nowhere, is cut to its
  // payload in place: no copy, so no space.
  const bool inPlace =
      keep == Keep::kReplace && !encrypted && mayCutInPlace(s) && takeReadLease(s.f.get());
  std::optional<NewFile> out;
  if (keep == Keep::kReplace && !inPlace) {
    out.emplace();
    if (const int e = out->open(s.dir.get()); e != 0)
      return systemFailure(e, "cannot create a temporary file");
  }
  SignedDigest digest;
  NewFile *const copy = out ? &*out : nullptr;
  if (!passOverPayload(s, t, encrypted, d, copy, &digest, &end)) return end;
  if (!checkSealed(*signer, t, digest, expectEncr, encrypted, d, &end)) return end;
  std::string destination;
  uint32_t floor = 0;
  if (!checkVersion(versions, s, t, &destination, &floor, &end)) return end;
  if (inPlace)
    if (!cutInPlace(s, t, versions, destination, floor, &end)) return end;
  if (copy != nullptr)
    if (!install(s, t, versions, destination, floor, *copy, &end)) return end;
  return Verdict{encrypted ? VFY_DECR_SUCCESS : VFY_SUCCESS, 0, 0, "", t.version};
}

Service::Service(Config cfg) : cfg_(std::move(cfg)), versions_(cfg_.stateDir) {
  if (!cfg_.clock) cfg_.clock = realNow;
}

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
  syslog(LOG_NOTICE, "lookup %s: %s", escaped(name).c_str(),
         r->lookup_result == SRVR_SECURE      ? "in the CTL"
         : r->lookup_result == SRVR_NONSECURE ? "no CTL, non-secure"
                                              : "not in the CTL");
  return sizeof *r;
}

namespace {

// A path into another process's descriptors: "/proc/PID/fd/N/NAME". True when path has
// that form, with *pid set (0 when the PID part is not a plain number).
bool procFdPath(const std::string &path, pid_t *pid) {
  if (path.rfind("/proc/", 0) != 0) return false;
  *pid = 0;
  size_t at = 6;
  int64_t v = 0;
  for (; at < path.size() && path[at] >= '0' && path[at] <= '9' && v < INT32_MAX; ++at)
    v = v * 10 + (path[at] - '0');
  if (at == 6 || v > INT32_MAX || path.compare(at, 4, "/fd/") != 0) return true;
  size_t n = at + 4;
  while (n < path.size() && path[n] >= '0' && path[n] <= '9') ++n;
  // One descriptor, then the one name in the folder it holds.
  if (n == at + 4 || n >= path.size() || path[n] != '/' ||
      path.find('/', n + 1) != std::string::npos)
    return true;
  *pid = static_cast<pid_t>(v);
  return true;
}

}  // namespace

size_t Service::verify(const uint8_t *req, uint8_t *rep, pid_t sender) {
  const auto *q = reinterpret_cast<const SecVerifyFileReq *>(req);
  auto *r = reinterpret_cast<SecVerifyFileRep *>(rep);
  memcpy(r->file_path, q->file_path, sizeof r->file_path);
  memcpy(r->expected_name, q->expected_name, sizeof r->expected_name);
  r->file_path[sizeof r->file_path - 1] = r->expected_name[sizeof r->expected_name - 1] = '\0';
  const std::string path = field(q->file_path, sizeof q->file_path);
  const std::string name = field(q->expected_name, sizeof q->expected_name);
  Verdict v;
  pid_t owner = 0;
  if (path.size() == sizeof q->file_path || name.size() == sizeof q->expected_name) {
    // A text that fills its field was cut on the way: never check what a cut path names.
    v = {VFY_FAILED, SEC_ERR_INTERNAL, SEC_INT_BAD_REQ, "path or name not ended in its field"};
  } else if (!ctl_) {
    v = {VFY_FAILED, SEC_ERR_CTL, 0, "no CTL installed"};
  } else if (path.empty() || path[0] != '/') {
    v = {VFY_FAILED, 0, 0, "path not absolute"};
  } else if (!plainAbsolute(path)) {
    // One spelling per file, so that the check of descriptor paths below cannot be
    // stepped around ("//proc", "/./proc").
    v = {VFY_FAILED, SEC_ERR_INTERNAL, SEC_INT_BAD_REQ, "path with empty, . or .. parts"};
  } else if ((procFdPath(path, &owner) && (owner <= 0 || owner != sender)) ||
             path.rfind("/dev/fd/", 0) == 0) {
    // A requester may hand secd a folder it holds open, never another process's (nor
    // secd's own, as /dev/fd would name them).
    v = {VFY_FAILED, SEC_ERR_INTERNAL, SEC_INT_NOT_ALLOWED,
         "not a descriptor of the requester's own"};
  } else {
    v = verifyFile(cfg_, *ctl_, path, name, q->expect_encr == 1, Keep::kReplace, &versions_);
  }
  r->vfy_result = v.result;
  r->hdr.errcode = v.errcode;
  r->hdr.errsubcode = v.errsubcode;
  setDesc(&r->hdr, v.why);
  const int level =
      v.result == VFY_ROLLBACK || v.errcode == SEC_ERR_INTERNAL ? LOG_WARNING : LOG_NOTICE;
  syslog(level, "verify %s as %s: %d%s%s", escaped(path).c_str(), escaped(name).c_str(), v.result,
         v.why.empty() ? "" : ", ", escaped(v.why).c_str());
  return sizeof *r;
}

namespace {

// Whether the inbox file as opened (err: how that went) is one that ctlUpdate may read;
// why not in *why.
bool writtenForThisUpdate(int err, const struct stat &st, const timespec &now, int64_t maxAgeMs,
                          std::string *why) {
  if (err != 0) return fail(why, err == EINVAL ? "not a regular file" : strerror(err));
  if (st.st_uid != 0 && st.st_uid != geteuid())
    return fail(why, "owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & 022) != 0) return fail(why, "writable by others");
  if (st.st_nlink != 1) return fail(why, "has other names");
  if (millisBetween(st.st_mtim, now) > maxAgeMs || millisBetween(st.st_ctim, now) > maxAgeMs)
    return fail(why, "not written for this update");
  return true;
}

}  // namespace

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
  const timespec now = cfg_.clock();
  // The inbox lies in a folder every user may write to. Only a file that root's fetch
  // wrote for this update is read: a regular file of one name, owned by root (or secd's
  // own user), writable by nobody else, written within ctl_inbox_max_age_ms, opened
  // once through its folder. It is consumed once read, so that it serves one update.
  Fd dir, f;
  std::string inboxName;
  struct stat st;
  int err = openParent(cfg_.ctlInbox, &dir, &inboxName);
  if (err == 0) err = openRegular(dir.get(), inboxName, &f, &st);
  if (err == ENOENT) return failed(SEC_ERR_TFTP, err, "CTL file missing");
  std::string refusal;
  if (!writtenForThisUpdate(err, st, now, cfg_.ctlInboxMaxAgeMs, &refusal)) {
    syslog(LOG_WARNING, "CTL inbox %s refused: %s; the installed CTL stays", cfg_.ctlInbox.c_str(),
           refusal.c_str());
    return failed(SEC_ERR_CTL, err, "CTL file refused: " + refusal);
  }
  std::string body, whole, why;
  const bool read = readSigned(f.get(), st, rootKey_, 1 << 20, &body, &whole, &why);
  struct stat there;
  if (fstatat(dir.get(), inboxName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      there.st_dev == st.st_dev && there.st_ino == st.st_ino)
    unlinkat(dir.get(), inboxName.c_str(), 0);
  Ctl next;
  if (!read || !parseCtl(body, &next, &why)) return failed(SEC_ERR_CTL, 0, why);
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
  // Installed as received, signature and all, so that it is checked again at each start:
  // the bytes checked here, never the inbox read a second time.
  makeFolder(cfg_.stateDir, 0700);
  Fd state(open(cfg_.stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!state.ok()) return failed(SEC_ERR_SYS, errno, "cannot store the CTL");
  NewFile out;
  err = out.open(state.get());
  if (err == 0 && fchmod(out.fd(), 0600) != 0) err = errno;
  if (err == 0) err = writeAll(out.fd(), whole.data(), whole.size());
  if (err == 0) err = out.commit("ctl.tlv");
  if (err != 0) return failed(SEC_ERR_SYS, err, "cannot install the CTL");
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

std::optional<size_t> Service::handle(const uint8_t *req, size_t len, uint8_t *rep, size_t repSize,
                                      pid_t sender) {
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
      return verify(req, rep, sender);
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
