// A wait keeps its length with 64-bit time on both targets, fortified or not.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include "compat/ppoll.h"

namespace {

int64_t nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

TEST(CompatPpoll, a_200_ms_wait_lasts_200_ms) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  for (const bool withFd : {true, false}) {
    SCOPED_TRACE(withFd ? "on a descriptor" : "a plain sleep");
    pollfd fd{p[0], POLLIN, 0};
    const timespec ts{0, 200 * 1000000L};
    const int64_t start = nowMs();
    EXPECT_EQ(compat_ppoll(withFd ? &fd : nullptr, withFd ? 1 : 0, &ts, &mask), 0);
    const int64_t took = nowMs() - start;
    EXPECT_GE(took, 199);
    EXPECT_LT(took, 5000);
  }
  // Seconds count too: the tv_sec half is where a 32-bit reading goes wrong first.
  pollfd fd{p[0], POLLIN, 0};
  const timespec ts{1, 0};
  const int64_t start = nowMs();
  EXPECT_EQ(compat_ppoll(&fd, 1, &ts, &mask), 0);
  EXPECT_GE(nowMs() - start, 999);
  // Ready at once when there is something to read.
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(compat_ppoll(&fd, 1, &ts, &mask), 1);
  close(p[0]);
  close(p[1]);
}

}  // namespace
