/*
 * Parses one bounded decimal integer with strtoll.
 */
#include "secd_common/sec_num.h"

#include <cerrno>
#include <cstdlib>

extern "C" {

int secNum_parse(const char *text, int64_t lo, int64_t hi, int64_t *out) {
  // strtoll never clears errno, so a stale value would reject good text.
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return 0;
  *out = v;
  return 1;
}

}  // extern "C"
