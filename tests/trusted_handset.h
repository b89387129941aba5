// What the tests of attacks by another local user share: a handset with the reference secd's keys
// and configuration and tftpd-hpa on 127.0.0.2.
#ifndef TESTS_TRUSTED_HANDSET_H
#define TESTS_TRUSTED_HANDSET_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "secd_reqApi/sec_req_api.h"

namespace tftpdtest {

using handset::kNobody;
using handset::StartAsNobody;
using handset::WaitChild;

class TrustedHandsetTest : public DaemonTest {
 protected:
  void TearDown() override {
    DaemonTest::TearDown();
    secReq_closeClient();
  }
  // secd-tool with args; a failure of the test unless it exits 0.
  void Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SECD_TOOL_BIN);
    RunToSuccess(args);
  }
  // Root, signer and device keys under /keys, and a secd.conf that names them.
  void MakeSecdKeys() {
    mkdir("/keys", 0700);
    Tool({"genkey", "/keys/root"});
    Tool({"genkey", "/keys/signer"});
    Tool({"genkey", "--device", "/keys/device.key"});
    WriteFile("/etc/handset/secd.conf",
              "root_key = /keys/root.pub\ndevice_key = /keys/device.key\nstate_dir = "
              "/etc/handset/secd-state\n");
  }
  // tftpd-hpa serving /srv/tftp on 127.0.0.2, once it listens.
  void StartTftpd() {
    tftpd_ = Start(
        {"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.2:69", "-s", "-u", "nobody", "/srv/tftp"});
    ASSERT_TRUE(handset::WaitUntil(
        [] { return ReadFile("/proc/net/udp").find("0200007F:0045") != std::string::npos; },
        handset::Millis(3000)));
  }

  enum class Ctl { installed, none };
  // The trusted handset: secd on the keys above (with the CTL that trusts 127.0.0.2 and the
  // signer installed through it, unless none), a platform.conf that reaches 127.0.0.2, and
  // tftpd-hpa serving /srv/tftp, which the test fills afterwards.
  void StartTrustedHandset(Ctl ctl = Ctl::installed) {
    MakeSecdKeys();
    secd_ = Start({SECD_BIN});
    ASSERT_TRUE(WaitForFile(SEC_SRVR_SOCK_PATH)) << secd_.errors();
    if (ctl == Ctl::installed) {
      Tool({"ctl", "--key", "/keys/root", "--version", "1", "--server", "127.0.0.2", "--signer",
            "/keys/signer.pub", "/usr/tmp/CTLFile.tlv"});
      SecReq *r = allocSecReq();
      r->req_len = SEC_REQ_HDR_SIZE;
      ASSERT_EQ(sendSecReq(r, SEC_REQ_CTL_UPDATE, 10), 0);
      ASSERT_EQ(recvSecRep(r), 0);
      ASSERT_EQ(reinterpret_cast<const SecCtlUpdateRep *>(r->rep)->update_result,
                CTL_UPD_OK_INITIAL);
      freeSecReq(r);
    }
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
    mkdir("/srv/tftp", 0755);  // tftpd-hpa serves only a folder that exists
    StartTftpd();
  }

  handset::Process secd_, tftpd_;
};

}  // namespace tftpdtest

#endif
