// The reference secd's request handling, apart from its socket: one request datagram in,
// one reply out.
#ifndef HANDSET_SECD_SECD_SERVICE_H
#define HANDSET_SECD_SECD_SERVICE_H

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "secd_format.h"
#include "secd_versions.h"

namespace secd {

struct Config {
  std::string rootKey = "/etc/handset/secd/root.pub";      // verifies the CTL
  std::string deviceKey = "/etc/handset/secd/device.key";  // decrypts files; owner-only
  std::string stateDir = "/etc/handset/secd";              // the installed CTL: ctl.tlv
  std::string ctlInbox = "/usr/tmp/CTLFile.tlv";           // where CTL updates arrive
  uint64_t maxFileSize = 64ull << 20;                      // larger files are refused
  // A CTL inbox last written longer ago than this is from an earlier update: refused.
  int64_t ctlInboxMaxAgeMs = 120000;
  // The wall clock the inbox's times are compared with; CLOCK_REALTIME unless set.
  std::function<timespec()> clock;
  // Reads KEY = VALUE lines; false with why set on a bad line.
  bool load(const std::string &path, std::string *why);
};

class Service {
 public:
  explicit Service(Config cfg);
  // Loads the root key and the installed CTL; false (with why) when the root key is bad.
  bool start(std::string *why);
  // Handles one datagram; the reply, or nothing when the datagram is dropped. req and
  // rep are read and written through the record types: both 8-byte aligned.
  // len may exceed the buffer's valid part only up to 512. sender: the requester's pid
  // from its credentials, 0 when unknown; only its own descriptors may be named.
  std::optional<size_t> handle(const uint8_t *req, size_t len, uint8_t *rep, size_t repSize,
                               pid_t sender = 0);

  const std::optional<Ctl> &ctl() const { return ctl_; }

 private:
  size_t lookup(const uint8_t *req, uint8_t *rep);
  size_t verify(const uint8_t *req, uint8_t *rep, pid_t sender);
  size_t ctlUpdate(uint8_t *rep);
  size_t ctlDelete(uint8_t *rep);  // the header alone
  size_t ctlItem(const uint8_t *req, uint8_t *rep);
  bool serverListed(const std::string &addr) const;

  Config cfg_;
  RawKey rootKey_{};
  std::optional<Ctl> ctl_;
  std::string ctlBody_;
  VersionStore versions_;
};

// What a verification came to: a VFY_* result, and for a refusal the error code and
// sub-code the reply carries: SEC_ERR_VERIFY when the file does not hold; SEC_ERR_SYS
// with the errno value when the system failed (ENOSPC or EDQUOT: the disk is full;
// EFBIG: larger than max_file_size), which says nothing about the file's integrity.
struct Verdict {
  int result = 0;
  int errcode = 0;
  int errsubcode = 0;
  std::string why;
  uint32_t version = 0;  // the file's, once its trailer was read
};

// Verifies (and decrypts) a signed file in place. kReplace: the checked payload (or its
// decryption) replaces the file, as secd does; kCheckOnly: nothing is written
// (secd-tool verify). A signed file only secd's own user may write, with one name, in a
// folder only that user may enter, and open for writing nowhere (a read lease holds for
// the whole check), is cut to its payload in place: no copy, so its verification needs
// no space; any other is copied. With versions, a file older than the highest version verified
// for its name is refused (VFY_ROLLBACK) and a newer one recorded.
enum class Keep { kReplace, kCheckOnly };
Verdict verifyFile(const Config &cfg, const Ctl &ctl, const std::string &path,
                   const std::string &expectedName, bool expectEncr, Keep keep = Keep::kReplace,
                   const VersionStore *versions = nullptr);

// Reads a whole signed file of at most limit bytes from f (already open, st its
// fstat), checks its signature by key; the payload and the whole file on success.
bool readSigned(int f, const struct stat &st, const RawKey &key, uint64_t limit,
                std::string *payload, std::string *whole, std::string *why);
// The same for a file named by path (opened once, never through a link).
bool readSigned(const std::string &path, const RawKey &key, uint64_t limit, std::string *payload,
                std::string *why);

}  // namespace secd

#endif
