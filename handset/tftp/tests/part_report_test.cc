// The reports between the transfer program's two parts: their pace, and that each one
// arrives whole through the pipe.
#include "part_report.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace {

// Times are milliseconds handed in by the caller, so no clock is read. The quarter second counts
// from the last report that was due, not from one refused: after 0, 249 is refused and 250 passes;
// then 499 is only 249 later and waits for 500.
TEST(ReportThrottle, four_reports_a_second_at_most) {
  struct Case {
    const char *what;
    std::vector<int64_t> at;
    std::vector<bool> due;
  };
  const Case cases[] = {
      {"the first at once, on any clock", {0}, {true}},
      {"then a quarter of a second apart",
       {0, 100, 249, 250, 499, 500},
       {true, false, false, true, false, true}},
      {"a long silence: the next at once", {1000, 9000, 9001}, {true, true, false}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new throttle for each row, since it remembers its last report.
    tftp::ReportThrottle t;
    for (size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(t.due(c.at[i]), c.due[i]) << "at " << c.at[i];
  }
}

TEST(PartReport, records_arrive_whole_and_in_order) {
  int p[2];
  // Nothing is read until every record is sent, so the pipe must hold them all. Without O_NONBLOCK
  // the last read of the loop would wait forever, as the write end is still open.
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  // Eight more than one read can take, so the loop below has to read more than once.
  const size_t sent = tftp::kReadAtOnce + 8;
  // The byte count doubles as a sequence number: the third record carries 1024.
  for (size_t i = 0; i < sent; ++i)
    tftp::sendPartReport(p[1], tftp::PartReport{tftp::kReportProgress, 0, i * 512, 99999, {}});
  tftp::PathFigures learned{};
  learned.window = 16;
  tftp::sendPartReport(p[1], tftp::PartReport{tftp::kReportLearned, 0, 0, 0, learned});

  tftp::PartReport got[tftp::kReadAtOnce];
  std::vector<tftp::PartReport> all;
  for (ssize_t n; (n = tftp::readPartReports(p[0], got)) >= 0;) {
    EXPECT_LE(static_cast<size_t>(n), tftp::kReadAtOnce);
    all.insert(all.end(), got, got + n);
  }
  EXPECT_EQ(errno, EAGAIN) << "drained, not ended";
  // Fatal on a mismatch, because the indexing below would run past a shorter vector.
  ASSERT_EQ(all.size(), sent + 1);
  for (size_t i = 0; i < sent; ++i) EXPECT_EQ(all[i].bytes, i * 512);
  EXPECT_EQ(all.back().kind, tftp::kReportLearned);
  EXPECT_EQ(all.back().path.window, 16u);

  // With the last write end closed, an empty pipe reads as ended: still -1, but errno 0 instead of
  // EAGAIN.
  close(p[1]);
  EXPECT_EQ(tftp::readPartReports(p[0], got), -1);
  EXPECT_EQ(errno, 0) << "the network part has ended";
  close(p[0]);
}

// A network part that was taken over may write any bytes into the pipe: only records an
// honest one could send are believed, the others are dropped and the rest still arrive.
TEST(PartReport, only_believable_records_are_taken) {
  tftp::PathFigures path{};
  path.srttUs = 2000;
  path.rttvarUs = 500;
  path.minRttUs = 1500;
  path.window = 64;
  path.blocks = 1000;
  // Changes a copy, so each row differs from the believable path in its own field alone.
  const auto with = [&](auto change) {
    tftp::PathFigures p = path;
    change(p);
    return tftp::PartReport{tftp::kReportLearned, 0, 0, 0, p};
  };
  tftp::Cause note{};
  note.kind = tftp::kCauseOackRefused;
  note.option = tftp::kOptBlksize;
  note.reason = tftp::kWhyAboveAsked;
  struct Case {
    const char *what;
    tftp::PartReport r;
    bool believed;
  };
  // The bad values sit past a limit: a window is at most 65535, and 1000001 lost per million is
  // more than all. An hour is 3600000000 us, which fits 32 bits only unsigned, hence the u.
  const Case cases[] = {
      {"progress", {tftp::kReportProgress, 0, 512, 4096, {}}, true},
      {"unfiltered", {tftp::kReportUnfiltered, 0, 0, 0, {}}, true},
      {"confinement failed with an errno", {tftp::kReportConfineFailed, EPERM, 0, 0, {}}, true},
      {"confinement failed without one", {tftp::kReportConfineFailed, 0, 0, 0, {}}, false},
      {"confinement failed past any errno",
       {tftp::kReportConfineFailed, 1u << 20, 0, 0, {}},
       false},
      {"a learned path", with([](tftp::PathFigures &) {}), true},
      {"a path without a window", with([](tftp::PathFigures &p) { p.window = 0; }), false},
      {"a window past the protocol's", with([](tftp::PathFigures &p) { p.window = 70000; }), false},
      {"unknown flags", with([](tftp::PathFigures &p) { p.flags = 4; }), false},
      {"more lost than sent", with([](tftp::PathFigures &p) { p.lossPpm = 1000001; }), false},
      {"an hour's round trip", with([](tftp::PathFigures &p) { p.srttUs = 3600u * 1000000; }),
       false},
      {"a note", tftp::packNote(note), true},
      {"a note of no known cause", {tftp::kReportNote, 99, 0, 0, {}}, false},
      {"a kind of no report", {77, 0, 0, 0, {}}, false},
  };
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  size_t believed = 0;
  for (const Case &c : cases) {
    EXPECT_EQ(tftp::believable(c.r), c.believed) << c.what;
    // Sent whatever the verdict, so that the read below has records to drop.
    tftp::sendPartReport(p[1], c.r);
    believed += c.believed ? 1 : 0;
  }
  tftp::PartReport got[tftp::kReadAtOnce];
  // Five of the fourteen rows are believed, and a single read must return them all; a table with
  // more than kReadAtOnce such rows would need a loop.
  EXPECT_EQ(tftp::readPartReports(p[0], got), static_cast<ssize_t>(believed));
  EXPECT_EQ(got[0].kind, tftp::kReportProgress);
  close(p[0]);
  close(p[1]);
}

}  // namespace
