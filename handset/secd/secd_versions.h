// The highest version secd has verified for each destination ("UID PATH", whatever name
// or variant served it), kept in the state folder so that an older, validly signed file
// is refused even after a restart.
//
// One record per destination: STATE/versions/<SHA-256 of it, hex>, one line
//   "<version> <destination, hex> <check>\n"
// where check is the first 16 hex digits of SHA-256 over "<version> <name, hex>". Each
// record is written whole (unnamed file, fsync, rename, folder fsync). A record that does
// not read back exactly is damaged: the name then verifies at no version until the
// record is removed, since a damaged floor must never let an older file in.
#ifndef HANDSET_SECD_SECD_VERSIONS_H
#define HANDSET_SECD_SECD_VERSIONS_H

#include <cstdint>
#include <string>

namespace secd {

// The version a record's text holds for name in *version; false, and *version as it
// was, when the text is not exactly what VersionStore::record writes for that name at
// some version from 1 on.
bool parseVersionRecord(const std::string &name, const std::string &text, uint32_t *version);
// The text VersionStore::record writes for name at version.
std::string versionRecordText(const std::string &name, uint32_t version);

class VersionStore {
 public:
  explicit VersionStore(std::string stateDir) : dir_(std::move(stateDir) + "/versions") {}
  // The highest version recorded for name in *version, 0 when none is; false with *why
  // when the record is there but cannot be trusted.
  bool highest(const std::string &name, uint32_t *version, std::string *why) const;
  // Records version as the highest for name; 0, or an errno value.
  int record(const std::string &name, uint32_t version) const;
  // The record's file for name (for log lines).
  std::string pathOf(const std::string &name) const;

 private:
  std::string dir_;
};

}  // namespace secd

#endif
