/*
 * Picks a size cap by the remote name's suffix, then scans key = value lines, the last usable
 * setting winning.
 */
#include "verify_limit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tftp {

uint64_t verifyLimitFor(const char *remote, const char *conf) {
  const size_t n = strlen(remote);
  // The length test keeps the pointer from starting before the string.
  if (n < 4 || strcmp(remote + n - 4, ".sgn") != 0) return 0;
  uint64_t limit = kSecdDefaultMaxFileSize;
  FILE *f = fopen(conf, "re");
  if (f == nullptr) return limit;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    if (char *hash = strchr(line, '#')) *hash = '\0';
    char key[64], value[64];
    // Widths of 63 leave room for the terminator.
    if (sscanf(line, " %63[^= \t] = %63s", key, value) != 2 || strcmp(key, "max_file_size") != 0)
      continue;
    // As secd reads it: decimal, or hexadecimal with 0x.
    char *end = nullptr;
    const unsigned long long v = strtoull(value, &end, 0);
    // A value such as "64M" stops at M and leaves the earlier limit standing, as does zero.
    if (*end == '\0' && v > 0) limit = v;
  }
  fclose(f);
  return limit;
}

}  // namespace tftp
