// What the daemon keeps of root's powers, and what its transfers run with.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "confine.h"
#include "daemon_fixture.h"
#include "scripted_secd.h"

namespace tftpdtest {
namespace {

using handset::ChildOf;
using handset::ProcStatus;

std::string Mask(std::initializer_list<int> caps) {
  unsigned long long m = 0;
  for (int c : caps) m |= 1ull << c;
  char text[17];
  snprintf(text, sizeof text, "%016llx", m);
  return text;
}

// The set doc/security.md documents.
const std::string kKept = Mask({CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_KILL, CAP_SETGID,
                                CAP_SETUID, CAP_SETPCAP, CAP_SYS_NICE});

// A TFTP server on 127.0.0.2 that sends one block, then nothing until released.
class StalledServer {
 public:
  StalledServer() {
    listen_ = Bound(69);
    thread_ = std::thread([this] {
      uint8_t buf[1024];
      sockaddr_in client{};
      socklen_t len = sizeof client;
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 ||
          recvfrom(listen_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&client), &len) < 0)
        return;
      const int tid = Bound(0);
      uint8_t data[4 + 512] = {0, 3, 0, 1};
      memset(data + 4, 'n', 512);
      sendto(tid, data, sizeof data, 0, reinterpret_cast<sockaddr *>(&client), len);
      pollfd q{tid, POLLIN, 0};
      if (poll(&q, 1, 5000) == 1 && recv(tid, buf, sizeof buf, 0) >= 4) acked = true;
      while (!stop) poll(nullptr, 0, 20);
      close(tid);
    });
  }
  ~StalledServer() {
    stop = true;
    thread_.join();
    close(listen_);
  }
  std::atomic<bool> acked{false}, stop{false};

 private:
  static int Bound(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
  }
  int listen_ = -1;
  std::thread thread_;
};

class PrivilegeTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
    secd_ = std::make_unique<scripted::ScriptedSecd>(
        [](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
          if (reinterpret_cast<const SecReqHdr *>(req)->req_type == SEC_REQ_LOOKUP_SRVR)
            scripted::answerLookup(SRVR_NONSECURE, s, req);
        });
  }
  std::unique_ptr<scripted::ScriptedSecd> secd_;
};

TEST_F(PrivilegeTest, the_daemon_keeps_only_the_documented_capabilities) {
  daemon_ = StartDaemon();
  auto st = ProcStatus(daemon_.pid());
  EXPECT_EQ(st["Uid"], "0\t0\t0\t0");
  EXPECT_EQ(st["CapBnd"], kKept);
  EXPECT_EQ(st["CapPrm"], kKept);
  EXPECT_EQ(st["CapEff"], kKept);
  EXPECT_EQ(st["CapInh"], "0000000000000000");
  EXPECT_EQ(st["CapAmb"], "0000000000000000");
  EXPECT_EQ(st["NoNewPrivs"], "1");
}

