/*
 * Reads CLOCK_MONOTONIC in whole milliseconds, truncating: 1.9999 s gives 1999.
 */
#include "secd_common/sec_clock.h"

#include <time.h>

extern "C" {

int64_t secClock_monoMs(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // extern "C"
