// The progress meter's lines, on a scripted clock.
#include "progress_meter.h"

#include <gtest/gtest.h>

namespace {

using tftpc::ProgressMeter;
constexpr uint64_t kMiB = 1 << 20;

TEST(ProgressMeter, sizes_and_durations_read_as_people_write_them) {
  const std::pair<double, const char *> sizes[] = {
      {0, "0 B"},
      {812, "812 B"},
      {20 * 1024, "20 KiB"},
      {8.4 * kMiB, "8.4 MiB"},
      {1.25 * 1024 * kMiB, "1.2 GiB"},
  };
  for (const auto &[bytes, text] : sizes) EXPECT_EQ(ProgressMeter::size(bytes), text);
  const std::pair<int64_t, const char *> times[] = {
      {0, "0:00"}, {4400, "0:04"}, {751000, "12:31"}, {3723000, "1:02:03"}, {-5, "0:00"},
  };
  for (const auto &[ms, text] : times) EXPECT_EQ(ProgressMeter::duration(ms), text);
}

// 10 MiB at 1 MiB/s, sampled four times a second as tftpfetch does, then twice as fast:
// the rate and the time left follow within the window, and the last line says the whole.
TEST(ProgressMeter, a_transfer_with_a_known_size) {
  ProgressMeter m("tftpfetch: fw.bin", 1000);
  std::string line;
  uint64_t bytes = 0;
  int64_t now = 1000;
  for (int i = 0; i < 20; ++i) {  // 5 s at 1 MiB/s
    now += 250;
    bytes += kMiB / 4;
    line = m.update(bytes, 10 * kMiB, now);
  }
  EXPECT_EQ(line, "\rtftpfetch: fw.bin  50%  5.0 MiB of 10.0 MiB  1.0 MiB/s  0:05 left");
  for (int i = 0; i < 8; ++i) {  // 2 s at 2 MiB/s
    now += 250;
    bytes += kMiB / 2;
    line = m.update(bytes, 10 * kMiB, now);
  }
  // From the newest sample more than 3 s old: 1.25 s at 1 MiB/s and 2 s at 2, 5.25 MiB
  // in 3.25 s (the whole transfer's 1.3 would say nothing of the change); 1 MiB left.
  EXPECT_EQ(line, "\rtftpfetch: fw.bin  90%  9.0 MiB of 10.0 MiB  1.6 MiB/s  0:01 left");
  EXPECT_TRUE(m.open());
  EXPECT_EQ(m.finish(10 * kMiB, now + 500, "", true),
            "\rtftpfetch: fw.bin 100%  10.0 MiB in 0:08  1.3 MiB/s" +
                std::string(line.size() - 1 - 51, ' ') + "\n");
  EXPECT_FALSE(m.open());
  EXPECT_EQ(m.close(), "") << "nothing open, nothing to end";
}

TEST(ProgressMeter, edges) {
  // Before any byte: no rate, no time left.
  ProgressMeter m("x", 0);
  EXPECT_EQ(m.update(0, 100, 0), "\rx   0%  0 B of 100 B  0 B/s  --:-- left");
  // More than announced never reads above 100 %.
  EXPECT_EQ(m.update(150, 100, 1000).substr(0, 18), "\rx 100%  100 B of ");
  // No size announced: bytes and rate only, padded over the longer line before.
  const std::string unknown = m.update(300 * 1024, 0, 3000);
  EXPECT_EQ(unknown.substr(0, 22), "\rx 300 KiB  100 KiB/s ");
  EXPECT_EQ(unknown.find_last_not_of(' '), 21u - 1) << "blanks over the rest";
  // A count that goes back is the next server's transfer: its rate starts afresh.
  EXPECT_EQ(m.update(1024, 0, 4000), "\rx 1 KiB  0 B/s" + std::string(6, ' '));
  // The rate starts with the first sample, not with the request (which may have waited
  // its turn); the time left once a second of samples stands behind it.
  ProgressMeter w("w", 0);
  EXPECT_EQ(w.update(10 * 1024, 100 * 1024, 5000),
            "\rw  10%  10 KiB of 100 KiB  0 B/s  --:-- left");
  EXPECT_EQ(w.update(20 * 1024, 100 * 1024, 5500),
            "\rw  20%  20 KiB of 100 KiB  20 KiB/s  --:-- left");
  EXPECT_EQ(w.update(30 * 1024, 100 * 1024, 6000),
            "\rw  30%  30 KiB of 100 KiB  20 KiB/s  0:04 left ");
  // A size no rate could fetch in an int64_t of milliseconds: no estimate, no overflow.
  ProgressMeter h("h", 0);
  h.update(0, UINT64_MAX, 0);
  EXPECT_NE(h.update(1, UINT64_MAX, 2000).find("--:-- left"), std::string::npos);
  // A secure fetch: the transfer's last line waits for secd, then is completed.
  ProgressMeter s("tftpfetch: fw.bin", 0);
  EXPECT_EQ(s.finish(2 * kMiB, 2000, "; secd verifies it", false),
            "\rtftpfetch: fw.bin 100%  2.0 MiB in 0:02  1.0 MiB/s; secd verifies it");
  EXPECT_TRUE(s.open());
  EXPECT_EQ(s.finish(2 * kMiB, 2600, "; verified", true),
            "\rtftpfetch: fw.bin 100%  2.0 MiB in 0:03  788 KiB/s; verified" + std::string(8, ' ') +
                "\n");
}

}  // namespace