// A root request through the daemon: the transfer program starts with no more than the
// daemon kept, and the process that reads the server's datagrams with nothing at all.
// Killed as its filter kills (SIGSYS), the transfer is reported as any killed transfer
// (12), and the destination stays as it was, with nothing beside it.
TEST_F(PrivilegeTest, a_transfer_killed_by_its_filter_is_a_failed_transfer) {
  WriteFile("/tmp/keep", "earlier copy");
  StalledServer server;
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/keep"));
  ASSERT_TRUE(handset::WaitUntil([&] { return server.acked.load(); }, handset::Millis(5000)));
  const pid_t transfer = ChildOf(daemon_.pid());
  ASSERT_NE(transfer, 0);
  auto st = ProcStatus(transfer);
  // No more than the daemon kept, less what the transfer program does not use.
  const std::string kTransfer =
      Mask({CAP_DAC_OVERRIDE, CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SETPCAP, CAP_SYS_NICE});
  EXPECT_EQ(st["CapPrm"], kTransfer);
  EXPECT_EQ(st["CapBnd"], kTransfer);
  EXPECT_EQ(st["NoNewPrivs"], "1");
  const pid_t net = ChildOf(transfer);
  ASSERT_NE(net, 0);
  st = ProcStatus(net);
  // An identity of its own, from the reserved range: 0x70000000 plus its pid.
  const std::string id = std::to_string(
      tftp::confine::reservedIdHere(tftp::confine::kReservedIdBase, net, "/proc/self/uid_map"));
  EXPECT_EQ(st["Uid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(st["Gid"], id + "\t" + id + "\t" + id + "\t" + id);
  EXPECT_EQ(st["Groups"], "");
  EXPECT_EQ(st["NoNewPrivs"], "1");
  for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
    EXPECT_EQ(st[set], "0000000000000000") << set;
  if (handset::SeccompAvailable()) {  // qemu-user keeps seccomp from its guests
    EXPECT_EQ(st["Seccomp"], "2");
  }
  // Every nobody process is refused what it could do to a nobody's: end, stop, slow.
  const struct {
    const char *what;
    std::function<int()> attack;
  } attacks[] = {
      {"SIGKILL", [net] { return kill(net, SIGKILL); }},
      {"SIGSTOP", [net] { return kill(net, SIGSTOP); }},
      {"renice", [net] { return setpriority(PRIO_PROCESS, static_cast<id_t>(net), 19); }},
      {"SCHED_IDLE",
       [net] {
         const sched_param p{};
         return sched_setscheduler(net, SCHED_IDLE, &p);
       }},
      {"prlimit",
       [net] {
         const rlimit small{1, 1};
         return prlimit(net, RLIMIT_FSIZE, &small, nullptr);
       }},
  };
  for (const auto &a : attacks) {
    SCOPED_TRACE(a.what);
    const auto attack = a.attack;
    EXPECT_EQ(handset::RunAsNobody(
                  [&] { return attack() == -1 && (errno == EPERM || errno == EACCES) ? 0 : 1; }),
              0);
  }
  st = ProcStatus(net);
  // Sleeping or, on a busy machine, running: never stopped (T) or traced (t).
  EXPECT_EQ(std::string("Tt").find(st["State"].substr(0, 1)), std::string::npos) << st["State"];
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(net)), 0);
  EXPECT_EQ(sched_getscheduler(net), SCHED_OTHER);
  const std::string limits = ReadFile("/proc/" + std::to_string(net) + "/limits");
  const size_t fsize = limits.find("Max file size");
  ASSERT_NE(fsize, std::string::npos) << limits;
  EXPECT_EQ(limits.substr(fsize, limits.find('\n', fsize) - fsize).find(" 1 "), std::string::npos)
      << limits;
  ASSERT_EQ(kill(net, SIGSYS), 0);
  const auto m = r.Receive(10000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, TFTP_CHILD_KILLED);
  EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
  for (const std::string &name : handset::Entries("/tmp"))
    EXPECT_NE(name.rfind(".tftp", 0), 0u) << name;
  server.stop = true;
}

// /run may be writable by others: a FIFO planted at the progress file's name must not
// hold tftpfetch's wait (an open for reading would block until a writer came), nor a
// link make it read another file. The transfer hangs and is then killed: tftpfetch,
// which has looked at the progress file meanwhile, reports the failure at once.
TEST_F(PrivilegeTest, tftpfetch_never_waits_on_a_planted_progress_file) {
  WriteFile("/tmp/secret", "0 0 /tmp/secret\n", 0600);
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    FakeTransfers({"hang"});
    daemon_ = StartDaemon();
    ASSERT_EQ(
        fifo ? mkfifo("/run/tftp.progress", 0666) : symlink("/tmp/secret", "/run/tftp.progress"),
        0);
    handset::Process p = Start({"/usr/bin/script", "-qec",
                                std::string(TFTPFETCH_BIN) + " cfg.xml /tmp/cfg.xml", "/dev/null"});
    ASSERT_TRUE(handset::WaitUntil([] { return !TransferLog().empty(); }, handset::Millis(5000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // tftpfetch looks meanwhile
    const pid_t transfer = ChildOf(daemon_.pid());
    ASSERT_NE(transfer, 0);
    kill(transfer, SIGKILL);
    const auto st = p.wait(handset::Millis(5000));
    EXPECT_TRUE(st.exited && st.code == 1) << st.describe() << " " << p.output();
    EXPECT_EQ(p.output().find("/tmp/secret"), std::string::npos) << p.output();
    unlink("/run/tftp.progress");
    daemon_.signal(SIGTERM);
    daemon_.wait();
  }
}

}  // namespace
}  // namespace tftpdtest
