// What the tests of attacks by another local user share: a handset with the reference secd's keys
// and configuration and tftpd-hpa on 127.0.0.2.
#ifndef TESTS_TRUSTED_HANDSET_H
#define TESTS_TRUSTED_HANDSET_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace tftpdtest {

using handset::kNobody;
using handset::StartAsNobody;
using handset::WaitChild;

class TrustedHandsetTest : public DaemonTest {
 protected:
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

  handset::Process secd_, tftpd_;
};

}  // namespace tftpdtest

#endif
