// The reports between the transfer program's two parts: their pace, and that each one
// arrives whole through the pipe.
#include "part_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

TEST(ReportThrottle, four_reports_a_second_at_most) {
  struct Case {
    const char *what;
    std::vector<int64_t> at;
    std::vector<bool> due;
  };
  // In the second row 249 is refused and 250 passes, and the next quarter counts from 250, so 499
  // is refused and 500 passes.
  const Case cases[] = {
      {"the first at once, on any clock", {0}, {true}},
      {"then a quarter of a second apart",
       {0, 100, 249, 250, 499, 500},
       {true, false, false, true, false, true}},
      {"a long silence: the next at once", {1000, 9000, 9001}, {true, true, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh throttle per row, since its answers depend on the reports it let through before.
    tftp::ReportThrottle t;
    for (size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(t.due(c.at[i]), c.due[i]) << "at " << c.at[i];
  }
}

TEST(PartReport, records_arrive_whole_and_in_order) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // More records than one read takes, so the loop below has to read at least twice.
  const size_t sent = tftp::kReadAtOnce + 8;
  for (size_t i = 0; i < sent; ++i)
    tftp::sendPartReport(p[1], tftp::PartReport{tftp::kReportProgress, 0, i * 512, 99999, {}});
  tftp::PathFigures learned{};
  learned.window = 16;
  tftp::sendPartReport(p[1], tftp::PartReport{tftp::kReportLearned, 0, 0, 0, learned});

  tftp::PartReport got[tftp::kReadAtOnce];
  std::vector<tftp::PartReport> all;
  // A negative count ends the loop; with the write end still open that means the pipe is empty for
  // now.
  for (ssize_t n; (n = tftp::readPartReports(p[0], got)) >= 0;) {
    EXPECT_LE(static_cast<size_t>(n), tftp::kReadAtOnce);
    all.insert(all.end(), got, got + n);
  }
  EXPECT_EQ(errno, EAGAIN) << "drained, not ended";
  ASSERT_EQ(all.size(), sent + 1);
  for (size_t i = 0; i < sent; ++i) EXPECT_EQ(all[i].bytes, i * 512);
  EXPECT_EQ(all.back().kind, tftp::kReportLearned);
  EXPECT_EQ(all.back().path.window, 16u);

  // With the last write end closed, the same -1 comes with errno 0 instead of EAGAIN, which is how
  // a reader tells the end from a pause.
  close(p[1]);
  EXPECT_EQ(tftp::readPartReports(p[0], got), -1);
  EXPECT_EQ(errno, 0) << "the network part has ended";
  close(p[0]);
}

}  // namespace
