// The server list as server queries report it: each source in its order of preference,
// names through the real resolver, and the alarm after unreadable settings.
#include <gtest/gtest.h>
#include <signal.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "daemon_fixture.h"
#include "scripted_secd.h"

namespace tftpdtest {
namespace {

class ServerListTest : public DaemonTest {
 protected:
  // Status and the two slots' texts of a server query.
  struct Answer {
    int status;
    std::string slot0, slot1;
  };
  Answer Query() {
    Requester r("/tmp/req");
    Answer a{-1, "", ""};
    for (int slot : {0, 1}) {
      r.Send(ServerQuery(slot));
      auto m = r.Receive();
      if (!m) return a;
      // The later answer overwrites the earlier one, so a full Answer carries slot 1's status.
      a.status = m->status;
      (slot == 0 ? a.slot0 : a.slot1) = m->serverAddr;
    }
    return a;
  }
};

// One daemon serves all the cases while the settings change underneath it, so each case also
// checks that a query picks up the settings as they are now.
TEST_F(ServerListTest, sources_in_their_order_of_preference) {
  WriteHosts("127.0.0.1 localhost\n127.0.0.7 fw.handset.test\n");
  struct Case {
    const char *conf;
    Answer want;
  };
  const Case cases[] = {
      {"network.first_pair = 127.0.0.2 127.0.0.3\nnetwork.second_pair = 127.0.0.4 127.0.0.5\n",
       {0, "127.0.0.2", "127.0.0.3"}},
      {"network.first_pair = 0.0.0.0 127.0.0.3\nnetwork.second_pair = 127.0.0.4\n",
       {0, "127.0.0.4", "0.0.0.0"}},
      {"network.flags = 0x10000\nnetwork.second_pair = 127.0.0.4\nnetwork.first_name = 10.1.2.3\n",
       {0, "0.0.0.0", "0.0.0.0"}},
      {"network.first_name = 10.1.2.3\nnetwork.single_addr = 127.0.0.6\n",
       {0, "10.1.2.3", "0.0.0.0"}},
      {"network.first_name = fw.handset.test\n", {0, "127.0.0.7", "0.0.0.0"}},
      {"network.single_addr = 127.0.0.6\nnetwork.second_name = 10.4.4.4\n",
       {0, "127.0.0.6", "0.0.0.0"}},
      {"network.second_name = 10.4.4.4\n", {0, "10.4.4.4", "0.0.0.0"}},
      {"", {0, "0.0.0.0", "0.0.0.0"}},
  };
  daemon_ = StartDaemon();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    WritePlatformConf(std::string("network.readable = yes\n") + c.conf);
    const Answer a = Query();
    EXPECT_EQ(a.status, c.want.status);
    EXPECT_EQ(a.slot0, c.want.slot0);
    EXPECT_EQ(a.slot1, c.want.slot1);
  }
}

TEST_F(ServerListTest, load_server_only_after_a_fetch_that_allows_it) {
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\nstatus.load_server = "
      "127.0.0.9\n");
  FakeTransfers({"exit 0"});
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  daemon_ = StartDaemon();
  EXPECT_EQ(Query().slot0, "127.0.0.2");
  Requester r("/tmp/fetcher");
  r.Send(FetchRequest("f", "/tmp/f", 0, 1, 1));
  ASSERT_TRUE(r.Receive());
  EXPECT_EQ(TransferLog().at(0), "-s 127.0.0.9 f ./f 0");
  EXPECT_TRUE(Logged("trying to use load server 127.0.0.9  for this request"));
  const Answer a = Query();
  EXPECT_EQ(a.slot0, "127.0.0.9");
  EXPECT_EQ(a.slot1, "0.0.0.0");
  r.Send(FetchRequest("f", "/tmp/f", 0, 1, 0));
  ASSERT_TRUE(r.Receive());
  EXPECT_EQ(Query().slot0, "127.0.0.2");
  // A refused request sets it too, whichever way it says.
  r.Send(FetchRequest("f", "/tmp/f", 0, 1, 1));
  ASSERT_TRUE(r.Receive());
  r.Send(FetchRequest("f", "relative", 0, 1, 0));
  auto refused = r.Receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, TFTP_BAD_REQUEST);
  EXPECT_EQ(Query().slot0, "127.0.0.2") << "the refused request's serverSel 0 counts";
  // A slot outside the list answers as an empty one.
  r.Send(ServerQuery(7));
  auto m = r.Receive();
  ASSERT_TRUE(m);
  EXPECT_STREQ(m->serverAddr, "0.0.0.0");
}

