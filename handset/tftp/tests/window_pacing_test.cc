// How fast a fetch goes from what the last one learned of the path: its window, its
// block size and the time-out it asks of the server, as tables.
#include "window_pacing.h"

#include <gtest/gtest.h>

#include "tftp_test_support.h"

namespace tftp {
namespace {

using tftptest::Remembered;

// The window of the next fetch from what the last one saw, within tftp.windowsize.
TEST(WindowChoice, follows_the_path_within_the_bound) {
  const auto path = [](unsigned window, uint32_t lossPpm, uint32_t srttMs, uint32_t flags = 0) {
    PathFigures f = Remembered(window);
    f.lossPpm = lossPpm;
    f.srttUs = srttMs * 1000;
    f.flags = flags;
    return f;  // the path's own round trip: 9 ms
  };
  struct Case {
    const char *what;
    unsigned bound;
    PathFigures path;
    uint32_t rnd;
    unsigned window;
  } cases[] = {
      {"nothing remembered: the start", 1024, {}, 0, kStartWindow},
      {"... lowered at random by a quarter at most", 1024, {}, 4, 92},
      {"... and never above the bound", 8, {}, 3, 8},
      {"a lock-step bound stays lock-step", 1, path(32, 0, 10), 0, 1},
      {"nothing lost and no queue: four times the last", 1024, path(64, 0, 10), 0, 256},
      {"clean: twice the last", 1024, path(128, 20000, 10), 0, 256},
      {"clean at the bound: the bound", 64, path(64, 0, 10), 0, 64},
      {"a little loss, as on a lossy link: twice still", 1024, path(128, 40000, 10), 0, 256},
      {"round trips a little above the path's own are no queue", 1024, path(64, 0, 25), 0, 256},
      {"some loss: the same", 1024, path(256, 80000, 10), 0, 256},
      {"heavy loss without a queue is the radio's: the same", 1024, path(256, 150000, 10), 0, 256},
      {"no queue: never below the start, whatever the loss", 1024, path(16, 500000, 10), 0,
       kStartWindow},
      {"a queue (round trips far above the path's own): half", 1024, path(128, 0, 60), 0, 64},
      {"... never below the least", 1024, path(4, 0, 60), 0, kMinWindow},
      {"a fetch too short to fill its window says nothing of a larger one", 1024,
       path(256, 0, 10, kPathLimited), 0, 256},
      {"... but its queue counts", 1024, path(256, 0, 60, kPathLimited), 0, 128},
      {"randomised below the choice", 1024, path(128, 20000, 10), 8, 248},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseWindow(c.bound, c.path, c.rnd), c.window);
  }
}

// The block size from the path: larger for a lock-step server, whose round trip is paid
// per block, as far as the loss remembered lets a block's fragments arrive.
TEST(BlockChoice, a_lock_step_server_gets_blocks_of_several_fragments) {
  const auto path = [](uint32_t flags, uint32_t lossPpm) {
    PathFigures f = Remembered(16);
    f.flags = flags;
    f.lossPpm = lossPpm;
    return f;
  };
  PathFigures queuedLockStep = path(kPathLockStep, 0);
  queuedLockStep.srttUs = 60000;  // the path's own: 9 ms
  struct Case {
    const char *what;
    unsigned mtuBlock;
    PathFigures path;
    unsigned blksize;
  } cases[] = {
      {"nothing remembered: the MTU's", 1468, {}, 1468},
      {"a windowed server: the MTU's", 1468, path(0, 0), 1468},
      {"lock-step, nothing lost: the most fragments", 1468, path(kPathLockStep, 0),
       kLockStepFragments * 1480 - 12},
      {"lock-step, 3 % lost: still six", 1468, path(kPathLockStep, 30000), 6 * 1480 - 12},
      {"lock-step, 8 % lost: two fragments", 1468, path(kPathLockStep, 80000), 2 * 1480 - 12},
      {"lock-step, heavy loss: the MTU's", 1468, path(kPathLockStep, 300000), 1468},
      {"a path that dropped fragments: the MTU's", 1468, path(kPathLockStep | kPathNoFragments, 0),
       1468},
      {"no option asked (512): none", 512, path(kPathLockStep, 0), 512},
      {"a queue (round trips far above the path's own): the MTU's", 1468, queuedLockStep, 1468},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chooseBlksize(c.mtuBlock, c.path), c.blksize);
  }
}

TEST(ServerWait, follows_the_path_but_never_gives_up_before_us) {
  PathFigures slow = Remembered(16);
  slow.srttUs = 200000;  // a crowded queue: 200 +- 25 ms
  slow.rttvarUs = 25000;
  slow.rateBps = 500000;
  struct Case {
    const char *what;
    PathFigures path;
    unsigned window;
    unsigned wait;
    int64_t giveUp = 6000;
  } cases[] = {
      {"nothing remembered: four of the server's resends in our silence allowed", {}, 16, 300},
      {"a fast path: the least that keeps the server's give-up past ours", Remembered(), 8, 100},
      // 2 x (200 + 4 x 25) ms and 1 block of 1468 bytes at 500 kB/s.
      {"a queue: twice the remembered time-out and the window's passage", slow, 1, 602, 30000},
      {"... but four of the server's resends in our silence allowed", slow, 16, 300},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serverWaitMs(c.path, c.window, 1468, c.giveUp, 1000), c.wait);
  }
}

}  // namespace
}  // namespace tftp
