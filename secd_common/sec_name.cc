#include "secd_common/sec_name.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

namespace {

// prefix and n fresh random characters into name: 0, or an errno value.
int freshName(const char *prefix, size_t n, char *name, size_t size) {
  const size_t at = strlen(prefix);
  if (at + n + 1 > size) return ENAMETOOLONG;
  memcpy(name, prefix, at);
  name[at + n] = '\0';
  return secName_random(name + at, n, 0);
}

constexpr int kTries = 100;

}  // namespace

int secName_createFile(int dirfd, const char *prefix, size_t n, char *name, size_t size, int flags,
                       unsigned mode) {
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (const int err = freshName(prefix, n, name, size); err != 0) {
      errno = err;
      return -1;
    }
    const int fd = openat(dirfd, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int secName_linkUnnamed(int fd, int dirfd, const char *prefix, size_t n, char *name, size_t size) {
  char proc[32];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  for (int attempt = 0; attempt < kTries; ++attempt) {
    if (const int err = freshName(prefix, n, name, size); err != 0) return err;
    int rc = linkat(fd, "", dirfd, name, AT_EMPTY_PATH);
    if (rc != 0 && (errno == ENOENT || errno == EPERM))
      rc = linkat(AT_FDCWD, proc, dirfd, name, AT_SYMLINK_FOLLOW);
    if (rc == 0) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // extern "C"
