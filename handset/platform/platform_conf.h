// Reader of the simulated handset's platform settings, /etc/handset/platform.conf.
//
// `key = value` lines, `#` comments and blank lines ignored; a value may be put in double
// quotes to keep blanks at its ends. The file is read afresh by every load and held in a
// fixed buffer: no heap, so the platform calls stay usable on the daemon's request path.
// A malformed line is reported once per process on standard error and otherwise ignored.
#ifndef HANDSET_PLATFORM_PLATFORM_CONF_H
#define HANDSET_PLATFORM_PLATFORM_CONF_H

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace handset {

inline constexpr const char *kPlatformConfPath = "/etc/handset/platform.conf";

class PlatformConf {
 public:
  static constexpr size_t kMaxFileSize = 16 * 1024;
  static constexpr size_t kMaxEntries = 128;

  // Reads the file. False when it does not exist or cannot be read (then it is empty).
  bool load(const char *path = kPlatformConfPath);

  // Raw value of the last line naming key, or null.
  const char *get(std::string_view key) const;

  // Typed look-ups. Each returns false when the key is absent or its value is malformed
  // (reported); *out is then left alone.
  bool getBool(std::string_view key, bool *out) const;                      // yes/no
  bool getNumber(std::string_view key, uint32_t max, uint32_t *out) const;  // decimal or 0x-hex
  bool getAddress(std::string_view key, uint32_t *out) const;  // dotted-decimal, network order
  bool getAddressPair(std::string_view key, uint32_t out[2]) const;  // one or two addresses
  // Copies a text of at most maxLen characters, terminated, into out[maxLen + 1].
  bool getText(std::string_view key, size_t maxLen, char *out) const;

  // Reports a malformed line (once per process for the same line).
  void reportBad(std::string_view key, const char *why) const;

 private:
  struct Entry {
    const char *key;
    const char *value;
    int line;
  };
  const Entry *find(std::string_view key) const;
  void parse(size_t len);
  void reportLine(int line, const char *text, const char *why) const;

  char buf_[kMaxFileSize + 1];
  Entry entries_[kMaxEntries];
  size_t count_ = 0;
  const char *path_ = kPlatformConfPath;
};

// Parsers shared with the programs that read the file.
bool parseNumber(std::string_view text, uint32_t max, uint32_t *out);
bool parseAddress(std::string_view text, uint32_t *out);

}  // namespace handset

#endif
