// The handset's fixed socket paths against another user (uid 65534) who plants things
// there before the programs start, races their restarts, stands in for secd while it is
// down, or sends to secd's client: with tftpClient, tftpfetch, the reference secd and
// tftpd-hpa.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

constexpr const char *kEndpoint = "/tmp/secClnt_tftpcl";

using handset::BoundUnixSocket;
using handset::Entries;
using handset::kNobody;
using handset::Lstat;
using handset::UnixAddress;

bool RootSocket(const std::string &path) {
  const struct stat st = Lstat(path);
  return S_ISSOCK(st.st_mode) && st.st_uid == 0;
}

// Removes what stands at path, a folder with its files too.
void Clear(const std::string &path) {
  if (S_ISDIR(Lstat(path).st_mode)) {
    for (const auto &n : Entries(path)) unlink((path + "/" + n).c_str());
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// What uid 65534 puts at a path; a socket stays bound by a holder until /tmp/stop-holder.
enum class Kind { kFile, kFolder, kLink, kSocket };

const char *KindName(Kind k) {
  switch (k) {
    case Kind::kFile:
      return "file";
    case Kind::kFolder:
      return "folder";
    case Kind::kLink:
      return "link";
    case Kind::kSocket:
      return "socket";
  }
  return "";
}

pid_t Plant(Kind k, const std::vector<std::string> &paths) {
  unlink("/tmp/stop-holder");
  const pid_t pid = StartAsNobody([&] {
    std::vector<int> held;
    for (const auto &p : paths) {
      switch (k) {
        case Kind::kFile:
          close(open(p.c_str(), O_CREAT | O_WRONLY, 0666));
          break;
        case Kind::kFolder:
          mkdir(p.c_str(), 0777);
          close(open((p + "/planted").c_str(), O_CREAT | O_WRONLY, 0666));
          break;
        case Kind::kLink:
          if (symlink("/etc/passwd", p.c_str()) != 0) return 1;
          break;
        case Kind::kSocket:
          held.push_back(BoundUnixSocket(p));
          if (held.back() < 0) return 1;
          chmod(p.c_str(), 0666);
          break;
      }
    }
    close(open("/tmp/planted", O_CREAT | O_WRONLY, 0666));
    if (k != Kind::kSocket) return 0;
    for (int i = 0; i < 600 && access("/tmp/stop-holder", F_OK) != 0; ++i) usleep(50 * 1000);
    return 0;
  });
  EXPECT_TRUE(handset::HandsetTest::WaitForFile("/tmp/planted"));
  unlink("/tmp/planted");
  return pid;
}

// A handset with tftpd-hpa on 127.0.0.2 serving a plain and a signed fw.bin and the CTL,
// and the reference secd's keys and configuration; secd and the daemon start in each test.
class FixedPathTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("pathtest");
    MakeSecdKeys();
    Tool({"ctl", "--key", "/keys/root", "--version", "1", "--server", "127.0.0.2", "--signer",
          "/keys/signer.pub", "/srv/tftp/CTLQXN000000000000.tlv"});
    WriteFile("/tmp/in", "firmware v2\n");
    Tool({"sign", "--key", "/keys/signer", "--name", "fw.bin.sgn", "/tmp/in",
          "/srv/tftp/fw.bin.sgn"});
    WriteFile("/srv/tftp/fw.bin", "plain, unverified\n");
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
    StartTftpd();
    mkdir("/tmp/out", 0755);
  }
  void TearDown() override {
    WriteFile("/tmp/stop-holder", "");
    DaemonTest::TearDown();
    Stop(secd_);
    secReq_closeClient();
  }
  static void Stop(handset::Process &p) {
    if (p.pid() > 0 && p.running()) {
      p.signal(SIGTERM);
      p.wait();
    }
  }
  void StartSecd() {
    secd_ = Start({SECD_BIN});
    ASSERT_TRUE(handset::WaitUntil([] { return secSock_live(SEC_SRVR_SOCK_PATH) != 0; },
                                   handset::kDefaultWait))
        << secd_.errors();
  }
  // secd and the daemon up, and the CTL installed the way the handset does it.
  void BringUp(const std::vector<std::string> &daemonEnv = {}) {
    StartSecd();
    daemon_ = StartDaemon(daemonEnv);
    int tftperr = -1;
    ASSERT_EQ(secReq_CTLupdate(&tftperr), CTL_UPD_OK_INITIAL) << tftperr;
  }
  static int Fetch(const char *remote, const char *local, int secureType) {
    int status = -1;
    if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
    return status;
  }
  // A LOG_WARNING line whose text starts with prefix.
  bool Warned(const std::string &prefix) const {
    return WaitForSyslog(
               [&](const handset::SyslogLine &l) {
                 return l.priority == LOG_WARNING && l.text.rfind(prefix, 0) == 0;
               },
               handset::Millis(2000))
        .has_value();
  }
};