TEST_F(ServerListTest, dns_failures_are_22_and_23) {
  // A DNS server on loopback that knows one name and denies the rest of its domain.
  handset::Process dns =
      Start({"/usr/sbin/dnsmasq", "--no-daemon", "--port=53", "--listen-address=127.0.0.5",
             "--bind-interfaces", "--no-resolv", "--no-hosts", "--local=/handset.test/",
             "--address=/known.handset.test/10.9.8.7", "--user=root", "--pid-file"});
  // One try of one second keeps a failing look-up well inside the 10 s that Receive waits.
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.5\noptions timeout:1 attempts:1\n");
  WriteHosts("127.0.0.1 localhost\n");
  ASSERT_TRUE(handset::WaitUntil(
      [] { return ReadFile("/proc/net/udp").find("0500007F:0035") != std::string::npos; },
      handset::Millis(3000)))
      << dns.errors();
  daemon_ = StartDaemon();
  WritePlatformConf("network.readable = yes\nnetwork.first_name = known.handset.test\n");
  Answer a = Query();
  EXPECT_EQ(a.status, 0) << dns.errors();
  EXPECT_EQ(a.slot0, "10.9.8.7");
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_name = nosuch.handset.test\nnetwork.single_addr = "
      "127.0.0.6\n");
  a = Query();
  EXPECT_EQ(a.status, 22);
  EXPECT_EQ(a.slot0, "0.0.0.0") << "the single address is not tried";
  // 1 is HOST_NOT_FOUND: the server answered and denied the name, which gives 22, whereas getting
  // no answer at all gives 23 below.
  EXPECT_TRUE(Logged("resolve --- error, h_errno = 1 \n"));
  EXPECT_TRUE(Logged("couldn't resolve the server's DNS name \n"));
  dns.signal(SIGTERM);
  dns.wait();
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n");
  a = Query();
  EXPECT_EQ(a.status, 23);
  EXPECT_TRUE(Logged("couldn't find a DNS server \n"));
  // Three look-ups by a child each, and no transfer: the SIGCHLD line is the transfer's.
  // Everything the daemon logged is in once its last line is.
  daemon_.signal(SIGTERM);
  daemon_.wait();
  // A count of zero proves nothing while lines may still be on their way, so the daemon's closing
  // line is awaited before counting.
  ASSERT_TRUE(WaitForSyslog([](const handset::SyslogLine &l) {
    return l.ident == "tftpd" && l.text.rfind("SIGTERM received...", 0) == 0;
  }));
  const auto lines = DaemonLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SIGCHILD received... \n"), 0);
}

// A DNS server that takes every query and never answers: the resolver would wait for
// its own time-outs (20 s here), the daemon must not.
TEST_F(ServerListTest, sigterm_during_a_silent_look_up_takes_effect_at_once) {
  // The test itself holds port 53 and never reads from the socket, so queries are accepted and
  // stay unanswered.
  const int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.6", &at.sin_addr);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
  // 10 s for each of 2 attempts makes up the 20 s of silence.
  WriteFile("/etc/resolv.conf", "nameserver 127.0.0.6\noptions timeout:10 attempts:2\n");
  WriteHosts("127.0.0.1 localhost\n");
  WritePlatformConf("network.readable = yes\nnetwork.first_name = fw.handset.test\n");
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  pollfd p{dns, POLLIN, 0};
  // The query's arrival shows the look-up under way: from here it stays silent for 20 s.
  ASSERT_EQ(poll(&p, 1, 5000), 1) << "the look-up reached the DNS server";
  // The clock starts only once the query has arrived, so the limit below measures the reaction to
  // SIGTERM and not the daemon's way to the look-up.
  const auto t0 = std::chrono::steady_clock::now();
  daemon_.signal(SIGTERM);
  const auto st = daemon_.wait(handset::Millis(5000));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_LT(ms, 1000);
  // The fetch wanted a reply by default, so its sender is the one owed the notice, in place of a
  // final answer.
  auto notice = r.Receive(1000);
  ASSERT_TRUE(notice) << "the exit notice";
  EXPECT_EQ(notice->status, TFTP_EXITING);
  close(dns);
}

// The alarm is asked for 15 s; the preload fires it after 150 ms and says what was asked.
TEST_F(ServerListTest, unreadable_settings_end_the_daemon_by_alarm_after_15_s) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\n");
  daemon_ = StartDaemon({"LD_PRELOAD=" FAIL_CALL_LIB, "FAST_ALARM=/tmp/alarms",
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_EQ(Query().slot1, "127.0.0.3");
  EXPECT_EQ(ReadFile("/tmp/alarms"), "") << "no alarm while the settings are readable";
  WritePlatformConf("network.readable = no\n");
  const auto t0 = std::chrono::steady_clock::now();
  const Answer a = Query();
  EXPECT_EQ(a.slot0, "127.0.0.2") << "the previous list stays in use";
  EXPECT_EQ(a.slot1, "127.0.0.3");
  const auto st = daemon_.wait(handset::Millis(20000));
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(st.signal, SIGALRM) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/alarms"), "15\n15\n") << "each slot's query asks for 15 s";
  EXPECT_GT(elapsed, std::chrono::milliseconds(140));
}

}  // namespace
}  // namespace tftpdtest
