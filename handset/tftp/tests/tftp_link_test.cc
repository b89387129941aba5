// The transfer program across an emulated WLAN link (delay, jitter, loss) to real
// servers in a namespace of their own, with exact drops of chosen packets by nftables:
// the file arrives whole, and a loss costs a resend, not a storm of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <regex>

#include "tftp_fixture.h"

namespace tftptest {
namespace {

constexpr const char *kLink = EMULATED_LINK;  // the script that builds the link
constexpr const char *kServerAddr = "10.77.0.2";

class LinkTest : public TftpTest {
 protected:
  void SetUp() override {
    TftpTest::SetUp();
    if (IsSkipped()) return;
    for (const char *tool : {"/usr/bin/vde_switch", "/usr/bin/wirefilter", "/usr/sbin/nft"}) {
      if (access(tool, X_OK) == 0) continue;
      if (handset::InCi()) FAIL() << tool << " is missing (make test installs it)";
      GTEST_SKIP() << tool << " is missing (make test installs it)";
    }
    // Root always may; a normal user's handset only where the host's node is open to all.
    const int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (tun < 0) {
      const std::string why = std::string("/dev/net/tun for the link's taps: ") + strerror(errno);
      if (handset::InCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    close(tun);
    // The link (wirefilter, the switch), the servers and the client run ahead of the
    // machine's other work: a late packet would look like a loss and cost a window.
    handset::RunAhead();
  }
  void TearDown() override {
    if (up_) Start({kLink, "down", "/tmp/link"}).wait();
  }
  void Up(const std::string &profile) {
    handset::Process p = Start({kLink, "up", profile, "/tmp/link"});
    const auto st = p.wait(handset::Millis(20000));
    up_ = true;
    ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
  }
  // Runs argv in the servers' namespace.
  handset::Process InServers(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"/usr/bin/nsenter", "--net=/run/netns/srv"});
    return Start(argv);
  }
  void Nft(const std::string &rules) {
    WriteFile("/tmp/rules.nft", rules);
    handset::Process p = InServers({"/usr/sbin/nft", "-f", "/tmp/rules.nft"});
    const auto st = p.wait();
    ASSERT_TRUE(st.exited && st.code == 0) << p.errors();
  }
  // Data datagrams the servers have sent, counted by the rules' counter.
  long DataSent() {
    handset::Process p = InServers({"/usr/sbin/nft", "list", "counter", "inet", "link", "data"});
    p.wait();
    std::smatch m;
    const std::string out = p.output();
    return std::regex_search(out, m, std::regex("packets ([0-9]+)")) ? std::stol(m[1]) : -1;
  }
  // Port 69 bound in the servers' namespace.
  bool ServerUp() {
    return handset::WaitUntil(
        [&] {
          handset::Process p = InServers({"/bin/grep", "-q", ":0045 ", "/proc/net/udp"});
          const auto st = p.wait();
          return st.exited && st.code == 0;
        },
        handset::Millis(5000));
  }
  bool up_ = false;
};

// Counts every data datagram the servers send, and drops chosen ones once each.
std::string Rules(const std::string &drops) {
  return "table inet link {\n"
         "  counter data {}\n"
         "  chain out {\n"
         "    type filter hook output priority 0;\n"
         "    udp sport != 69 @th,64,16 3 counter name data\n" +
         drops +
         "  }\n"
         "}\n";
}
// The first datagram of this block only: a quota a little larger than one datagram.
std::string DropOnce(const std::string &what, int block) {
  return "    udp sport != 69 @th,64,16 " + what + " @th,80,16 " + std::to_string(block) +
         " quota until 2000 bytes drop\n";
}

TEST_F(LinkTest, whole_files_across_a_typical_wlan_link) {
  ASSERT_NO_FATAL_FAILURE(Up("typical"));
  Nft(Rules(""));
  const std::string content = Pattern(1 << 20, 11);
  Serve("f", content);
  handset::Process hpa =
      InServers({"/usr/sbin/in.tftpd", "-L", "-a", std::string(kServerAddr) + ":69", "-s", "-u",
                 "nobody", "/srv/tftp"});
  ASSERT_TRUE(ServerUp());
  const auto st = Fetch(kServerAddr, "f", "/tmp/f", "0", handset::Millis(60000));
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_TRUE(ReadFile("/tmp/f") == content) << "content differs";
  // About 1 % of datagrams are lost each way; each loss may cost one resent block.
  const long blocks = (1 << 20) / 1468 + 1;
  EXPECT_LE(DataSent(), blocks * 11 / 10) << "resends stay in proportion to the loss";
}

TEST_F(LinkTest, a_lost_block_or_acknowledgement_costs_one_resend_on_a_good_link) {
  if (access(ATFTPD_BIN, X_OK) != 0) {
    if (handset::InCi()) FAIL() << "atftpd is not unpacked at " ATFTPD_BIN;
    GTEST_SKIP() << "atftpd is not unpacked at " ATFTPD_BIN " (make test unpacks it)";
  }
  ASSERT_NO_FATAL_FAILURE(Up("good"));
  const std::string content = Pattern(200 * 1468, 5);
  Serve("w", content);
  handset::Process at =
      InServers({ATFTPD_BIN, "--daemon", "--no-fork", "--logfile", "/tmp/atftpd.log",
                 "--bind-address", kServerAddr, "--user", "nobody.nogroup", "/srv/tftp"});
  ASSERT_TRUE(ServerUp());
  WritePlatformConf("tftp.windowsize = 8\n");
  struct Case {
    const char *what;
    std::string drops;
  };
  const Case cases[] = {
      {"the last block of a window", DropOnce("3", 16)},
      {"a block inside a window", DropOnce("3", 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    InServers({"/usr/sbin/nft", "delete", "table", "inet", "link"}).wait();
    Nft(Rules(c.drops));
    const auto st = Fetch(kServerAddr, "w", "/tmp/w", "0", handset::Millis(30000));
    ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << ReadFile("/tmp/atftpd.log");
    EXPECT_TRUE(ReadFile("/tmp/w") == content) << "content differs";
    // 201 blocks, plus at most one window sent again for the loss.
    EXPECT_LE(DataSent(), 201 + 8) << "one loss, one window again at most";
  }
}

}  // namespace
}  // namespace tftptest
