// Socket mode helpers. The source line numbers in the log statements identify the
// failing step of each helper, so they are fixed per helper rather than taken from here.
#include "secd_common/sec_net_util.h"

#include <fcntl.h>

#include "secd_common/sec_log.h"

namespace {

constexpr const char *kFileTag = "secd_common/sec_net_util";

struct Lines {
  int invalid, getfl, setfl;
};

void fail(const char *function, int line, const char *fmt, int fd) {
  log_setContext(LOG_LVL_EROR, kFileTag, line, function);
  log_print(fmt, fd);
}

// Reads the status flags; -1 after logging the failure.
int readFlags(int fd, const char *function, const Lines &lines) {
  if (fd < 0) {
    fail(function, lines.invalid, "invalid sock %d", fd);
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) fail(function, lines.getfl, "fcntl() F_GETFL failed on sock %d", fd);
  return flags;
}

int writeNonBlock(int fd, bool nonBlocking, const char *function, const Lines &lines) {
  int flags = readFlags(fd, function, lines);
  if (flags < 0) return 1;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // Written even when the bit already holds the wanted value.
  if (fcntl(fd, F_SETFL, flags) < 0) {
    fail(
        function, lines.setfl,
        nonBlocking ? "failed to set non-blocking on sock %d" : "failed to set blocking on sock %d",
        fd);
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

int isBlocking(int fd) {
  const int flags = readFlags(fd, "isBlocking", Lines{66, 73, 0});
  return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

int setBlocking(int fd) {
  return writeNonBlock(fd, false, "setBlocking", Lines{110, 117, 124});
}

int setNonBlocking(int fd) {
  return writeNonBlock(fd, true, "setNonBlocking", Lines{155, 162, 169});
}

}  // extern "C"
