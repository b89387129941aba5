/*
 * Reads a settings file into a buffer inside the object and answers typed look-ups from it. load()
 * fills the buffer and hands it to parse(), which cuts it up in place and records key and value
 * pointers, so load() has to come before any look-up and a later load() overwrites what earlier
 * get() results point to. The typed getters go through get() and find(), convert the text, and
 * write their output only on success. Complaints from parsing and from look-ups end in
 * reportLine(), whose memory of past reports is shared by every PlatformConf in the process.
 */
#include "platform_conf.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace handset {
namespace {

// substr without its bounds check (which would pull the C++ runtime's exceptions into
// the platform libraries): pos is always within s here.
std::string_view slice(std::string_view s, size_t pos, size_t n = std::string_view::npos) {
  // Clamping pos keeps the subtraction below from wrapping; the default n then means the rest of
  // the string.
  if (pos > s.size()) pos = s.size();
  return std::string_view(s.data() + pos, n < s.size() - pos ? n : s.size() - pos);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

bool isKnownKey(std::string_view key) {
  // One string of names, each ended by its NUL: no table of pointers for the loader to
  // relocate in every program that reads the file.
  static constexpr char kKeys[] =
      "network.readable\0"
      "network.flags\0"
      "network.second_pair\0"
      "network.single_addr\0"
      "network.first_pair\0"
      "network.first_name\0"
      "network.second_name\0"
      "status.readable\0"
      "status.load_server\0"
      "syslog.trace_level\0"
      "wlan.readable\0"
      "wlan.mac\0"
      // The transfer program's own: a misspelt one is reported like any other.
      "tftp.port\0"
      "tftp.timeout_ms\0"
      "tftp.retries\0"
      "tftp.blksize\0"
      "tftp.windowsize\0"
      "tftp.max_size\0"
      "tftp.accept_other_address\0"
      "tftp.id_base\0"
      "tftp.uid\0"
      "tftp.gid\0"
      // The fetch daemon's: who is served, and who is given decrypted files.
      "tftpd.served_group\0"
      "tftpd.decrypt_group\0";
  // Steps from name to name; the NUL the compiler adds after the last one reads as an empty name
  // and ends the loop.
  for (const char *k = kKeys; *k != '\0'; k += strlen(k) + 1)
    if (key == k) return true;
  // Phrase keys are open-ended: what follows the 7-character prefix must parse as a number.
  // Look-ups still compare text, so phrase.419 and phrase.0x1a3 are both accepted yet remain
  // different keys.
  if (key.starts_with("phrase.") && key.size() > 7) {
    uint32_t id;
    return parseNumber(slice(key, 7), 0x7fffffff, &id);
  }
  return false;
}

// Lines already reported, by hash of what was written, so that a file read on every call
// does not repeat its complaints.
uint64_t reported[64];
size_t reportedCount;

bool firstReport(uint64_t h) {
  for (size_t i = 0; i < reportedCount; ++i)
    if (reported[i] == h) return false;
  reported[reportedCount++ % std::size(reported)] = h;
  if (reportedCount > std::size(reported)) reportedCount = std::size(reported);
  return true;
}

uint64_t fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

}  // namespace

// Decimal unless prefixed by 0x, so 010 is ten; 0x1F gives 1 * 16 + 15 = 31. A bare 0x is too
// short for the prefix test and fails at the x. *out is written only on success.
bool parseNumber(std::string_view text, uint32_t max, uint32_t *out) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // At most ten digits, prefix excluded, keeps v below 2^40 even in hex, so the sum cannot
  // overflow before it is compared with max.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v * base + d;
  }
  if (v > max) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool parseAddress(std::string_view text, uint32_t *out) {
  char tmp[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof tmp) return false;
  memcpy(tmp, text.data(), text.size());
  tmp[text.size()] = '\0';
  in_addr a;
  if (inet_pton(AF_INET, tmp, &a) != 1) return false;
  *out = a.s_addr;
  return true;
}

