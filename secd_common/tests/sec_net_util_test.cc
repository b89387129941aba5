/*
 * Checks the three calls that read and switch a descriptor's blocking mode, both by their results
 * and by what they log. The log is part of the contract here: success is silent, and a failure
 * writes one line that tells which step failed. The fixture therefore turns the source prefix on
 * before each test and off afterwards, as the flag outlives the test.
 */
#include "secd_common/sec_net_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <set>
#include <string>

#include "secd_common/sec_log.h"
#include "testkit.h"

namespace {

class SocketModeTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("tftpcl");
    log_setShowSource(1);  // the line numbers identify the failing step
    log_setSyslog(0);
  }
  void TearDown() override { log_setShowSource(0); }
};

TEST_F(SocketModeTest, fresh_socket_switches_both_ways) {
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(s, 0);
  handset::FdCapture cap;
  EXPECT_EQ(isBlocking(s), 1);
  EXPECT_EQ(setNonBlocking(s), 0);
  EXPECT_EQ(isBlocking(s), 0);
  EXPECT_EQ(setNonBlocking(s), 0) << "already non-blocking is still success";
  EXPECT_EQ(setBlocking(s), 0);
  EXPECT_EQ(isBlocking(s), 1);
  EXPECT_EQ(setBlocking(s), 0);
  EXPECT_EQ(cap.text(), "") << "success logs nothing";
  close(s);
}

TEST_F(SocketModeTest, failures_log_their_step) {
  const int closedFd = 4000;  // far above anything the test opens
  ASSERT_EQ(fcntl(closedFd, F_GETFL), -1);
  struct Case {
    int (*call)(int);
    int fd, result;
    std::string line;
  };
  // The source's line numbers are not pinned (any edit moves them): each line has one,
  // and no two steps share it.
  const std::string t = "tftpcl:EROR:secd_common/sec_net_util[N]";
  const std::string c = std::to_string(closedFd);
  // The setters return 1 on failure, but isBlocking returns 0, the same as for a non-blocking
  // descriptor, so only the log line tells the two apart.
  const Case cases[] = {
      {isBlocking, -1, 0, t + ":isBlocking: invalid sock -1\n"},
      {setBlocking, -1, 1, t + ":setBlocking: invalid sock -1\n"},
      {setNonBlocking, -1, 1, t + ":setNonBlocking: invalid sock -1\n"},
      {isBlocking, closedFd, 0, t + ":isBlocking: fcntl() F_GETFL failed on sock " + c + "\n"},
      {setBlocking, closedFd, 1, t + ":setBlocking: fcntl() F_GETFL failed on sock " + c + "\n"},
      {setNonBlocking, closedFd, 1,
       t + ":setNonBlocking: fcntl() F_GETFL failed on sock " + c + "\n"},
  };
  const std::regex number(R"(\[([0-9]+)\])");
  std::set<std::string> lines;
  for (const Case &k : cases) {
    handset::FdCapture cap;
    EXPECT_EQ(k.call(k.fd), k.result);
    // The match results point into this string, so it must be a named variable that outlives them.
    const std::string text = cap.text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, number)) << text;
    // Two steps that logged the same number would merge in the set and leave it with fewer than
    // six entries.
    lines.insert(m[1]);
    EXPECT_EQ(std::regex_replace(text, number, "[N]", std::regex_constants::format_first_only),
              k.line);
  }
  EXPECT_EQ(lines.size(), std::size(cases)) << "every step its own line";
  log_setShowSource(0);
  handset::FdCapture cap;
  isBlocking(-1);
  EXPECT_EQ(cap.text(), "tftpcl:EROR:isBlocking: invalid sock -1\n");
}

// F_SETFL replaces all the changeable status flags at once, so a setter has to start from the
// current ones. Writing O_NONBLOCK or 0 alone would lose O_APPEND.
TEST_F(SocketModeTest, other_status_flags_survive_on_an_append_file) {
  const int fd = open("/tmp/append", O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(isBlocking(fd), 1);
  EXPECT_EQ(setNonBlocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  EXPECT_EQ(setBlocking(fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  close(fd);
}

// Zero is the lowest valid descriptor. Its mode depends on how the test was started, so only the
// absence of the complaint is checked.
TEST_F(SocketModeTest, descriptor_zero_is_valid) {
  handset::FdCapture cap;
  isBlocking(0);
  EXPECT_EQ(cap.text().find("invalid sock"), std::string::npos);
}

}  // namespace
