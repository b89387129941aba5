#include "window_pacing.h"

#include <algorithm>

namespace tftp {

namespace {

// A round trip well above the path's own: a queue is building somewhere.
bool queued(const PathFigures &p) {
  return p.minRttUs > 0 && p.srttUs > 2 * p.minRttUs + 10000;
}
bool clean(const PathFigures &p) {
  return p.lossPpm <= 50000 && !queued(p);
}

}  // namespace

unsigned chooseWindow(unsigned bound, const PathFigures &path, uint32_t rnd) {
  if (bound <= 1) return 1;
  unsigned w = kStartWindow;
  if (path.window != 0 && queued(path)) {
    w = path.window / 2;
  } else if (path.window != 0) {
    w = path.window;
    if (clean(path) && (path.flags & kPathLimited) == 0)
      w = std::min(w * (path.lossPpm < 10000 ? 4u : 2u), 65535u);
    w = std::max(w, kStartWindow);
  }
  w -= rnd % (w / 4 + 1);
  w = std::max(w, kMinWindow);
  return std::min(w, bound);
}

unsigned chooseBlksize(unsigned mtuBlock, const PathFigures &path) {
  // In a queue a lost fragment loses the whole block: a crowd keeps to the MTU.
  if (mtuBlock <= 512 || path.window == 0 || (path.flags & kPathLockStep) == 0 ||
      (path.flags & kPathNoFragments) != 0 || queued(path))
    return mtuBlock;
  // A fragment carries the block's share of the UDP and TFTP headers (12 bytes).
  constexpr unsigned kHeaders = 12, kMaxBlockSize = 65464;
  const double kept = 1.0 - std::min(path.lossPpm, 1000000u) / 1e6;
  // The block's fragments and the acknowledgement all arrive at least three times in four
  // (no libm for a power: the program links libc alone).
  unsigned k = 1;
  double all = kept * kept * kept;  // k + 1 fragments and the acknowledgement
  while (k < kLockStepFragments && all >= 0.75) {
    ++k;
    all *= kept;
  }
  return std::min(k * (mtuBlock + kHeaders) - kHeaders, kMaxBlockSize);
}

unsigned serverWaitMs(const PathFigures &path, unsigned window, unsigned blksize, int64_t giveUpMs,
                      unsigned maxMs) {
  // The server's resends come after 1, 3, 7, 15 ... times its time-out: four of them
  // within our silence allowed (a lock-step server resends a lost block only on its own
  // time-out), and its give-up at 63 times not before ours.
  const int64_t floor = (giveUpMs + 59) / 60, ceiling = std::max(giveUpMs / 20, floor);
  int64_t wait = ceiling;
  if (path.window != 0 && path.srttUs > 0) {
    // Twice our time-out for one block, plus the window's own time through the path.
    wait = 2 * (static_cast<int64_t>(path.srttUs) + 4 * static_cast<int64_t>(path.rttvarUs)) / 1000;
    if (path.rateBps > 0)
      wait += static_cast<int64_t>(window) * blksize * 1000 / static_cast<int64_t>(path.rateBps);
  }
  wait = std::clamp(wait, floor, ceiling);
  return static_cast<unsigned>(std::min<int64_t>(wait, maxMs));
}

}  // namespace tftp
