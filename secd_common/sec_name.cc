#include "secd_common/sec_name.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

extern "C" {

int secName_random(char *out, size_t n, int nonBlocking) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[64];
  for (size_t done = 0; done < n;) {
    const size_t want = n - done < sizeof r ? n - done : sizeof r;
    const ssize_t got = getrandom(r, want, nonBlocking != 0 ? GRND_NONBLOCK : 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 ? errno : EIO;
    // Scaled rather than taken modulo: as even, and without a division helper on the
    // 32-bit target.
    for (ssize_t i = 0; i < got; ++i) out[done++] = kLetters[(r[i] * (sizeof kLetters - 1)) >> 8];
  }
  return 0;
}

}  // extern "C"
