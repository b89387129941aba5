/*
 * Keeps one small text file per destination holding the highest verified version, and reads it
 * back strictly. Writing and reading share recordLine: record() stores its result, and
 * parseVersionRecord() rebuilds the line from the version it read and compares. File names come
 * from sha256Hex, so a destination containing slashes still gives one plain name. The caller
 * compares versions; record() itself stores whatever it is given, even a lower one.
 */
#include "secd_versions.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secd_files.h"
#include "secd_format.h"

namespace secd {

namespace {

std::string sha256Hex(const std::string &s) {
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return toHex(md, n);
}

std::string recordLine(const std::string &name, uint32_t version) {
  const std::string body = std::to_string(version) + " " +
                           toHex(reinterpret_cast<const uint8_t *>(name.data()), name.size());
  return body + " " + sha256Hex(body).substr(0, 16) + "\n";
}

}  // namespace

std::string VersionStore::pathOf(const std::string &name) const {
  return dir_ + "/" + sha256Hex(name);
}

bool VersionStore::highest(const std::string &name, uint32_t *version, std::string *why) const {
  *version = 0;
  const std::string path = pathOf(name);
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO in the record's
  // place from blocking the open until S_ISREG refuses it.
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  // Only a missing file means version 0. Another error must fail, or an unreadable record would
  // count as no floor.
  if (!f.ok() && errno == ENOENT) return true;
  struct stat st;
  if (!f.ok() || fstat(f.get(), &st) != 0) return fail(why, "unreadable version record " + path);
  if (!S_ISREG(st.st_mode) || st.st_size > 1024) return fail(why, "damaged version record " + path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  if (readAt(f.get(), 0, text.data(), text.size()) != 0)
    return fail(why, "damaged version record " + path);
  if (!parseVersionRecord(name, text, version)) return fail(why, "damaged version record " + path);
  return true;
}

bool parseVersionRecord(const std::string &name, const std::string &text, uint32_t *version) {
  // The line must be exactly what record() writes for this name at some version.
  const size_t sp = text.find(' ');
  if (sp == std::string::npos || sp == 0 || sp > 10) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < sp; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Comparing with the rebuilt line checks name, check digits and newline at once, and refuses
  // leading zeros: "02 ..." is rebuilt as "2 ...".
  if (v == 0 || v > UINT32_MAX || text != recordLine(name, static_cast<uint32_t>(v))) return false;
  *version = static_cast<uint32_t>(v);
  return true;
}

std::string versionRecordText(const std::string &name, uint32_t version) {
  return recordLine(name, version);
}

int VersionStore::record(const std::string &name, uint32_t version) const {
  const std::string state = dir_.substr(0, dir_.rfind('/'));
  // The state folder comes first, since the versions folder lies inside it.
  if (const int err = makeFolder(state, 0700); err != 0) return err;
  if (const int err = makeFolder(dir_, 0700); err != 0) return err;
  Fd dir(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) return errno;
  NewFile out;
  if (const int err = out.open(dir.get()); err != 0) return err;
  const std::string line = recordLine(name, version);
  if (fchmod(out.fd(), 0600) != 0) return errno;
  if (const int err = writeAll(out.fd(), line.data(), line.size()); err != 0) return err;
  return out.commit(sha256Hex(name));
}

}  // namespace secd
