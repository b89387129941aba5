// Availability: no requester holds the daemon beyond its bounds. Another user stops its
// own transfer program or fills a disk under its own fetch, root floods the queue, and
// root's requests are still served within the stated bound, every one of them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "scripted_secd.h"

namespace tftpdtest {
namespace {

using handset::kNobody;
using scripted::ScriptedSecd;
using Clock = std::chrono::steady_clock;

constexpr const char *kHome = "/tmp/home";
// tftp.timeout_ms 300, tftp.retries 1: the progress deadline is 2 x 300 ms + 2 s.
constexpr int kDeadlineMs = 2600;

auto nonsecure = [](ScriptedSecd &s, const unsigned char *req, ssize_t) {
  scripted::answerLookup(SRVR_NONSECURE, s, req);
};

class AvailabilityTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WritePlatformConf(
        "network.readable = yes\nnetwork.first_pair = 127.0.0.2\ntftp.timeout_ms = 300\n"
        "tftp.retries = 1\n");
    WriteFile("/srv/tftp/f", "the file\n");
    mkdir(kHome, 0755);
    ASSERT_EQ(chown(kHome, kNobody, kNobody), 0);
  }
  // The transfer programs of uid (their name in /proc is "tftp").
  static std::vector<pid_t> TransfersOf(uid_t uid) {
    std::vector<pid_t> pids;
    DIR *d = opendir("/proc");
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      struct stat st;
      if (ReadFile(dir + "/comm") == "tftp\n" && stat(dir.c_str(), &st) == 0 && st.st_uid == uid)
        pids.push_back(atoi(e->d_name));
    }
    if (d != nullptr) closedir(d);
    return pids;
  }
  // Root's fetch of f into local: its status, and how long it waited in *ms.
  static int RootFetch(const std::string &local, int64_t *ms) {
    Requester r("/tmp/root-req");
    const auto t0 = Clock::now();
    r.Send(FetchRequest("f", local));
    auto answer = r.Receive(30000);
    *ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    return answer ? answer->status : -1;
  }
};

// As nobody: sends one request from kHome/ENDPOINT and returns the status of its last
// answer (or 100 + a step that failed). Between the send and the answers, during(fd).
int NobodyAsks(const TftpClientMsg &m, const char *endpoint, int answers,
               const std::function<void()> &during) {
  const int fd = handset::BoundUnixSocket(std::string(kHome) + "/" + endpoint);
  socklen_t toLen;
  const sockaddr_un to = handset::UnixAddress(TFTP_CLIENT_SOCK_PATH, &toLen);
  if (fd < 0) return 101;
  if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), toLen) != sizeof m)
    return 102;
  during();
  int status = 103;
  for (int i = 0; i < answers; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return 104;
    TftpClientMsg a{};
    if (recv(fd, &a, sizeof a, 0) != sizeof a) return 105;
    status = a.status;
  }
  return status;
}

// A user stops its own transfer program, and keeps sending it stops and continues: the
// daemon ends the whole transfer once it has been stopped for the progress deadline, and
// root's request, queued meanwhile, is answered within that bound.
TEST_F(AvailabilityTest, a_transfer_its_user_stops_holds_root_up_by_the_deadline_only) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"hang", "copy"});
  daemon_ = StartDaemon();
  const pid_t user = handset::StartAsNobody([] {
    return NobodyAsks(FetchRequest("f", std::string(kHome) + "/f"), "q", 1, [] {
      std::vector<pid_t> mine;
      for (int i = 0; i < 250 && (mine = TransfersOf(kNobody)).empty(); ++i) usleep(20000);
      // Stopped, with a moment's continue every 300 ms.
      for (int i = 0; i < 40 && !mine.empty(); ++i) {
        for (pid_t p : mine) kill(p, SIGSTOP);
        usleep(300000);
        for (pid_t p : mine) kill(p, SIGCONT);
        usleep(5000);
        mine = TransfersOf(kNobody);
      }
    });
  });
  ASSERT_TRUE(
      handset::WaitUntil([] { return !TransfersOf(kNobody).empty(); }, handset::Millis(5000)));
  int64_t waited = 0;
  EXPECT_EQ(RootFetch("/tmp/root-f", &waited), TFTP_OK);
  // The stops came in steps of 300 ms among 5 ms of running: the deadline and a margin
  // for a loaded machine.
  EXPECT_LT(waited, kDeadlineMs * 2 + 4000) << "root waited " << waited << " ms";
  EXPECT_EQ(handset::WaitChild(user), TFTP_CHILD_KILLED) << "the stopped transfer is ended";
  EXPECT_TRUE(TransfersOf(kNobody).empty()) << "nothing of the transfer is left";
  EXPECT_TRUE(Logged("transfer for uid 65534 stopped for its progress deadline: ended \n"));
  printf("root waited %lld ms behind a transfer its user stopped (deadline %d ms)\n",
         static_cast<long long>(waited), kDeadlineMs);
}

