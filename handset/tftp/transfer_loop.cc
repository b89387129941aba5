#include "transfer_loop.h"

namespace tftp {

LoopEnd runTransfer(Receiver &rx, LoopIo &io) {
  static uint8_t buf[kMaxDatagram + 1];  // one more than allowed: a longer block shows
  uint64_t shown = rx.bytes();
  const auto running = [&] { return rx.state() == Receiver::State::kRunning; };
  while (running()) {
    if (rx.bytes() != shown) {
      shown = rx.bytes();
      io.progress(rx.bytes(), rx.announcedSize());
    }
    const int64_t now = io.nowMs(), deadline = rx.deadlineMs();
    if (now >= deadline) {
      rx.onTimeout();
      continue;
    }
    switch (io.wait(deadline - now)) {
      case LoopIo::kStop:
        return LoopEnd::kStopped;
      case LoopIo::kWaitFailed:
        return LoopEnd::kSocketFailed;
      case LoopIo::kTimeUp:
        continue;
      case LoopIo::kReadable:
        break;
    }
    // Drain what is queued, but never past the deadline of a transfer that makes no
    // progress: a flood must not hold it open.
    while (running()) {
      sockaddr_in from{}, refused{};
      const ssize_t n = io.receive(buf, sizeof buf, &from, &refused);
      if (n == LoopIo::kNone) break;
      if (n == LoopIo::kRefused)
        rx.onRefused(from, refused);
      else if (n < 0)
        return LoopEnd::kSocketFailed;
      else
        rx.onDatagram(buf, static_cast<size_t>(n), from);
      if (io.nowMs() >= rx.deadlineMs()) break;
    }
  }
  return LoopEnd::kFinished;
}

}  // namespace tftp
