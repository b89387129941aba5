// The reference secd's request handling, apart from its socket: one request datagram in,
// one reply out.
#ifndef HANDSET_SECD_SECD_SERVICE_H
#define HANDSET_SECD_SECD_SERVICE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "secd_format.h"

namespace secd {

struct Config {
  std::string rootKey = "/etc/handset/secd/root.pub";      // verifies the CTL
  std::string deviceKey = "/etc/handset/secd/device.key";  // decrypts files; owner-only
  std::string stateDir = "/etc/handset/secd";              // the installed CTL: ctl.tlv
  std::string ctlInbox = "/usr/tmp/CTLFile.tlv";           // where CTL updates arrive
  uint64_t maxFileSize = 64ull << 20;                      // larger files are refused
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
  // len may exceed the buffer's valid part only up to 512.
  std::optional<size_t> handle(const uint8_t *req, size_t len, uint8_t *rep, size_t repSize);

  const std::optional<Ctl> &ctl() const { return ctl_; }

 private:
  size_t lookup(const uint8_t *req, uint8_t *rep);
  size_t verify(const uint8_t *req, uint8_t *rep);
  size_t ctlUpdate(uint8_t *rep);
  size_t ctlDelete(uint8_t *rep);  // the header alone
  size_t ctlItem(const uint8_t *req, uint8_t *rep);
  bool serverListed(const std::string &addr) const;

  Config cfg_;
  RawKey rootKey_{};
  std::optional<Ctl> ctl_;
  std::string ctlBody_;
};

// Verifies (and decrypts) a signed file in place. Returns a VFY_* result; why says more.
// kReplace: the checked payload (or its decryption) replaces the file, as secd does;
// kCheckOnly: nothing is written (secd-tool verify).
enum class Keep { kReplace, kCheckOnly };
int verifyFile(const Config &cfg, const Ctl &ctl, const std::string &path,
               const std::string &expectedName, bool expectEncr, std::string *why,
               Keep keep = Keep::kReplace);

// Reads a whole signed file of at most limit bytes, checks its signature by key; the
// payload on success.
bool readSigned(const std::string &path, const RawKey &key, uint64_t limit, std::string *payload,
                std::string *why);

}  // namespace secd

#endif