TEST_F(FixedPathTest, squatters_before_start_are_put_aside_and_every_program_works) {
  BringUp();  // the CTL, installed once; secd keeps it across restarts
  Stop(daemon_);
  Stop(secd_);
  secReq_closeClient();
  const std::string mine = "/usr/tmp/" + std::to_string(getpid());
  const std::vector<std::string> paths = {TFTP_CLIENT_SOCK_PATH, SEC_SRVR_SOCK_PATH, kEndpoint,
                                          mine};
  for (Kind k : {Kind::kFile, Kind::kFolder, Kind::kLink, Kind::kSocket}) {
    SCOPED_TRACE(KindName(k));
    Stop(daemon_);
    Stop(secd_);
    WriteFile("/tmp/stop-holder", "");
    for (const auto &p : paths) Clear(p);
    const pid_t holder = Plant(k, paths);
    // Started by an init that leaves umask 0.
    const mode_t mask = umask(0);
    StartSecd();
    daemon_ = StartDaemon();
    umask(mask);
    for (const auto &p : {TFTP_CLIENT_SOCK_PATH, SEC_SRVR_SOCK_PATH, kEndpoint})
      EXPECT_TRUE(RootSocket(p)) << p;
    EXPECT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", 1), 0);
    EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "firmware v2\n");
    for (const auto &p : paths) {
      const std::string caller = p == mine ? "GetFileUsingTFTPWithPriority(): " : "";
      EXPECT_TRUE(Warned(caller + p + ": a " + KindName(k) + " of uid 65534 stood there")) << p;
    }
    EXPECT_FALSE(Exists(mine)) << "the call's endpoint goes with the call";
    for (pid_t pid : {daemon_.pid(), secd_.pid()})
      EXPECT_NE(ReadFile("/proc/" + std::to_string(pid) + "/status").find("Umask:\t0022\n"),
                std::string::npos);
    WriteFile("/tmp/stop-holder", "");
    EXPECT_EQ(WaitChild(holder), 0);
  }
}

// 50 restarts of the daemon and 50 of secd while uid 65534 keeps trying to take their
// paths: it never gets a server's path, what it gets of the endpoint's (in the moment a
// restarting daemon clears it) never receives a datagram, and every signed fetch after a
// restart stays signed.
TEST_F(FixedPathTest, restarts_never_leave_a_path_to_another_user) {
  BringUp();
  auto *won = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>) * 4,
                                                   PROT_READ | PROT_WRITE,
                                                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(won, MAP_FAILED);
  for (int i = 0; i < 4; ++i) new (&won[i]) std::atomic<int>(0);
  const pid_t attacker = StartAsNobody([&] {
    const char *const paths[] = {TFTP_CLIENT_SOCK_PATH, SEC_SRVR_SOCK_PATH, kEndpoint};
    for (long round = 0;; ++round) {
      if (round % 256 == 0 && access("/tmp/stop", F_OK) == 0) return 0;
      ++won[1];
      for (const char *p : paths) {
        // Whatever works first: a socket of its own, a folder, a link.
        const int fd = BoundUnixSocket(p);
        const bool took = fd >= 0 || mkdir(p, 0777) == 0 || symlink("/etc/passwd", p) == 0;
        if (took && p != kEndpoint) ++won[0];
        if (took && p == kEndpoint) ++won[2];
        if (fd >= 0 && p == kEndpoint) {
          pollfd in{fd, POLLIN, 0};
          if (poll(&in, 1, 20) == 1) ++won[3];
        }
        if (fd >= 0) close(fd);
      }
    }
  });
  int fetches = 0, signedOk = 0;
  std::vector<int> statuses;
  for (int i = 0; i < 100; ++i) {
    handset::Process &p = i % 2 == 0 ? daemon_ : secd_;
    Stop(p);
    if (i % 2 == 0)
      daemon_ = StartDaemon();
    else
      StartSecd();
    ASSERT_FALSE(HasFatalFailure()) << "restart " << i;
    const int st = Fetch("fw.bin", "/tmp/out/fw.bin", 1);
    ++fetches;
    if (st == 0 && ReadFile("/tmp/out/fw.bin") == "firmware v2\n")
      ++signedOk;
    else
      statuses.push_back(st);
  }
  WriteFile("/tmp/stop", "");
  EXPECT_EQ(WaitChild(attacker), 0);
  EXPECT_GT(won[1].load(), 100) << "the attacker ran";
  EXPECT_EQ(won[0].load(), 0) << "times the attacker held a server's path";
  EXPECT_EQ(won[3].load(), 0) << "datagrams the attacker received at the endpoint's path";
  EXPECT_EQ(signedOk, fetches) << "first other status " << (statuses.empty() ? 0 : statuses[0]);
  printf(
      "the attacker made %d rounds of tries during 100 restarts, took the endpoint's "
      "path %d times\n",
      won[1].load(), won[2].load());
  munmap(won, sizeof(std::atomic<int>) * 4);
}

