/*
 * Turns the reports of a running fetch into terminal text, and its exit status into a sentence. A
 * report's figures are stored, then formatted by the progress meter and handed to the caller's
 * show function. The figures stored last serve the closing line when the size of the finished file
 * cannot be read.
 */
#include "terminal_meter.h"

#include <sys/stat.h>

#include <utility>

#include "secd_common/sec_clock.h"

namespace tftp {

// remote and clock are kept as a pointer and a reference, so both must outlive the meter. The
// clock is read here once, which sets the start of the fetch.
TerminalMeter::TerminalMeter(bool tty, const char *remote, Clock &clock, Show show)
    : tty_(tty),
      remote_(remote),
      clock_(clock),
      show_(std::move(show)),
      meter_(std::string("tftp: ") + remote + ":", clock.nowMs()) {}

void TerminalMeter::update(uint64_t bytes, uint64_t total) {
  bytes_ = bytes;
  total_ = total;
  if (tty_) show_(meter_.update(bytes, total, clock_.nowMs()));
}

void TerminalMeter::fetched(const char *local) {
  if (!tty_) return;
  // The file in place says the whole; the last report only what had come by then.
  struct stat st;
  // Falls back in order: the size on disk, the announced total, then the bytes last reported.
  const uint64_t size =
      stat(local, &st) == 0 ? static_cast<uint64_t>(st.st_size) : (total_ > 0 ? total_ : bytes_);
  show_(meter_.finish(size, clock_.nowMs(), "", true));
}

void TerminalMeter::failed(int code, const char *server, const char *local) {
  if (!tty_) return;
  show_(meter_.close() + "tftp: " + remote_ + ": " + cause(code, server, local) + " (exit " +
        std::to_string(code) + ")\n");
}

// Statuses 1 to 8 stand for the server's errors 0 to 7, so 2 reads "error 1 (file not found)". The
// statuses that can also have a local cause are caught by their own cases first, since the default
// would blame the server alone.
std::string TerminalMeter::cause(int code, const char *server, const char *local) {
  // The TFTP error codes 0..7 as RFC 1350 names them.
  static const char *const kServerErrors[] = {"not defined",
                                              "file not found",
                                              "access violation",
                                              "disk full or allocation exceeded",
                                              "illegal TFTP operation",
                                              "unknown transfer ID",
                                              "file already exists",
                                              "no such user"};
  struct stat st;
  switch (code) {
    case kExitDiskFull:
      return "the server answered error 3 (disk full or allocation exceeded), or the file does "
             "not fit here or within tftp.max_size";
    case kExitIllegal:
      return "the server answered error 4 (illegal TFTP operation), or its option "
             "acknowledgement was refused";
    case kExitConfine:
      return "the server answered error 7 (no such user), or the network part could not be "
             "started unprivileged";
    case kExitSocket:
      return "a socket call failed";
    case kExitTimeout:
      return std::string("no answer from ") + server + ", or its port is unreachable";
    case kExitShort:
      return "the server sent a packet too short to be TFTP";
    case kExitLocal:
      // lstat does not follow a link, so a link to a folder gets the general sentence.
      if (lstat(local, &st) == 0 && S_ISDIR(st.st_mode)) return std::string(local) + " is a folder";
      return std::string(local) + " cannot be created or written";
    case kExitLong:
      return "the server sent more than agreed or announced";
    case kExitTooLargeToVerify:
      return "larger than secd verifies (max_file_size in /etc/handset/secd.conf, 64 MiB by "
             "default)";
    default:
      if (code >= 1 && code <= 8)
        return "the server answered error " + std::to_string(code - 1) + " (" +
               kServerErrors[code - 1] + ")";
      return "failed";
  }
}

int64_t MonotonicClock::nowMs() {
  return secClock_monoMs();
}

}  // namespace tftp
