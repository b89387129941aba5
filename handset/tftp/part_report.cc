#include "part_report.h"

#include <errno.h>
#include <unistd.h>

namespace tftp {

void sendPartReport(int fd, const PartReport &r) {
  // A full pipe loses this record and nothing else: a progress record is sent again
  // within a quarter of a second, and the others are not worth holding the transfer for.
  if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
}

ssize_t readPartReports(int fd, PartReport (&got)[kReadAtOnce]) {
  const ssize_t n = read(fd, got, sizeof got);
  if (n == 0) errno = 0;
  return n > 0 ? n / static_cast<ssize_t>(sizeof(PartReport)) : -1;
}

}  // namespace tftp
