// The trust chain against replays and planted trust lists, end to end: tftpClient, the
// transfer program, tftpd-hpa and the reference secd, the attacker a child that has
// given up root for uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

class TrustChainTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("chaintest");
    MakeSecdKeys();
    StartSecd();
    WritePlatformConf(
        "network.readable = yes\nnetwork.first_pair = 127.0.0.2\nwlan.mac = 00AABBCCDDEE\n");
    StartTftpd();
  }
  void TearDown() override {
    DaemonTest::TearDown();
    secReq_closeClient();
  }
  void StartSecd() {
    secd_ = Start({SECD_BIN});
    ASSERT_TRUE(handset::WaitUntil([] { return secReq_LookupSrvr("127.0.0.9", 1) != 1; },
                                   handset::Millis(3000)))
        << secd_.errors();
  }
  void Ctl(int version, const char *server, const std::string &out) {
    Tool({"ctl", "--key", "/keys/root", "--version", std::to_string(version), "--server", server,
          "--signer", "/keys/signer.pub", out});
  }
  static int Fetch(const char *remote, const char *local, int secureType) {
    int status = -1;
    if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
    return status;
  }
};

// A server that replays an older, validly signed release after a newer one is refused,
// and the newer copy stays; secd remembers across a restart.
TEST_F(TrustChainTest, a_replayed_older_version_is_refused_and_the_newer_copy_stays) {
  Ctl(1, "127.0.0.2", "/srv/tftp/CTLQXN00AABBCCDDEE.tlv");
  daemon_ = StartDaemon();
  ASSERT_EQ(secReq_CTLupdate(nullptr), CTL_UPD_OK_INITIAL);
  mkdir("/tmp/out", 0755);
  for (int v : {1, 2, 3}) {
    WriteFile("/tmp/in", "firmware v" + std::to_string(v) + "\n");
    Tool({"sign", "--key", "/keys/signer", "--version", std::to_string(v), "--name", "fw.bin.sgn",
          "/tmp/in", "/srv/tftp/v" + std::to_string(v) + ".sgn"});
  }
  const auto serve = [&](int v) {
    WriteFile("/srv/tftp/fw.bin.sgn", ReadFile("/srv/tftp/v" + std::to_string(v) + ".sgn"));
  };
  const int rollback = static_cast<int>(TFTP_VERIFY_BASE) + VFY_ROLLBACK;
  struct Step {
    const char *what;
    int served, status, kept;
    bool restartSecd = false;
  };
  const Step steps[] = {
      {"version 2", 2, 0, 2},
      {"version 1 replayed", 1, rollback, 2},
      {"version 2 fetched again", 2, 0, 2},
      {"version 1 after secd restarted", 1, rollback, 2, true},
      {"version 3", 3, 0, 3},
      {"version 2 replayed", 2, rollback, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    if (s.restartSecd) {
      secd_.signal(SIGTERM);
      secd_.wait();
      StartSecd();
    }
    serve(s.served);
    EXPECT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", 1), s.status);
    EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "firmware v" + std::to_string(s.kept) + "\n");
  }
  EXPECT_EQ(static_cast<int>(TFTP_VERIFY_BASE) + VFY_ROLLBACK, 274);
}

// With no CTL installed and the real CTL fetch failing, another user keeps a validly
// root-signed CTL of its own choosing at the inbox: it never becomes the trust list.
TEST_F(TrustChainTest, a_planted_ctl_inbox_does_not_become_the_trust_list) {
  Ctl(1, "127.0.0.66", "/tmp/old-ctl.tlv");  // an old CTL, anyone may read it
  daemon_ = StartDaemon();
  const pid_t attacker = StartAsNobody([] {
    const std::string ctl = ReadFile("/tmp/old-ctl.tlv");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && access("/tmp/stop", F_OK) != 0) {
      const int fd = open("/usr/tmp/CTLFile.tlv", O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0) continue;
      const bool ok = write(fd, ctl.data(), ctl.size()) == static_cast<ssize_t>(ctl.size());
      close(fd);
      if (!ok) return 1;
    }
    return 0;
  });
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int tftperr = 0;
    EXPECT_EQ(secReq_CTLupdate(&tftperr), CTL_UPD_FAILED_NO_CTL);
    EXPECT_EQ(secReq_LookupSrvr("127.0.0.66", 1), SRVR_NONSECURE) << "still no CTL";
  }
  WriteFile("/tmp/stop", "");
  EXPECT_EQ(WaitChild(attacker), 0);
  const auto warning = WaitForSyslog(
      "CTL inbox /usr/tmp/CTLFile.tlv refused: owned by uid 65534; the installed CTL stays");
  ASSERT_TRUE(warning) << "the planted inbox was seen and refused";
  EXPECT_EQ(warning->priority, LOG_WARNING);
  // The real CTL, once the server has it, is installed as before.
  Ctl(1, "127.0.0.2", "/srv/tftp/CTLQXN00AABBCCDDEE.tlv");
  unlink("/usr/tmp/CTLFile.tlv");
  EXPECT_EQ(secReq_CTLupdate(nullptr), CTL_UPD_OK_INITIAL);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.66", 1), SRVR_NOT_FOUND);
}

}  // namespace
}  // namespace tftpdtest
