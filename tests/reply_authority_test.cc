// Where the daemon's answers go, and with whose authority. A requester names its answer's
// destination by the path its socket is bound at, and may make that path a link to any
// other socket after asking: the answer must reach only what the requester could send
// to itself, carry the requester's identity there, and never come back as a request.
// Production programs: tftpClient, the transfer program, tftpd-hpa and the reference secd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "secd_common/sec_log.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

using handset::UnixAddress;

class ReplyAuthorityTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("replytest");
    StartTrustedHandset(Ctl::none);
    WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
    mkdir("/tmp/home", 0755);
    ASSERT_EQ(chown("/tmp/home", kNobody, kNobody), 0);
  }

  // As uid 65534: asks m from /tmp/home/ep, then makes ep a link to target. The daemon is
  // held stopped meanwhile, so the requester always wins the race it would otherwise
  // have to run.
  void AskThenRedirect(const TftpClientMsg &m, const std::string &target) {
    const std::string answered = m.msgType == TC_SERVER
                                     ? "request server 0 ---> "
                                     : "tftp request from uid 65534 refused: dstFile /etc/x";
    const size_t before = Count(answered);
    daemon_.signal(SIGSTOP);
    EXPECT_EQ(WaitChild(StartAsNobody([&] {
                const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
                socklen_t meLen, toLen;
                const sockaddr_un me = UnixAddress("/tmp/home/ep", &meLen);
                const sockaddr_un to = UnixAddress(TFTP_CLIENT_SOCK_PATH, &toLen);
                if (bind(fd, reinterpret_cast<const sockaddr *>(&me), meLen) != 0) return 1;
                if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), toLen) !=
                    static_cast<ssize_t>(sizeof m))
                  return 2;
                close(fd);
                return unlink("/tmp/home/ep") == 0 && symlink(target.c_str(), "/tmp/home/ep") == 0
                           ? 0
                           : 3;
              })),
              0);
    daemon_.signal(SIGCONT);
    ASSERT_TRUE(
        handset::WaitUntil([&] { return Count(answered) > before; }, handset::Millis(10000)));
    // Root's own query, sent after the answer, is served after anything that answer
    // could have queued.
    Requester root("/tmp/root.ep");
    root.Send(ServerQuery(0));
    ASSERT_TRUE(root.Receive(10000));
    unlink("/tmp/home/ep");
  }
  size_t Count(const std::string &prefix) const {
    size_t n = 0;
    for (const auto &line : DaemonLines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }
};

// A socket of root's that root reads with credentials, bound at path with mode.
int RootSocket(const std::string &path, mode_t mode) {
  const int fd = handset::BoundUnixSocket(path);
  const int on = 1;
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return fd;
}

TEST_F(ReplyAuthorityTest, an_answer_redirected_by_a_link_reaches_only_what_the_requester_could) {
  daemon_ = StartDaemon();
  mkdir("/run/private", 0700);
  const int hidden = RootSocket("/run/private/sock", 0666);
  const int open = RootSocket("/tmp/open.sock", 0666);
  // A refusal echoes the request: sent back into the daemon's own socket with root's
  // authority, it would be served as root's request for /etc/x.
  const TftpClientMsg refused = FetchRequest("cfg.xml", "/etc/x");
  const TftpClientMsg query = ServerQuery(0);
  struct Case {
    const char *target;
    const TftpClientMsg *m;
  };
  for (const Case c : {Case{TFTP_CLIENT_SOCK_PATH, &refused}, Case{"/run/private/sock", &refused},
                       Case{SEC_SRVR_SOCK_PATH, &query}, Case{SEC_SRVR_SOCK_PATH, &refused},
                       Case{"/tmp/open.sock", &refused}, Case{"/tmp/open.sock", &query}}) {
    SCOPED_TRACE(std::string(c.target) + (c.m == &query ? " (query)" : " (refusal)"));
    AskThenRedirect(*c.m, c.target);
    TftpClientMsg got{};
    SecPeerCred cred{};
    const int n = secPeer_recvCred(open, &got, sizeof got, MSG_DONTWAIT, nullptr, nullptr, &cred);
    if (std::string(c.target) == "/tmp/open.sock") {
      // A socket anyone may send to gets the answer, as from the requester.
      ASSERT_EQ(n, static_cast<int>(sizeof got));
      EXPECT_EQ(cred.uid, static_cast<int64_t>(kNobody));
      EXPECT_EQ(cred.gid, static_cast<int64_t>(kNobody));
    } else {
      EXPECT_LT(n, 0);
    }
  }
  char byte;
  EXPECT_LT(recv(hidden, &byte, 1, MSG_DONTWAIT), 0) << "a root-only socket got an answer";
  EXPECT_FALSE(Exists("/etc/x"));
  for (const auto &line : Syslog()) {
    EXPECT_EQ(line.text.find("dropped: only root is served"), std::string::npos) << line.raw;
    EXPECT_EQ(line.text.find("rcv'd from /var/tmp/"), std::string::npos) << line.raw;
    EXPECT_EQ(line.text.find("rcv'd from /run/"), std::string::npos) << line.raw;
  }
  // Each refusal was made once, to the requester only: no answer came back as a request.
  EXPECT_EQ(Count("tftp request from uid 65534 refused: dstFile /etc/x"), 4u);
  close(hidden);
  close(open);
}

}  // namespace
}  // namespace tftpdtest
