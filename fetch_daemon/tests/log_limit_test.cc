// The per-uid log limits and the escaping of requesters' texts, on a clock of the test's.
#include "log_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace tftpd {
namespace {

// One uid's flood: a burst passes, the rest of the window is counted, and the first
// line of the next window carries the count; another uid is never held back by it.
TEST(LogLimiterTest, a_flood_from_one_uid_is_cut_to_a_burst_per_window_and_counted) {
  LogLimiter l;
  uint32_t suppressed = 99;
  int passed = 0;
  for (int i = 0; i < 10000; ++i) passed += l.allow(1000, i / 10, &suppressed) ? 1 : 0;
  EXPECT_EQ(passed, kLogBurst);  // all within the first second
  EXPECT_TRUE(l.allow(0, 500, &suppressed)) << "root's line";
  EXPECT_TRUE(l.allow(1001, 500, &suppressed)) << "another user's line";
  EXPECT_FALSE(l.allow(1000, kLogIntervalMs - 1, &suppressed));
  ASSERT_TRUE(l.allow(1000, kLogIntervalMs, &suppressed));
  EXPECT_EQ(suppressed, 10000u - kLogBurst + 1);
  EXPECT_TRUE(l.allow(1000, kLogIntervalMs + 1, &suppressed));
  EXPECT_EQ(suppressed, 0u) << "said once";
}

// A flood that stops is still counted: the window's end is found where the daemon waits.
TEST(LogLimiterTest, a_window_that_ended_with_lines_held_back_is_reported_once) {
  LogLimiter l;
  uint32_t suppressed = 0;
  for (int i = 0; i < kLogBurst + 7; ++i) l.allow(42, 0, &suppressed);
  int64_t uid = 0;
  EXPECT_FALSE(l.takeEnded(kLogIntervalMs - 1, &uid, &suppressed));
  ASSERT_TRUE(l.takeEnded(kLogIntervalMs, &uid, &suppressed));
  EXPECT_EQ(uid, 42);
  EXPECT_EQ(suppressed, 7u);
  EXPECT_FALSE(l.takeEnded(kLogIntervalMs, &uid, &suppressed));
  EXPECT_TRUE(l.allow(42, kLogIntervalMs, &suppressed));
  EXPECT_EQ(suppressed, 0u);
}

TEST(EscapeTest, control_characters_become_octal_escapes_never_cut_in_half) {
  const struct {
    std::string in;
    size_t outSize;
    const char *out;
  } cases[] = {
      {"/tmp/a.cfg", 64, "/tmp/a.cfg"},
      {"x\nMar  1 tftpd: forged", 64, "x#012Mar  1 tftpd: forged"},
      {"tab\there\r", 64, "tab#011here#015"},
      {"del\x7f esc\x1b", 64, "del#177 esc#033"},
      {"h\xc3\xa9llo", 64, "h\xc3\xa9llo"},
      {"ab\n", 5, "ab"},  // no room for the whole escape: stops before it
      {"ab\n", 7, "ab#012"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char out[64];
    EXPECT_STREQ(escapeControls(c.in.c_str(), c.in.size() + 1, out, c.outSize), c.out);
  }
  // A field without its end is read no further than its size.
  const char field[4] = {'a', '\n', 'b', 'c'};
  EXPECT_STREQ(Escaped<4>(field).c_str(), "a#012bc");
}

}  // namespace
}  // namespace tftpd
