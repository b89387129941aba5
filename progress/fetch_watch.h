// What tftpfetch shows at a terminal while the fetch call waits, decided one look at the
// progress file at a time: how far this fetch's transfer is (drawn four times a second),
// that the daemon is busy with another request, that secd verifies a signed file once
// its transfer has ended, and the last line when the call returns. It only decides and
// formats; the caller looks at the file, reads the clock and writes the text, so a
// scripted clock drives it in tests.
#ifndef FETCH_CLIENT_FETCH_WATCH_H
#define FETCH_CLIENT_FETCH_WATCH_H

#include <cstdint>
#include <string>

#include "progress_file.h"
#include "progress_meter.h"

namespace tftpc {

class FetchWatch {
 public:
  // A fetch of remote into local (absolute, as the daemon was given it), asked at startMs;
  // secure: a signed fetch, which secd verifies after its transfer.
  FetchWatch(const std::string &remote, std::string local, bool secure, int64_t startMs);

  // One look at nowMs: the transfer in the progress file, nullptr when there is none.
  // The text to show now (often none).
  std::string step(int64_t nowMs, const tftp::Progress *progress);
  // The call returned at nowMs; fetched: with the file in place (and verified when
  // secure). The last text.
  std::string end(int64_t nowMs, bool fetched);
  // The wait was given up: the open line ended, and what becomes of the fetch.
  std::string stopped();

  // Whether the transfer at theirs (the progress file's LOCAL) is the fetch into local:
  // local itself, or a signed fetch's staging file in a private ".tftpd.*" folder beside it.
  static bool isOurs(const std::string &theirs, const std::string &local);

 private:
  std::string local_;
  bool secure_;
  ProgressMeter meter_;
  bool saidBusy_ = false, transferring_ = false, verifying_ = false, drawn_ = false;
  uint64_t lastBytes_ = 0, lastTotal_ = 0;
  int64_t lastChange_, drawnAt_ = 0;
};

}  // namespace tftpc

#endif
