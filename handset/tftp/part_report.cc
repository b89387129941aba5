#include "part_report.h"

#include <errno.h>
#include <unistd.h>

namespace tftp {

void sendPartReport(int fd, const PartReport &r) {
  // A full pipe loses this record and nothing else: a progress record is sent again
  // within a quarter of a second, and the others are not worth holding the transfer for.
  if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
}

namespace {

// A round trip no path of a fetch that finished has: a minute.
constexpr uint32_t kMaxRttUs = 60u * 1000 * 1000;

bool believablePath(const PathFigures &p) {
  return p.window >= 1 && p.window <= 65535 && (p.flags & ~(kPathLimited | kPathLockStep)) == 0 &&
         p.lossPpm <= 1000000 && p.srttUs <= kMaxRttUs && p.rttvarUs <= kMaxRttUs &&
         p.minRttUs <= kMaxRttUs;
}

}  // namespace

bool believable(const PartReport &r) {
  switch (r.kind) {
    case kReportProgress:
    case kReportUnfiltered:
      return true;
    case kReportConfineFailed:
      return r.value > 0 && r.value < 4096;  // an errno
    case kReportLearned:
      return believablePath(r.path);
    case kReportNote: {
      const Cause c = unpackNote(r);
      return c.kind > kCauseNone && c.kind <= kCauseRolledToOne && c.option <= kOptOther &&
             c.reason <= kWhyNoneAsked && c.accepted <= 1;
    }
    default:
      return false;
  }
}

ssize_t readPartReports(int fd, PartReport (&got)[kReadAtOnce]) {
  const ssize_t n = read(fd, got, sizeof got);
  if (n == 0) errno = 0;
  if (n <= 0) return -1;
  ssize_t kept = 0;
  for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(PartReport)); ++i)
    if (believable(got[i])) got[kept++] = got[i];
  return kept;
}

}  // namespace tftp
