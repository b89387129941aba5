// The network part's reports as the privileged part takes them: the input is what a
// network part that parsed a hostile server's packets (or was taken over) wrote into
// the pipe. Every record goes where the privileged part sends it: the terminal meter
// (on a clock that steps 300 ms a record), and a learned path into the choice of window
// and server time-out, and through a path record and back.
// Invariants: nothing is undefined; a window stays within 1..bound; a record decodes to
// the figures encoded.
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "part_report.h"
#include "path_record.h"
#include "window_pacing.h"
#include "terminal_meter.h"

namespace {

struct StepClock : tftp::Clock {
  int64_t now = 0;
  int64_t nowMs() override { return now += 300; }
};

void takeLearned(const tftp::PathFigures &f) {
  const unsigned w = tftp::chooseWindow(65535, f, f.blocks);
  if (w < 1 || w > 65535) __builtin_trap();
  tftp::serverWaitMs(f, w, 1468, 6000, 255000);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(69);
  tftp::PathRecord rec;
  tftp::encodePathRecord(server, f, 5000, &rec);
  tftp::PathFigures back{};
  if (tftp::decodePathRecord(&rec, sizeof rec, server, 5000, &back) &&
      memcmp(&back, &f, sizeof f) != 0)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A pipe holds 64 KiB: more than a reader takes in a fuzz run.
  size = std::min<size_t>(size, 32 * 1024);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  if (size > 0 && write(fds[1], data, size) != static_cast<ssize_t>(size)) __builtin_trap();
  close(fds[1]);
  StepClock clock;
  tftp::TerminalMeter meter(true, "remote", clock, [](const std::string &) {});
  for (;;) {
    tftp::PartReport got[tftp::kReadAtOnce];
    const ssize_t n = tftp::readPartReports(fds[0], got);
    if (n < 0) break;
    if (static_cast<size_t>(n) > tftp::kReadAtOnce) __builtin_trap();
    for (ssize_t i = 0; i < n; ++i) {
      const tftp::PartReport &rep = got[i];
      if (rep.kind == tftp::kReportProgress) meter.update(rep.bytes, rep.total);
      if (rep.kind == tftp::kReportLearned) takeLearned(rep.path);
    }
  }
  close(fds[0]);
  meter.failed(11, "127.0.0.2", "/tmp/x");
  return 0;
}
