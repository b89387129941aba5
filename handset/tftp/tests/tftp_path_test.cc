// What the transfer program remembers of a server's path, in root's /run of a handset:
// a record it finds is used (the first request is sent again after about a round trip,
// not a second), one that is missing, stale, damaged or not its own is ignored, and
// concurrent fetches never leave a torn one. And a server whose port is unreachable is
// given up after a few of our sends, not after the whole silence.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include "path_record.h"
#include "tftp_fixture.h"
#include "window_pacing.h"

namespace tftptest {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Server(const char *addr) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(69);
  inet_pton(AF_INET, addr, &a.sin_addr);
  return a;
}

tftp::PathFigures Fast() {
  tftp::PathFigures f{};
  f.srttUs = 2000;
  f.rttvarUs = 500;
  f.minRttUs = 1000;
  f.window = 16;
  f.rateBps = 10000000;
  f.blocks = 1000;
  return f;
}

class PathTest : public TftpTest {
 protected:
  void SetUp() override {
    TftpTest::SetUp();
    // One second of silence allowed: a request that is not sent again before it ends
    // used no record.
    WritePlatformConf("tftp.timeout_ms = 1000\ntftp.retries = 0\n");
  }
  static std::string RecordPath() { return std::string(tftp::kPathDir) + "/127.0.0.3-69"; }
};

// Which records are believed is loadPath's decision, shown here for each kind in the
// folder the program uses; two fetches show the program acting on it: a record it finds
// is used, a stale one (its age counted on the program's own clock) is not.
TEST_F(PathTest, a_record_is_used_and_one_missing_stale_damaged_or_not_ours_is_ignored) {
  const sockaddr_in server = Server("127.0.0.3");
  const int64_t now = tftp::bootTimeMs();
  const auto good = [&] { ASSERT_TRUE(tftp::savePath(tftp::kPathDir, server, Fast(), now)); };
  const auto stale = [&] {
    ASSERT_TRUE(tftp::savePath(tftp::kPathDir, server, Fast(), now - tftp::kPathMaxAgeMs - 1));
  };
  // A damaged time at the far end of the range: ignored, never an overflow.
  const auto ancient = [&] {
    ASSERT_TRUE(tftp::savePath(tftp::kPathDir, server, Fast(), INT64_MIN + 1));
  };
  struct Case {
    const char *what;
    std::function<void()> plant;
    bool used;
  };
  const Case cases[] = {
      {"missing", [] {}, false},
      {"used", good, true},
      {"stale", stale, false},
      {"saved at the start of time", ancient, false},
      {"damaged",
       [&] {
         good();
         const int fd = open(RecordPath().c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, "x", 1, 30), 1);
         close(fd);
       },
       false},
      {"a link to a good record",
       [&] {
         ASSERT_TRUE(tftp::savePath("/tmp/elsewhere", server, Fast(), now));
         mkdir(tftp::kPathDir, 0700);
         ASSERT_EQ(symlink("/tmp/elsewhere/127.0.0.3-69", RecordPath().c_str()), 0);
       },
       false},
      {"another user's",
       [&] {
         good();
         ASSERT_EQ(chown(RecordPath().c_str(), 65534, 65534), 0);
       },
       false},
      {"in a folder others may write",
       [&] {
         good();
         ASSERT_EQ(chmod(tftp::kPathDir, 0777), 0);
       },
       false},
  };
  const auto replant = [this](const std::function<void()> &plant) {
    RunToSuccess({"/bin/rm", "-rf", tftp::kPathDir, "/tmp/elsewhere"});
    plant();
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    replant(c.plant);
    tftp::PathFigures f{};
    ASSERT_EQ(tftp::loadPath(tftp::kPathDir, server, tftp::bootTimeMs(), &f), c.used);
    if (c.used) {
      EXPECT_EQ(f.srttUs, Fast().srttUs);
    }
  }
  {
    SCOPED_TRACE("a fetch finding a record");
    replant(good);
    EXPECT_GE(RequestsToASilentServer("/tmp/out"), 4)
        << "sent again after about a round trip: 20, 60, 140 ... ms";
  }
  {
    SCOPED_TRACE("a fetch finding a stale record");
    replant(stale);
    EXPECT_EQ(RequestsToASilentServer("/tmp/out"), 1) << "the first wait is the whole second";
  }
}

