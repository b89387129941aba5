// The progress file's line, as the transfer program writes it and tftpfetch reads it.
#include "progress_file.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tftp::Progress;

TEST(ProgressFile, a_line_reads_back_as_written) {
  const Progress cases[] = {
      {30723, 30723, "/tmp/slow"},
      {0, 0, "/tmp/no size announced"},  // a blank in LOCAL is part of it
      {UINT64_MAX, UINT64_MAX, "/a/.tftpd.x1/f"},
  };
  for (const Progress &p : cases) {
    SCOPED_TRACE(p.local);
    const std::string line = tftp::formatProgress(p);
    EXPECT_EQ(line.back(), '\n');
    Progress got;
    ASSERT_TRUE(tftp::parseProgress(line.c_str(), &got));
    EXPECT_EQ(got.bytes, p.bytes);
    EXPECT_EQ(got.total, p.total);
    EXPECT_EQ(got.local, p.local);
  }
  EXPECT_EQ(tftp::formatProgress({1, 2, "/tmp/x"}), "1 2 /tmp/x\n");
}

TEST(ProgressFile, what_is_not_a_line_of_ours_is_refused) {
  // Too long for a reader to take whole: not written at all.
  EXPECT_EQ(tftp::formatProgress({1, 2, "/" + std::string(5000, 'a')}), "");
  Progress got;
  for (const char *bad : {"", "planted", "12", "12 34", "x 1 /tmp/a", "1 x /tmp/a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tftp::parseProgress(bad, &got));
  }
}

}  // namespace
