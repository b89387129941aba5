// The transfer program against real servers on loopback: tftpd-hpa and atftpd.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>

#include "confine.h"
#include "tftp_fixture.h"

namespace tftptest {
namespace {

class RealServerTest : public TftpTest {};

// Whether the UDP socket bound at ADDRESS:PORT (as /proc/net/udp writes it) has a
// datagram waiting.
bool RequestQueuedAt(const std::string &local) {
  std::istringstream in(handset::HandsetTest::ReadFile("/proc/net/udp"));
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local) return queues.substr(queues.find(':') + 1) != "00000000";
  }
  return false;
}

TEST_F(RealServerTest, sizes_arrive_whole_with_and_without_options) {
  handset::Process server = StartHpa("127.0.0.2");
  const size_t sizes[] = {0, 511, 512, 513, 1468, 1469, 1 << 20};
  const char *confs[] = {"", "tftp.blksize = 512\ntftp.windowsize = 1\n", "tftp.blksize = 65464\n"};
  for (const char *conf : confs) {
    WritePlatformConf(conf);
    for (size_t n : sizes) {
      // Appended in place: GCC 12 at -O3 warns of overlap in "text" + std::string.
      const std::string number = std::to_string(n);
      SCOPED_TRACE(std::string(conf).append(" size ").append(number));
      const std::string content = Pattern(n, static_cast<unsigned>(n));
      const std::string name = std::string("f").append(number);
      Serve(name, content);
      const std::string local = std::string("/tmp/out").append(number);
      const auto st = Fetch("127.0.0.2", name, local);
      ASSERT_TRUE(st.exited && st.code == 0) << st.describe();
      EXPECT_TRUE(ReadFile(local) == content) << "content differs";
      EXPECT_TRUE(Leftovers("/tmp").empty());
    }
  }
}

// The end-to-end proof that a file of more than 65535 blocks arrives whole from a real
// server; the receiver's roll-over cases run on a scripted clock (receiver_test). Small
// blocks in windows, so the proof takes a fraction of the lock-step round trips.
TEST_F(RealServerTest, block_numbers_roll_over_past_65535) {
  auto server = StartAtftpd("127.0.0.3");
  if (!server) {
    if (handset::InCi()) FAIL() << "atftpd is not unpacked at " ATFTPD_BIN;
    GTEST_SKIP() << "atftpd is not unpacked at " ATFTPD_BIN " (make test unpacks it)";
  }
  WritePlatformConf("tftp.blksize = 64\ntftp.windowsize = 64\n");
  const std::string content = Pattern(size_t{81920} * 64, 7);  // 81920 blocks of 64
  Serve("big", content);
  const auto st = Fetch("127.0.0.3", "big", "/tmp/big");
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << ReadFile("/tmp/atftpd.log");
  EXPECT_TRUE(ReadFile("/tmp/big") == content);
}

TEST_F(RealServerTest, server_errors_become_exit_statuses) {
  handset::Process server = StartHpa("127.0.0.2");
  // Readable by the server (it runs as nobody) but not by everybody: tftpd-hpa refuses it
  // as an access violation.
  Serve("secret", "x", 0600);
  ASSERT_EQ(chown("/srv/tftp/secret", 65534, 65534), 0);
  WriteFile("/tmp/keep", "earlier copy");
  auto st = Fetch("127.0.0.2", "missing", "/tmp/keep");
  EXPECT_TRUE(st.exited && st.code == 2) << st.describe();
  st = Fetch("127.0.0.2", "secret", "/tmp/keep");
  EXPECT_TRUE(st.exited && st.code == 3) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
  EXPECT_TRUE(Leftovers("/tmp").empty());
}

