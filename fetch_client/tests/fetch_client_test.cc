// The fetch client call against a scripted daemon at /var/tmp/tftpClientSock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <pthread.h>
#include <thread>

#include "fetch_client/fetch_client.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_sock_path.h"
#include "testkit.h"

namespace {

// Tests play both ends of the request socket in one process: daemon() binds the daemon's path and
// serves one datagram on its own thread, while the test's thread makes the client call. That
// thread fills the caller's message and seenFrom_, so both may be read only after it is joined. It
// also removes the socket path when done, which lets a table test start a new daemon for its next
// row. The client names its endpoint after the process id, so the path is known beforehand and can
// be occupied before a call or checked after it.
class FetchClientTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    openlog("requester", 0, LOG_USER);
    endpoint_ = "/usr/tmp/" + std::to_string(getpid());
  }
  // A daemon that answers one request with the given status (or not at all, status < -1).
  std::thread daemon(int status, TftpClientMsg *seen) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a;
    const socklen_t aLen = secSock_address(&a, TFTP_CLIENT_SOCK_PATH);
    // Bound before the thread starts: a request sent as soon as daemon() returns waits in the
    // socket's queue, even if the thread has not reached recvfrom yet.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), aLen), 0);
    // The thread holds the bare seen pointer and this, so the fixture and the caller's message
    // must outlive it.
    return std::thread([=, this] {
      TftpClientMsg m{};
      sockaddr_un from{};
      socklen_t len = sizeof from;
      recvfrom(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len);
      *seen = m;
      // A sender without a bound name yields a length that covers the family alone; sun_path is
      // then not read.
      seenFrom_ = len > offsetof(sockaddr_un, sun_path) ? from.sun_path : "";
      m.status = status;
      // The exit notice carries nothing but its status, whereas the other replies echo the request
      // with the status changed.
      if (status == TFTP_EXITING) memset(&m, 0, sizeof m), m.status = TFTP_EXITING;
      if (status >= -1) sendto(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), len);
      close(fd_);
      // bind fails on a path that already exists, so the next daemon() depends on this.
      unlink(TFTP_CLIENT_SOCK_PATH);
    });
  }
  int fd_ = -1;
  std::string endpoint_;
  std::string seenFrom_;  // the address the request came from
};

TEST_F(FetchClientTest, outcomes_by_reply_status) {
  struct Case {
    int reply, result, out;
    const char *line;  // expected syslog text, or null
    int priority;
  };
  // Texts are logged for statuses 1 to 23 alone: 24 and 269 reach out without a line. 100 is the
  // exit notice, which turns the result into -1 and leaves out at -1.
  const Case cases[] = {
      {0, 0, 0, nullptr, 0},
      {2, 0, 2, "downloading cfg.xml failed: File not found[2]", LOG_ERR},
      // The daemon's interim disk-full reply: the call returns with it.
      {4, 0, 4, "downloading cfg.xml failed: Server has problem[4]", LOG_ERR},
      {269, 0, 269, nullptr, 0},
      {24, 0, 24, nullptr, 0},
      {100, -1, -1, "GetFileUsingTFTPWithPriority(): tftpd exited, closing the channel", LOG_CRIT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reply);
    TftpClientMsg seen{};
    std::thread d = daemon(c.reply, &seen);
    // No row expects 7, so a match below proves that the call wrote out.
    int out = 7;
    EXPECT_EQ(GetFileUsingTFTPWithPriority("cfg.xml", "/tmp/cfg.xml", 1, 1, 0, 5, &out), c.result);
    d.join();
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(seen.msgType, TC_REQUEST);
    EXPECT_EQ(seen.wantReply, 1);
    EXPECT_EQ(seen.secureType, 1);
    EXPECT_EQ(seen.priority, 5);
    EXPECT_STREQ(seen.srcFile, "cfg.xml");
    EXPECT_STREQ(seen.dstFile, "/tmp/cfg.xml");
    EXPECT_FALSE(Exists(endpoint_)) << "nothing left at the endpoint path";
    if (c.line != nullptr) {
      auto l = WaitForSyslog(c.line);
      ASSERT_TRUE(l);
      EXPECT_EQ(l->priority, c.priority);
    }
  }
  EXPECT_TRUE(WaitForSyslog("GetFileUsingTFTPWithPriority(file=cfg.xml)"));
}

TEST_F(FetchClientTest, no_daemon_stale_endpoint_and_no_wait) {
  // With no daemon, the call still binds its endpoint over this file and fails at connect; leaving
  // the call then removes the endpoint.
  WriteFile(endpoint_, "stale");
  int out = 7;
  EXPECT_EQ(GetFileUsingTFTP("a", "/tmp/a", 1, 0, 0, &out), -1);
  EXPECT_EQ(out, -1);
  EXPECT_FALSE(Exists(endpoint_));

  TftpClientMsg seen{};
  // Any status below -1 keeps the daemon silent, so the call can return here only because it does
  // not wait.
  std::thread d = daemon(-5, &seen);
  EXPECT_EQ(GetFileUsingTFTP("a", "/tmp/a", 2, 0, 1, &out), 0);
  d.join();
  EXPECT_EQ(out, -1);
  EXPECT_EQ(seen.wantReply, 0) << "a wait other than 1 asks for no reply";
  EXPECT_EQ(seen.serverSel, 1);
  EXPECT_FALSE(Exists(endpoint_));
}