TEST_F(PathTest, a_fetch_leaves_a_record_and_concurrent_writers_never_tear_it) {
  Peer peer("127.0.0.3", [](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Data(1, "small"));
    p.Receive(500);
  });
  const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe();
  const sockaddr_in server = Server("127.0.0.3");
  tftp::PathFigures f{};
  ASSERT_TRUE(tftp::loadPath(tftp::kPathDir, server, tftp::bootTimeMs(), &f));
  EXPECT_NE(f.flags & tftp::kPathLimited, 0u) << "one block says nothing of a window";
  struct stat st1;
  ASSERT_EQ(stat(tftp::kPathDir, &st1), 0);
  EXPECT_EQ(st1.st_mode & 0777, 0700u);

  // Writers racing each other and a reader: every read finds a whole record.
  std::vector<pid_t> writers;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      tftp::PathFigures mine = Fast();
      mine.window = 8 + static_cast<unsigned>(i);
      for (int n = 0; n < 300; ++n)
        tftp::savePath(tftp::kPathDir, server, mine, tftp::bootTimeMs());
      _exit(0);
    }
    writers.push_back(pid);
  }
  int reads = 0, whole = 0;
  for (bool running = true; running && reads < 20000; ++reads) {
    whole += tftp::loadPath(tftp::kPathDir, server, tftp::bootTimeMs(), &f) ? 1 : 0;
    running = false;
    for (pid_t pid : writers) running = running || waitpid(pid, nullptr, WNOHANG) == 0;
  }
  for (pid_t pid : writers) waitpid(pid, nullptr, 0);
  EXPECT_EQ(whole, reads) << "a read found a torn or missing record";
  EXPECT_TRUE(Leftovers(tftp::kPathDir).empty()) << "no temporary left behind";
}