// A user's fetch meets a full disk every time: it is tried three times (two 4 s pauses
// with one server, passed on the daemon's clock alone), answered 4, and root's request
// queued behind it is served.
TEST_F(AvailabilityTest, another_users_full_disk_holds_root_up_by_three_tries_only) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"exit 4", "exit 4", "exit 4", "copy"});
  daemon_ = StartDaemon({"LD_PRELOAD=" FAIL_CALL_LIB, "SKIP_SLEEPS=/tmp/paused",
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  // Three interim answers, then the final one.
  const pid_t user = handset::StartAsNobody(
      [] { return NobodyAsks(FetchRequest("f", std::string(kHome) + "/f"), "q", 4, [] {}); });
  ASSERT_TRUE(handset::WaitUntil([] { return !TransferLog().empty(); }, handset::Millis(5000)));
  int64_t waited = 0;
  EXPECT_EQ(RootFetch("/tmp/root-f", &waited), TFTP_OK);
  const int64_t paused = atoll(ReadFile("/tmp/paused").c_str());
  // Two 4 s pauses: what passed for real while the daemon paused was not skipped.
  EXPECT_LE(paused, 8000);
  EXPECT_GT(paused, 7000);
  waited += paused;
  EXPECT_LT(waited, 8000 + 4000) << "root waited " << waited << " ms";
  EXPECT_EQ(handset::WaitChild(user), TFTP_DISK_FULL);
  EXPECT_EQ(TransferLog().size(), 4u);
  EXPECT_TRUE(Logged("disk full for uid 65534 after 3 tries: given up \n"));
  printf("root waited %lld ms behind another user's full disk (%lld ms of it paused)\n",
         static_cast<long long>(waited), static_cast<long long>(paused));
}

// Forty root requests at once, a quarter of them asking no answer, behind a slow fetch,
// while another user fills its share of the queue: every root request is fetched, every
// one that asks is answered 0, and a server query gets 0 whether it finds room or not.
TEST_F(AvailabilityTest, forty_root_requests_at_once_are_each_fetched_and_answered) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"slow 10", "copy"});
  daemon_ = StartDaemon();
  Requester first("/tmp/first");
  first.Send(FetchRequest("f", "/tmp/out-first"));
  ASSERT_TRUE(handset::WaitUntil([] { return !TransferLog().empty(); }, handset::Millis(5000)));
  // Another user's flood: 16 queued, the rest refused; then its server query.
  const pid_t flood = handset::StartAsNobody([] {
    const int fd = handset::BoundUnixSocket(std::string(kHome) + "/flood");
    socklen_t toLen;
    const sockaddr_un to = handset::UnixAddress(TFTP_CLIENT_SOCK_PATH, &toLen);
    for (int i = 0; i < 20; ++i) {
      TftpClientMsg m = FetchRequest("f", std::string(kHome) + "/f" + std::to_string(i), 0, 0);
      sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), toLen);
    }
    return NobodyAsks(ServerQuery(0), "query", 1, [] {});
  });
  std::vector<std::unique_ptr<Requester>> root;
  for (int i = 0; i < 40; ++i) {
    root.push_back(std::make_unique<Requester>("/tmp/r" + std::to_string(i)));
    root.back()->Send(FetchRequest("f", "/tmp/out" + std::to_string(i), 0, i % 4 == 3 ? 0 : 1));
  }
  Requester query("/tmp/query");
  query.Send(ServerQuery(0));
  EXPECT_EQ(handset::WaitChild(flood), TFTP_OK) << "the other user's query, the queue full";
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 3) continue;
    auto a = root[static_cast<size_t>(i)]->Receive(30000);
    ASSERT_TRUE(a) << "request " << i;
    EXPECT_EQ(a->status, TFTP_OK) << "request " << i;
  }
  auto q = query.Receive(30000);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status, TFTP_OK);
  EXPECT_STREQ(q->serverAddr, "127.0.0.2");
  // The ones that asked no answer were fetched too.
  ASSERT_TRUE(handset::WaitUntil([] { return Exists("/tmp/out39"); }, handset::Millis(20000)));
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(ReadFile("/tmp/out" + std::to_string(i)), "the file\n") << "request " << i;
  for (const std::string &line : DaemonLines())
    EXPECT_EQ(line.find("request from uid 0 refused"), std::string::npos) << line;
}

// secd ends while it verifies the fetched file (it took the request and will never
// answer): the daemon fails the request as soon as it sees secd gone, not after the
// request's whole reply time, and the installed copy stays.
TEST_F(AvailabilityTest, a_secd_that_ends_during_a_verification_is_not_waited_for) {
  std::atomic<bool> verifying{false};
  auto secd =
      std::make_unique<ScriptedSecd>([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
        if (reinterpret_cast<const SecReqHdr *>(req)->req_type == SEC_REQ_LOOKUP_SRVR)
          scripted::answerLookup(SRVR_SECURE, s, req);
        else
          verifying = true;  // never answered
      });
  FakeTransfers({"copy"});
  WriteFile("/srv/tftp/fw.bin.sgn", "a signed release\n");
  WriteFile("/tmp/fw.bin", "the verified copy\n");
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("fw.bin", "/tmp/fw.bin", TC_SECURE_SIGNED));
  ASSERT_TRUE(handset::WaitUntil([&] { return verifying.load(); }, handset::Millis(5000)));
  const auto t0 = Clock::now();
  secd.reset();
  auto a = r.Receive(10000);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  ASSERT_TRUE(a) << "answered long after secd ended";
  EXPECT_NE(a->status, TFTP_OK);
  EXPECT_LT(ms, 3000);
  EXPECT_EQ(ReadFile("/tmp/fw.bin"), "the verified copy\n");
  printf("answered %lld ms after secd ended, status %d\n", static_cast<long long>(ms),
         static_cast<int>(a->status));
}

}  // namespace
}  // namespace tftpdtest
