// Signals: the exit notice, a stopped child, and prompt reactions in every wait.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>

#include "daemon_fixture.h"
#include "scripted_secd.h"

namespace tftpdtest {
namespace {

using scripted::ScriptedSecd;

// Each test brings the daemon into one state (idle, waiting on secd, or waiting on a transfer),
// sends it a signal, and checks what the requesters receive, how soon the daemon ends and with
// what status. The scripted secd and the fake transfer plan are in place before the daemon starts,
// since a fetch goes first to secd and then to the transfer program. Where the state matters, the
// test polls until it can be seen from outside, in /proc, in a file or in secd's request count,
// and only then sends the signal.
class SignalTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  }
  // Compares the whole comm text with its newline, so a longer name such as "tftpd" does not
  // match. A zombie keeps its comm, so a transfer that has ended still counts until it is reaped.
  static bool TransferRunning() {
    // The transfer program runs as /sbin/tftp, so its name in /proc is "tftp".
    DIR *d = opendir("/proc");
    bool found = false;
    // When opendir fails, d is null, the loop is skipped and the answer is false.
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr && !found;) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      found = ReadFile(std::string("/proc/") + e->d_name + "/comm") == "tftp\n";
    }
    if (d != nullptr) closedir(d);
    return found;
  }
};

// Takes every request for a server lookup, without looking at its type. It captures nothing, so
// the tests can share it.
auto nonsecure = [](ScriptedSecd &s, const unsigned char *req, ssize_t) {
  scripted::answerLookup(SRVR_NONSECURE, s, req);
};

TEST_F(SignalTest, sigterm_during_a_transfer_sends_the_exit_notice) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"hang"});
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  // The signal must find the daemon waiting on the transfer; sent earlier, it could land in the
  // secd exchange, which another test covers.
  ASSERT_TRUE(handset::WaitUntil([] { return TransferRunning(); }, handset::Millis(5000)));
  const auto t0 = std::chrono::steady_clock::now();
  daemon_.signal(SIGTERM);
  size_t len = 0;
  auto notice = r.Receive(3000, &len);
  ASSERT_TRUE(notice);
  // The planned transfer hangs for good, so a notice within a second shows that the daemon did not
  // wait for it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(len, sizeof(TftpClientMsg));
  TftpClientMsg want{};
  want.status = TFTP_EXITING;
  EXPECT_EQ(memcmp(&*notice, &want, sizeof want), 0) << "all zero but the status";
  const auto st = daemon_.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  // The line says 99 with a transfer in progress and 0 when idle (see the last test), while the
  // process exits with 0 in both cases.
  EXPECT_TRUE(Logged("SIGTERM received...tftpClient is exiting 99 \n"));
  EXPECT_TRUE(handset::WaitUntil([] { return !TransferRunning(); }, handset::Millis(3000)))
      << "the child is stopped";
  EXPECT_TRUE(Exists(TFTP_CLIENT_SOCK_PATH)) << "the socket file stays";
}

// Requests waiting in the queue behind the fetch in progress are told too, and a flood
// meanwhile never keeps SIGTERM from taking effect.
TEST_F(SignalTest, sigterm_notifies_every_queued_requester) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"hang"});
  daemon_ = StartDaemon();
  Requester r("/tmp/req"), queued("/tmp/queued"), quiet("/tmp/quiet");
  r.Send(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(handset::WaitUntil([] { return TransferRunning(); }, handset::Millis(5000)));
  queued.Send(FetchRequest("g", "/tmp/g"));
  for (int i = 0; i < 100; ++i) quiet.Send(FetchRequest("h", "/tmp/h", 0, 0));
  // Root's requests are never refused: they wait in its share of the queue, then in the
  // socket.
  auto early = queued.Receive(300);
  EXPECT_FALSE(early) << "the queued request waits";
  const auto t0 = std::chrono::steady_clock::now();
  daemon_.signal(SIGTERM);
  for (Requester *who : {&r, &queued}) {
    auto notice = who->Receive(3000);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->status, TFTP_EXITING);
  }
  const auto st = daemon_.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  for (const std::string &line : DaemonLines())
    EXPECT_EQ(line.find("requests queued"), std::string::npos) << line;
}