bool PlatformConf::load(const char *path) {
  // Only the pointer is kept and later reports print it, so the path string must outlive this
  // object's use.
  path_ = path;
  count_ = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t len = 0;
  for (;;) {
    const ssize_t n = read(fd, buf_ + len, kMaxFileSize - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    // With the buffer full, another read into it would ask for 0 bytes and look like end of file,
    // so one byte is read elsewhere to tell an exact fit from a longer file.
    if (len == kMaxFileSize) {
      char extra;
      if (read(fd, &extra, 1) > 0) reportLine(0, "", "file too long, the rest is ignored");
      break;
    }
  }
  close(fd);
  buf_[len] = '\0';
  parse(len);
  return true;
}

void PlatformConf::parse(size_t len) {
  char *p = buf_;
  char *const end = buf_ + len;
  for (int lineNo = 1; p < end; ++lineNo) {
    char *nl = static_cast<char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without a newline ends at end, where the NUL lands on the buffer's spare byte.
    char *lineEnd = nl != nullptr ? nl : end;
    *lineEnd = '\0';
    char *const lineStart = p;
    p = lineEnd + 1;
    std::string_view line =
        trim(std::string_view(lineStart, static_cast<size_t>(lineEnd - lineStart)));
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      reportLine(lineNo, lineStart, "no '='");
      continue;
    }
    std::string_view key = trim(slice(line, 0, eq));
    std::string_view value = trim(slice(line, eq + 1));
    // Blanks were trimmed before the quotes come off, so those inside them survive. The size test
    // stops a lone quote from counting as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = slice(value, 1, value.size() - 2);
    if (!isKnownKey(key)) {
      reportLine(lineNo, lineStart, "unknown key");
      continue;
    }
    if (count_ == kMaxEntries) {
      reportLine(lineNo, lineStart, "too many settings");
      continue;
    }
    // Terminate key and value in place; both lie inside this line.
    char *k = const_cast<char *>(key.data());
    char *v = const_cast<char *>(value.data());
    // The NULs fall on the '=', a blank, the closing quote or the line's end. This must follow the
    // reports above, which print the line from its start and would be cut short.
    k[key.size()] = '\0';
    v[value.size()] = '\0';
    entries_[count_++] = Entry{k, v, lineNo};
  }
}

const PlatformConf::Entry *PlatformConf::find(std::string_view key) const {
  // Duplicates each take an entry; searching backwards makes the last one win.
  for (size_t i = count_; i-- > 0;)
    if (key == entries_[i].key) return &entries_[i];
  return nullptr;
}

const char *PlatformConf::get(std::string_view key) const {
  const Entry *e = find(key);
  return e != nullptr ? e->value : nullptr;
}

void PlatformConf::reportLine(int line, const char *text, const char *why) const {
  // One write, so that lines from several processes do not interleave; a line already
  // written (path, line number, reason and text) is not written again.
  char msg[512];
  const int n = snprintf(msg, sizeof msg, "%s:%d: %s: %s\n", path_, line, why, text);
  if (n <= 0) return;
  // snprintf returns the length it wanted, which may exceed the buffer; the clipped length keeps
  // the hash and the write inside msg.
  const size_t len = static_cast<size_t>(n) < sizeof msg ? static_cast<size_t>(n) : sizeof msg - 1;
  if (!firstReport(fnv(0xcbf29ce484222325ull, std::string_view(msg, len)))) return;
  ssize_t ignored = write(STDERR_FILENO, msg, len);
  (void)ignored;
}

void PlatformConf::reportBad(std::string_view key, const char *why) const {
  const Entry *e = find(key);
  if (e == nullptr) return;
  char text[256];
  // The setting is rebuilt from its entry because parse() has already split the original line with
  // NULs.
  snprintf(text, sizeof text, "%s = %s", e->key, e->value);
  reportLine(e->line, text, why);
}

bool PlatformConf::getBool(std::string_view key, bool *out) const {
  const char *v = get(key);
  if (v == nullptr) return false;
  if (strcmp(v, "yes") == 0)
    *out = true;
  else if (strcmp(v, "no") == 0)
    *out = false;
  else
    return reportBad(key, "expected yes or no"), false;
  return true;
}

bool PlatformConf::getNumber(std::string_view key, uint32_t max, uint32_t *out) const {
  const char *v = get(key);
  if (v == nullptr) return false;
  if (!parseNumber(v, max, out)) return reportBad(key, "not a number in range"), false;
  return true;
}

bool PlatformConf::getAddress(std::string_view key, uint32_t *out) const {
  const char *v = get(key);
  if (v == nullptr) return false;
  if (!parseAddress(v, out)) return reportBad(key, "not a dotted-decimal address"), false;
  return true;
}

bool PlatformConf::getAddressPair(std::string_view key, uint32_t out[2]) const {
  const char *v = get(key);
  if (v == nullptr) return false;
  std::string_view s(v);
  const size_t sep = s.find_first_of(", \t");
  uint32_t a[2] = {0, 0};
  bool ok = parseAddress(trim(slice(s, 0, sep)), &a[0]);
  if (ok && sep != std::string_view::npos) {
    std::string_view rest = slice(s, sep);
    while (!rest.empty() && (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    ok = parseAddress(rest, &a[1]);
  }
  if (!ok) return reportBad(key, "expected one or two dotted-decimal addresses"), false;
  out[0] = a[0];
  out[1] = a[1];
  return true;
}

bool PlatformConf::getText(std::string_view key, size_t maxLen, char *out) const {
  const char *v = get(key);
  if (v == nullptr) return false;
  const size_t n = strlen(v);
  // Too long a text is refused rather than cut; the copy below includes the NUL, so out needs
  // maxLen + 1 bytes.
  if (n > maxLen) return reportBad(key, "text too long"), false;
  memcpy(out, v, n + 1);
  return true;
}

}  // namespace handset