// With secd down, whatever stands at its path, a look-up fails: nothing, root's socket
// left by a stopped secd, or anything of another user's (refused unasked, and said so).
// The server then counts as non-secure: a plain request gets the plain file (0), a
// signed one the plain file unverified (20), never a signed answer.
TEST_F(FixedPathTest, a_failed_secd_look_up_fetches_the_plain_file_whatever_stands_there) {
  // The secd library's pauses between its tries pass on the daemon's clock alone.
  BringUp({"LD_PRELOAD=" FAIL_CALL_LIB, "SKIP_SLEEPS=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
  ASSERT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", 1), 0);
  Stop(secd_);
  struct Case {
    const char *what;
    std::function<pid_t()> arrange;
    bool tampered;
  };
  const Case cases[] = {
      {"no socket", [] { return static_cast<pid_t>(0); }, false},
      {"root's socket of a stopped secd",
       [] {
         close(BoundUnixSocket(SEC_SRVR_SOCK_PATH));
         return static_cast<pid_t>(0);
       },
       false},
      {"a socket of uid 65534", [] { return Plant(Kind::kSocket, {SEC_SRVR_SOCK_PATH}); }, true},
      {"a folder of uid 65534", [] { return Plant(Kind::kFolder, {SEC_SRVR_SOCK_PATH}); }, true},
      {"a link of uid 65534", [] { return Plant(Kind::kLink, {SEC_SRVR_SOCK_PATH}); }, true},
  };
  const auto Refusals = [this] {
    int n = 0;
    for (const auto &l : Syslog())
      n += l.priority == LOG_WARNING &&
           l.text ==
               "secd look-up of 127.0.0.2 refused: the channel to secd is not secd's (secd "
               "sock not trusted); taken as a failed look-up \n";
    return n;
  };
  int refusals = 0;
  for (const Case &c : cases) {
    for (const int secureType : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (secureType == 0 ? ", plain" : ", signed"));
      WriteFile("/tmp/out/fw.bin", "firmware v2\n", 0644);
      WriteFile("/tmp/stop-holder", "");
      Clear(SEC_SRVR_SOCK_PATH);
      const pid_t holder = c.arrange();
      EXPECT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", secureType),
                secureType == 0 ? 0 : TFTP_NO_SECURE_SERVER);
      EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "plain, unverified\n");
      if (c.tampered) {
        // One more each time: this fetch's own.
        ++refusals;
        EXPECT_TRUE(
            handset::WaitUntil([&] { return Refusals() == refusals; }, handset::Millis(2000)))
            << Refusals() << " of " << refusals;
        EXPECT_FALSE(S_ISSOCK(Lstat(SEC_SRVR_SOCK_PATH).st_mode) &&
                     Lstat(SEC_SRVR_SOCK_PATH).st_uid == 0)
            << "left as it was";
      }
      WriteFile("/tmp/stop-holder", "");
      if (holder > 0) {
        EXPECT_EQ(WaitChild(holder), 0);
      }
    }
  }
  for (const auto &line : ScreenLog())
    EXPECT_EQ(line.find("Not Authorized"), std::string::npos) << "a failed look-up is no refusal";
}