TEST_F(RealServerTest, windowed_transfers_against_atftpd) {
  auto server = StartAtftpd("127.0.0.3");
  if (!server) {
    if (handset::InCi()) FAIL() << "atftpd is not unpacked at " ATFTPD_BIN;
    GTEST_SKIP() << "atftpd is not unpacked at " ATFTPD_BIN " (make test unpacks it)";
  }
  for (const char *conf : {"tftp.windowsize = 8\n", "tftp.windowsize = 16\n",
                           "tftp.blksize = 512\ntftp.windowsize = 1\n"}) {
    WritePlatformConf(conf);
    for (size_t n : {size_t{0}, size_t{1468 * 8}, size_t{1468 * 8 + 1}, size_t{3u << 20}}) {
      SCOPED_TRACE(std::string(conf) + " size " + std::to_string(n));
      const std::string content = Pattern(n, 3);
      Serve("w", content);
      const auto st = Fetch("127.0.0.3", "w", "/tmp/w");
      ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << ReadFile("/tmp/atftpd.log");
      EXPECT_TRUE(ReadFile("/tmp/w") == content);
    }
  }
  EXPECT_EQ(Fetch("127.0.0.3", "missing", "/tmp/m").code, 2);
}

// The program as the handset runs it, against tftpd-hpa: while the request waits on the
// stopped server, the network part runs as an identity of its own, without privileges and (where
// this kernel has seccomp) under its filter; the whole file then arrives, and a port nobody listens
// on ends a fetch with 11. The ARM half runs this on a real ARM kernel.
TEST_F(RealServerTest, a_confined_fetch_from_tftpd_hpa_arrives_whole) {
  handset::Process server = StartHpa("127.0.0.2");
  // One time-out outlasts the stop, however slow the machine; a resend would only
  // meet a second server process as a stranger.
  WritePlatformConf("tftp.timeout_ms = 2000\ntftp.retries = 3\n");
  const std::string content = Pattern(300000, 11);
  Serve("f", content);
  server.signal(SIGSTOP);
  handset::Process fetch = Start({"/sbin/tftp", "-s", "127.0.0.2", "f", "/tmp/f", "0"});
  const pid_t net = handset::ChildOf(fetch.pid());
  // The privileged part sends the request before it forks the network part, so the
  // request's arrival says nothing of the child: it confines itself while the server
  // stays stopped, with no answer to read yet. Its status is read once it has taken its
  // identity (or the bound has passed), then checked whole.
  EXPECT_TRUE(
      handset::WaitUntil([] { return RequestQueuedAt("0200007F:0045"); }, handset::Millis(5000)));
  ASSERT_NE(net, 0);
  const std::string id = std::to_string(
      tftp::confine::reservedIdHere(tftp::confine::kReservedIdBase, net, "/proc/self/uid_map"));
  std::map<std::string, std::string> st;
  handset::WaitUntil(
      [&] {
        st = handset::ProcStatus(net);
        return st["Uid"] == id + "\t" + id + "\t" + id + "\t" + id && st["NoNewPrivs"] == "1" &&
               st["CapEff"] == "0000000000000000" &&
               (!handset::SeccompAvailable() || st["Seccomp"] == "2");
      },
      handset::Millis(5000));
  server.signal(SIGCONT);
  EXPECT_EQ(st.at("Uid"), id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(st.at("NoNewPrivs"), "1");
  EXPECT_EQ(st.at("CapEff"), "0000000000000000");
  if (handset::SeccompAvailable()) {
    EXPECT_EQ(st.at("Seccomp"), "2");
  }
  const auto end = fetch.wait(handset::Millis(30000));
  ASSERT_TRUE(end.exited && end.code == 0) << end.describe() << fetch.errors();
  EXPECT_TRUE(ReadFile("/tmp/f") == content) << "content differs";
  const auto closed = Fetch("127.0.0.4", "f", "/tmp/g");
  EXPECT_TRUE(closed.exited && closed.code == 11) << closed.describe();
  EXPECT_FALSE(Exists("/tmp/g"));
}

}  // namespace
}  // namespace tftptest