// A windowed server on a radio link: a seventh of the blocks it sends lost, at random and
// without a queue. The record the first fetch leaves shows the loss, and the next
// fetch asks no smaller a window: loss that is not congestion shrinks nothing.
TEST_F(PathTest, a_record_learnt_on_a_lossy_link_does_not_slow_the_next_fetch) {
  WritePlatformConf("tftp.blksize = 512\n");
  RunToSuccess({"/bin/rm", "-rf", tftp::kPathDir});
  constexpr uint32_t kBlocks = 300;  // of 512 bytes; the last one 100
  const std::string content = Pattern((kBlocks - 1) * 512 + 100, 3);
  uint32_t sends = 0;
  const auto lost = [&sends] { return (++sends * 2654435761u >> 16) % 7 == 0; };
  unsigned asked[2] = {0, 0};
  tftp::PathFigures after[2] = {};
  int queuedTries = 0;
  for (int fetch = 0; fetch < 2; ++fetch) {
    SCOPED_TRACE(fetch == 0 ? "the first fetch" : "the next one");
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        auto rrq = p.Receive();
        if (!rrq) return;
        const unsigned window = AskedNumber(*rrq, "windowsize", 1);
        asked[fetch] = window;
        p.Send(Oack({{"windowsize", std::to_string(window)}}));
        for (int stalls = 0; stalls < 20;) {
          auto a = p.ReceiveOnTid(2000);
          if (!a) {
            ++stalls;
            continue;
          }
          if (Opcode(*a) != 4 || Block(*a) >= kBlocks) return;  // the last block's: done
          for (uint32_t k = Block(*a) + 1u; k < Block(*a) + 1u + window && k <= kBlocks; ++k) {
            if (!lost())
              p.Send(Data(static_cast<uint16_t>(k),
                          std::string_view(content).substr((k - 1) * 512, 512)));
          }
        }
      });
      const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
      ASSERT_TRUE(st.exited && st.code == 0) << st.describe();
    }
    EXPECT_TRUE(ReadFile("/tmp/out") == content);
    ASSERT_TRUE(
        tftp::loadPath(tftp::kPathDir, Server("127.0.0.3"), tftp::bootTimeMs(), &after[fetch]));
    // A busy machine that holds the peer can make the round trips look like a queue
    // building (over twice the path's own and 10 ms), after which a smaller window is
    // right: the loss alone is what is judged, so the first fetch goes again, a few times
    // at most, until its record shows no queue.
    const tftp::PathFigures &a = after[0];
    if (fetch == 0 && a.srttUs > 2 * a.minRttUs + 10000 && ++queuedTries < 4) {
      printf("the first fetch met a queue (round trip %u us, the path's own %u): again\n", a.srttUs,
             a.minRttUs);
      RunToSuccess({"/bin/rm", "-rf", tftp::kPathDir});
      --fetch;
    }
  }
  // A seventh is lost; how much of it the record counts depends on the timing.
  EXPECT_GT(after[0].lossPpm, 50000u) << "the record shows the loss";
  // Each window asked is its choice less a random quarter at most.
  EXPECT_GE(asked[0], tftp::kStartWindow * 3 / 4) << "nothing remembered: the start";
  EXPECT_GE(asked[1], after[0].window * 3 / 4);
  EXPECT_GE(after[0].window, tftp::kStartWindow) << "the loss shrank nothing";
  EXPECT_GE(after[1].window, after[0].window);
}

// Whether this system names who sent an ICMP port unreachable: the kernel does;
// qemu-user 7.2 passes the error on but leaves its offender's address zero, so there the
// program rightly takes it for a stranger's.
bool IcmpOffenderReported() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(69);
  inet_pton(AF_INET, "127.0.0.4", &to.sin_addr);
  bool named = false;
  if (sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == 1) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 1000);
    alignas(cmsghdr) char control[256];
    uint8_t data[8];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) >= 0) {
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sockaddr_in offender;
        memcpy(&offender, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof offender);
        named = offender.sin_family == AF_INET;
      }
    }
  }
  close(fd);
  return named;
}

TEST_F(PathTest, a_server_whose_port_is_unreachable_is_given_up_after_three_sends) {
  if (!IcmpOffenderReported())
    GTEST_SKIP() << "this system does not say who sent an ICMP error (qemu-user leaves it zero)";
  // Nobody listens on 127.0.0.4: each request is answered by a port unreachable.
  WritePlatformConf("tftp.timeout_ms = 1000\ntftp.retries = 5\n");
  for (bool remembered : {false, true}) {
    SCOPED_TRACE(remembered ? "a fast path remembered" : "nothing remembered");
    RunToSuccess({"/bin/rm", "-rf", tftp::kPathDir});
    if (remembered) {
      ASSERT_TRUE(tftp::savePath(tftp::kPathDir, Server("127.0.0.4"), Fast(), tftp::bootTimeMs()));
    }
    const auto t0 = Clock::now();
    const auto st = Fetch("127.0.0.4", "f", "/tmp/out");
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_TRUE(st.exited && st.code == 11) << st.describe();
    // The request and two resends: a measured time-out apart (20 + 40 ms) when a path is
    // remembered, else the refusal's round trip, 50 ms at least, doubling (50 + 100 ms),
    // so that a server restarting has a moment to come back. The whole silence would be
    // 6 s.
    if (!remembered) {
      EXPECT_GE(ms, 150 - 10);
    }
    EXPECT_LT(ms, 1000) << "a host that is gone is left at once";
  }
}

}  // namespace
}  // namespace tftptest