TEST_F(SignalTest, sigterm_during_a_secd_exchange_takes_effect_at_once) {
  ScriptedSecd secd([](ScriptedSecd &, const unsigned char *, ssize_t) {});  // never answers
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  // A counted request means that the daemon has sent its lookup and is now waiting for an answer
  // that never comes.
  ASSERT_TRUE(handset::WaitUntil([&] { return secd.requests > 0; }, handset::Millis(5000)));
  const auto t0 = std::chrono::steady_clock::now();
  daemon_.signal(SIGTERM);
  auto notice = r.Receive(3000);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->status, TFTP_EXITING);
  const auto st = daemon_.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
}

// With nothing in progress, one requester at most gets the notice: the last one that wanted a
// reply, whether it sent a fetch or a query.
TEST_F(SignalTest, exit_notice_follows_the_last_fetch_request) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"exit 0"});
  struct Case {
    const char *what;
    int wantReply;
    bool queryAfter;
    const char *noticeTo;  // null: no notice
  };
  const Case cases[] = {
      {"answered long ago, still notified", 1, false, "/tmp/req"},
      {"a later query takes the notice", 1, true, "/tmp/query"},
      {"no reply wanted, no notice", 0, false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    daemon_ = StartDaemon();
    Requester r("/tmp/req"), q("/tmp/query");
    r.Send(FetchRequest("f", "/tmp/f", 0, c.wantReply));
    // Without a reply, the transfer's log line is the only sign that the daemon has taken up the
    // request.
    if (c.wantReply != 0)
      ASSERT_TRUE(r.Receive());
    else
      ASSERT_TRUE(handset::WaitUntil([] { return !TransferLog().empty(); }, handset::Millis(5000)));
    if (c.queryAfter) {
      q.Send(ServerQuery(0));
      ASSERT_TRUE(q.Receive());
    }
    daemon_.signal(SIGTERM);
    EXPECT_TRUE(daemon_.wait().exited);
    // A notice is queued before the daemon ends.
    auto atReq = r.Receive(0), atQuery = q.Receive(0);
    // Both sockets are checked each time, so a notice to the wrong one fails too. For
    // "/tmp/query", atReq must be empty and atQuery filled; for null, both must be empty.
    EXPECT_EQ(atReq.has_value(), c.noticeTo != nullptr && strcmp(c.noticeTo, "/tmp/req") == 0);
    EXPECT_EQ(atQuery.has_value(), c.noticeTo != nullptr && strcmp(c.noticeTo, "/tmp/query") == 0);
    // A line left here would satisfy the next wait on TransferLog() before that case's transfer
    // had run.
    unlink("/tmp/fake-tftp.log");
  }
}

TEST_F(SignalTest, sigusr2_during_a_transfer_changes_nothing) {
  ScriptedSecd secd(nonsecure);
  // The marker file tells the test when to signal, and the half second of sleep leaves time for
  // the signal to arrive while the script runs. Status 7 then shows that the daemon kept waiting
  // until the script's own end.
  WriteFile("/tmp/slow.sh", "#!/bin/sh\n: > /tmp/slow.started\nsleep 0.5\nexit 7\n", 0755);
  UseTransferProgram("/tmp/slow.sh");
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(WaitForFile("/tmp/slow.started"));  // the transfer runs
  daemon_.signal(SIGUSR2);
  auto m = r.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 7);
}