// uid 65534 sends junk to every name of the daemon's secd endpoint before and during its
// first signed fetch, twelve times over: no fetch is spoiled, none answers 18.
TEST_F(FixedPathTest, datagrams_injected_at_the_secd_endpoint_spoil_no_fetch) {
  BringUp();
  auto *sent = static_cast<std::atomic<int> *>(mmap(nullptr, sizeof(std::atomic<int>),
                                                    PROT_READ | PROT_WRITE,
                                                    MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(sent, MAP_FAILED);
  new (sent) std::atomic<int>(0);
  const pid_t attacker = StartAsNobody([&] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    alignas(8) unsigned char junk[156] = {};
    for (long round = 0;; ++round) {
      if (round % 64 == 0 && access("/tmp/stop", F_OK) == 0) return 0;
      std::vector<std::string> names = {kEndpoint};
      for (const auto &n : Entries("/tmp"))
        if (n.rfind(".secClnt_tftpcl.", 0) == 0) names.push_back("/tmp/" + n);
      for (const auto &n : names) {
        socklen_t len;
        const sockaddr_un to = UnixAddress(n, &len);
        // Any request id: a reply to some lookup, "not found".
        junk[0] = static_cast<unsigned char>(round);
        if (sendto(fd, junk, sizeof junk, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                   len) >= 0)
          ++*sent;
      }
    }
  });
  int spoiled = 0, openedRounds = 0;
  for (int round = 0; round < 12; ++round) {
    Stop(daemon_);
    daemon_ = StartDaemon();
    // Half the rounds with the endpoint opened to everyone, as a careless hand might:
    // then only the connection to secd keeps the junk out.
    if (round % 2 == 1 && chmod(kEndpoint, 0666) == 0) ++openedRounds;
    usleep(50 * 1000);  // the junk has time to queue
    const int st = Fetch("fw.bin", "/tmp/out/fw.bin", 1);
    if (st != 0) ++spoiled;
    EXPECT_NE(st, TFTP_NOT_IN_CTL) << "round " << round;
  }
  WriteFile("/tmp/stop", "");
  EXPECT_EQ(WaitChild(attacker), 0);
  EXPECT_EQ(spoiled, 0);
  EXPECT_EQ(openedRounds, 6);
  EXPECT_GT(sent->load(), 0) << "the junk reached the endpoint while it was open";
  for (const auto &line : ScreenLog())
    EXPECT_EQ(line.find("Not Authorized"), std::string::npos) << line;
  munmap(sent, sizeof(std::atomic<int>));
}

// Folders planted at /usr/tmp/PID for the pids to come: root's tftpfetch still works.
TEST_F(FixedPathTest, folders_planted_for_coming_pids_do_not_break_tftpfetch) {
  BringUp();
  const long last = std::stol(ReadFile("/proc/sys/kernel/ns_last_pid"));
  const pid_t planter = StartAsNobody([&] {
    for (long pid = last + 1; pid <= last + 400; ++pid) {
      const std::string d = "/usr/tmp/" + std::to_string(pid);
      if (mkdir(d.c_str(), 0777) != 0) continue;
      close(open((d + "/planted").c_str(), O_CREAT | O_WRONLY, 0666));
    }
    return 0;
  });
  EXPECT_EQ(WaitChild(planter), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    handset::Process fetch = Start({TFTPFETCH_BIN, "-s", "fw.bin", "/tmp/out/fw.bin"});
    const auto st = fetch.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.describe() << fetch.errors();
    handset::Process query = Start({TFTPFETCH_BIN, "--server", "0"});
    const auto qs = query.wait();
    EXPECT_TRUE(qs.exited && qs.code == 0) << qs.describe() << query.errors();
    EXPECT_NE(query.output().find("127.0.0.2"), std::string::npos) << query.output();
  }
  EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "firmware v2\n");
  EXPECT_TRUE(Warned("GetFileUsingTFTPWithPriority(): /usr/tmp/"));
  EXPECT_TRUE(Warned("tftpfetch: /usr/tmp/"));
  for (const auto &n : Entries("/usr/tmp")) {
    const struct stat st = Lstat("/usr/tmp/" + n);
    EXPECT_FALSE(S_ISSOCK(st.st_mode)) << n << ": every endpoint went with its call";
  }
}

}  // namespace
}  // namespace tftpdtest
