// What the network part tells the privileged part through a pipe: how far the fetch is,
// what became of its confinement and what it learned of the path. One fixed record per
// write, which a pipe keeps whole; the privileged part reads nothing else from it, so
// the process that parses the network hands on no bytes of its own choosing.
#ifndef HANDSET_TFTP_PART_REPORT_H
#define HANDSET_TFTP_PART_REPORT_H

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "path_record.h"
#include "udp_io.h"

namespace tftp {

enum PartReportKind : uint32_t {
  kReportProgress = 1,       // bytes of total have arrived
  kReportUnfiltered = 2,     // no seccomp in this kernel: the identity change alone holds
  kReportConfineFailed = 3,  // value: the errno of the step that failed
  kReportLearned = 4,        // path: what the fetch learned of the path
  kReportNote = 5,           // value, bytes, total: a Cause (packNote)
};

struct PartReport {
  uint32_t kind;
  uint32_t value;
  uint64_t bytes;
  uint64_t total;
  PathFigures path;
};
static_assert(sizeof(PartReport) == 56, "one record, the same on both targets");
static_assert(offsetof(PartReport, bytes) == 8 && offsetof(PartReport, total) == 16 &&
              offsetof(PartReport, path) == 24);

// A Cause in a report's figures, and back.
inline PartReport packNote(const Cause &c) {
  return PartReport{kReportNote,
                    static_cast<uint32_t>(c.kind | c.option << 8 | c.reason << 16 |
                                          static_cast<uint32_t>(c.accepted) << 24),
                    c.a,
                    c.b,
                    {}};
}
inline Cause unpackNote(const PartReport &r) {
  return Cause{static_cast<uint8_t>(r.value),
               static_cast<uint8_t>(r.value >> 8),
               static_cast<uint8_t>(r.value >> 16),
               static_cast<uint8_t>(r.value >> 24),
               0,
               r.bytes,
               r.total};
}

// Non-blocking on the network part's side: a full pipe loses a progress record, never
// holds the transfer. Makes one write, allowed under the filter.
void sendPartReport(int fd, const PartReport &r);

// Progress reports four times a second at most: a person's meter and the progress file
// need no more, and each one is a write of the network part's. The first is due at once.
class ReportThrottle {
 public:
  bool due(int64_t nowMs) {
    if (sent_ && nowMs - lastMs_ < kIntervalMs) return false;
    sent_ = true;
    lastMs_ = nowMs;
    return true;
  }
  static constexpr int64_t kIntervalMs = 250;

 private:
  bool sent_ = false;
  int64_t lastMs_ = 0;
};

// The network part's loop I/O: the real socket and clock, with the throttled progress
// reports on reportFd.
class ReportingIo : public UdpLoopIo {
 public:
  ReportingIo(int fd, int reportFd, const sigset_t &waitMask, const volatile sig_atomic_t *stop)
      : UdpLoopIo(fd, &waitMask, stop), reportFd_(reportFd) {}
  void progress(uint64_t bytes, uint64_t total) override {
    if (throttle_.due(nowMs()))
      sendPartReport(reportFd_, PartReport{kReportProgress, 0, bytes, total, {}});
  }

 private:
  int reportFd_;
  ReportThrottle throttle_;
};

// Whether a record could have come from an honest network part: a known kind, and
// figures in their ranges (a known cause, an errno, path figures a fetch can measure).
// The privileged part believes no other: the process that parses the network may have
// been taken over, and what it reports is kept (the path record) or shown.
bool believable(const PartReport &r);

// The records queued in the pipe, up to kReadAtOnce: how many whole, believable ones are
// in got, in the order sent (a short tail, which a pipe never gives, and any record that
// is not believable are dropped); -1 once the pipe is drained (errno EAGAIN) or at its
// end (errno 0).
inline constexpr size_t kReadAtOnce = 32;
ssize_t readPartReports(int fd, PartReport (&got)[kReadAtOnce]);

}  // namespace tftp

#endif