// Whatever stands at the endpoint path, the daemon is asked from that path itself. What
// an earlier process of the caller's left there goes without a word; what another user
// planted is put out of the way, and said so.
TEST_F(FetchClientTest, the_daemon_sees_the_endpoint_path_whatever_stood_there) {
  struct Case {
    const char *what;
    std::function<void(const std::string &)> plant;
    const char *warning;  // after "GetFileUsingTFTPWithPriority(): PATH: ", or "" for none
  };
  const Case cases[] = {
      {"nothing", [](const std::string &) {}, ""},
      {"our stale socket", [](const std::string &p) { close(handset::BoundUnixSocket(p)); }, ""},
      {"our stale file", [](const std::string &p) { WriteFile(p, "stale"); }, ""},
      {"a file of uid 65534",
       [](const std::string &p) {
         handset::RunAsNobody([&] { return close(open(p.c_str(), O_CREAT | O_WRONLY, 0666)); });
       },
       "a file of uid 65534 stood there, not a socket of ours: replaced"},
      {"a folder of uid 65534",
       [](const std::string &p) { handset::RunAsNobody([&] { return mkdir(p.c_str(), 0777); }); },
       "a folder of uid 65534 stood there, not a socket of ours: moved aside to /usr/tmp/."},
  };
  const std::string prefix = "GetFileUsingTFTPWithPriority(): " + endpoint_ + ": ";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant(endpoint_);
    TftpClientMsg seen{};
    std::thread d = daemon(0, &seen);
    int out = 7;
    EXPECT_EQ(GetFileUsingTFTPWithPriority("cfg.xml", "/tmp/cfg.xml", 1, 0, 0, 0, &out), 0);
    d.join();
    EXPECT_EQ(out, 0);
    // A call that fell back to a private name would also get its answer; the sender's address
    // tells the two apart.
    EXPECT_EQ(seenFrom_, endpoint_);
    EXPECT_FALSE(Exists(endpoint_)) << "nothing left at the endpoint path";
    const auto warnings = WarningsSinceLastCall(prefix);
    ASSERT_TRUE(warnings);
    if (c.warning[0] == '\0') {
      EXPECT_TRUE(warnings->empty()) << (*warnings)[0];
    } else {
      ASSERT_EQ(warnings->size(), 1u);
      // Matched as a prefix, since the name a folder is moved aside to is not fixed beyond
      // "/usr/tmp/.".
      EXPECT_EQ((*warnings)[0].rfind(prefix + c.warning, 0), 0u) << (*warnings)[0];
    }
  }
}

// A caller breaks off the wait with a signal whose handler does not restart calls.
TEST_F(FetchClientTest, interrupted_receive_is_not_retried) {
  struct sigaction sa {};
  // An empty handler is enough: it keeps SIGUSR1 from ending the process, yet still lets the
  // signal interrupt a blocked receive.
  sa.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);  // no SA_RESTART
  TftpClientMsg seen{};
  std::thread d = daemon(-5, &seen);  // takes the request, never answers
  std::atomic<bool> returned{false};
  // Aimed at this thread, because a signal to the process could be delivered to another one and
  // leave the receive blocked.
  const pthread_t caller = pthread_self();
  std::thread interrupter([&] {
    // Signals start once the request has been taken, so they cannot break off the send instead.
    d.join();
    // Again and again, in case the first signal lands before the receive starts.
    for (int i = 0; i < 100 && !returned; ++i) {
      pthread_kill(caller, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  int out = 7;
  EXPECT_EQ(GetFileUsingTFTPWithPriority("cfg.xml", "/tmp/cfg.xml", 1, 0, 0, 0, &out), -1);
  returned = true;
  interrupter.join();
  // Restored after the join: with the default action back, a late SIGUSR1 would kill the test
  // process.
  signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(out, -1);
  EXPECT_STREQ(seen.srcFile, "cfg.xml");
  auto l = WaitForSyslog("GetFileUsingTFTPWithPriority():recv():failed:Interrupted system call");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->priority, LOG_ERR);
  EXPECT_FALSE(Exists(endpoint_));
}

TEST_F(FetchClientTest, over_long_names_are_refused) {
  int out = 7;
  EXPECT_EQ(GetFileUsingTFTP(std::string(255, 's').c_str(), "/tmp/a", 1, 0, 0, &out), -1);
  EXPECT_EQ(out, -1);
  // 5 + 252 = 257 characters, one over the limit of 256, as 255 is one over the source name's 254.
  // Both are refused before an endpoint is made.
  EXPECT_EQ(GetFileUsingTFTP("a", ("/tmp/" + std::string(252, 'd')).c_str(), 1, 0, 0, &out), -1);
  EXPECT_FALSE(Exists(endpoint_));
}

}  // namespace