// A child the daemon did not start (inherited across its exec) is reaped when it ends,
// and leaves the next transfer's status alone.
TEST_F(SignalTest, an_unrelated_child_is_reaped) {
  ScriptedSecd secd(nonsecure);
  FakeTransfers({"exit 3"});
  // The shell puts sleep in the background and then becomes the daemon by exec. The pid stays the
  // same, so sleep is now a child that the daemon never started.
  daemon_ = Start({"/bin/sh", "-c", std::string("sleep 0.3 & exec ") + TFTPCLIENT_BIN});
  ASSERT_TRUE(WaitForSigcont(daemon_.pid()));
  ASSERT_TRUE(Logged("SIGCHILD received... \n"));
  // Counts the ended but unreaped processes whose parent is the daemon.
  auto zombies = [&] {
    int n = 0;
    DIR *d = opendir("/proc");
    for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string stat = ReadFile(std::string("/proc/") + e->d_name + "/stat");
      // The name in parentheses may itself hold spaces or parentheses, so the fields are counted
      // from the last ')'. In "57 (sleep) Z 41 ...", close + 2 points at "Z 41", giving state Z
      // and parent 41.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid);
      n += ppid == daemon_.pid() && state == 'Z';
    }
    if (d != nullptr) closedir(d);
    return n;
  };
  // The line comes just before the reaping: allow the daemon that moment.
  EXPECT_TRUE(handset::WaitUntil([&] { return zombies() == 0; }, handset::Millis(2000)));
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  auto m = r.Receive();
  ASSERT_TRUE(m);
  // 3 is the planned transfer's status; sleep's own would have been 0.
  EXPECT_EQ(m->status, 3);
  EXPECT_TRUE(handset::WaitUntil([&] { return zombies() == 0; }, handset::Millis(2000)));
}

// Each change of the transfer child's state is a SIGCHLD and logs its line: a stop, a
// continue and the end; the daemon's own helper children (here the folder opener of a
// fetch for another user) log nothing.
TEST_F(SignalTest, every_state_change_of_the_transfer_child_is_logged) {
  ScriptedSecd secd(nonsecure);
  WriteFile("/srv/tftp/f", "data");
  FakeTransfers({"hold /tmp/go"});
  daemon_ = StartDaemon();
  const auto lines = [this] {
    const auto all = DaemonLines();
    return std::count(all.begin(), all.end(), "SIGCHILD received... \n");
  };
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(handset::WaitUntil([] { return TransferRunning(); }, handset::Millis(5000)));
  const pid_t child = handset::ChildOf(daemon_.pid());
  ASSERT_GT(child, 0);
  EXPECT_EQ(lines(), 0);
  struct Step {
    const char *what;
    std::function<void()> act;
    long lines;
  };
  const Step steps[] = {
      {"stopped", [&] { kill(child, SIGSTOP); }, 1},
      {"continued", [&] { kill(child, SIGCONT); }, 2},
      {"ended", [] { WriteFile("/tmp/go", ""); }, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_TRUE(handset::WaitUntil([&] { return lines() == s.lines; }, handset::Millis(3000)))
        << lines();
  }
  auto m = r.Receive(5000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 0) << "a stop and a continue end nothing";
  EXPECT_EQ(ReadFile("/tmp/f"), "data");
  // A fetch for uid 65534 into its own folder: a helper opens the folder as that user.
  mkdir("/tmp/nobody", 0755);
  ASSERT_EQ(chown("/tmp/nobody", handset::kNobody, handset::kNobody), 0);
  FakeTransfers({"copy"});
  const int status = handset::RunAsNobody([] {
    Requester n("/tmp/nobody/req");
    n.Send(FetchRequest("f", "/tmp/nobody/f"));
    auto a = n.Receive(5000);
    return a ? a->status : 99;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile("/tmp/nobody/f"), "data");
  // The transfer's end: one line more; the helper's: none.
  EXPECT_TRUE(handset::WaitUntil([&] { return lines() == 4; }, handset::Millis(2000)));
  EXPECT_FALSE(handset::WaitUntil([&] { return lines() > 4; }, handset::Millis(300))) << lines();
}

// No secd or transfer plan is set up, because no request is sent.
TEST_F(SignalTest, sigterm_while_idle_ends_at_once) {
  daemon_ = StartDaemon();
  const auto t0 = std::chrono::steady_clock::now();
  daemon_.signal(SIGTERM);
  const auto st = daemon_.wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_TRUE(Logged("SIGTERM received...tftpClient is exiting 0 \n"));
}

}  // namespace
}  // namespace tftpdtest
