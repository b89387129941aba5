// The transfer program's meter for a fetch run by hand at a terminal: how far it is as
// the network part's reports come, the whole at 100 % once it is in place, or one line
// naming why it failed. Not at a terminal (under the daemon) it says nothing. The clock
// and where the text goes are the caller's, so a scripted clock drives it in tests.
#ifndef HANDSET_TFTP_TERMINAL_METER_H
#define HANDSET_TFTP_TERMINAL_METER_H

#include <cstdint>
#include <functional>
#include <string>

#include "progress_meter.h"
#include "tftp_receiver.h"

namespace tftp {

class TerminalMeter {
 public:
  // Takes each piece of text as it is to appear (standard error in the program).
  using Show = std::function<void(const std::string &)>;

  // The fetch of remote starts now, on clock.
  TerminalMeter(bool tty, const char *remote, Clock &clock, Show show);
  // A report: bytes so far of total (0: not announced).
  void update(uint64_t bytes, uint64_t total);
  // Fetched and renamed into place at local: the last line, with the size now there.
  void fetched(const char *local);
  // Ended with exit status code: the open line ended, then the cause (note: what the
  // fetch met that says more than the status, or nullptr).
  void failed(int code, const char *server, const char *local, const Cause *note = nullptr);

  // Why a fetch from server into local ended with exit status code, in words.
  static std::string cause(int code, const char *server, const char *local,
                           const Cause *note = nullptr);
  // What a fetch from server met, in words.
  static std::string describe(const Cause &note, const char *server);

 private:
  bool tty_;
  const char *remote_;
  Clock &clock_;
  Show show_;
  tftpc::ProgressMeter meter_;
  uint64_t bytes_ = 0, total_ = 0;
};

// The program's clock: the monotonic one.
class MonotonicClock : public Clock {
 public:
  int64_t nowMs() override;
};

}  // namespace tftp

#endif
