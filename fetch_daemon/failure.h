// How a step of the daemon that can fail says why: it answers whether it was done, and
// when not, fills the record passed last with the status to answer the request with and
// a text for the log. Fixed-size, so the request path allocates nothing.
#ifndef FETCH_DAEMON_FAILURE_H
#define FETCH_DAEMON_FAILURE_H

#include <cstdarg>
#include <cstdio>

namespace tftpd {

struct Failure {
  int status = 0;
  char text[256] = {};
};

// Fills *f with status and the formatted text; false, for `return failed(...)`.
__attribute__((format(printf, 3, 4))) inline bool failed(Failure *f, int status, const char *format,
                                                         ...) {
  f->status = status;
  va_list args;
  va_start(args, format);
  vsnprintf(f->text, sizeof f->text, format, args);
  va_end(args);
  return false;
}

}  // namespace tftpd

#endif
