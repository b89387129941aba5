// Attacks by another user of the handset on the root daemon and on those who ask it,
// with the production programs: tftpClient, the transfer program, tftpd-hpa and the
// reference secd. Each attacker is a child that has given up root for uid 65534.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

mode_t ModeOf(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

using handset::Entries;
using handset::UnixAddress;

// A handset with tftpd-hpa on 127.0.0.2, a reference secd whose CTL trusts it, and
// plain, signed and tampered files to fetch.
class LocalTrustTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("trusttest");
    StartTrustedHandset();
    WriteFile("/srv/tftp/evil", "written by root for uid 65534\n");
    WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
    WriteFile("/tmp/in", "firmware v2\n");
    Tool({"sign", "--key", "/keys/signer", "--name", "fw.bin.sgn", "/tmp/in",
          "/srv/tftp/fw.bin.sgn"});
    std::string bad = ReadFile("/srv/tftp/fw.bin.sgn");
    bad[2] ^= 1;
    WriteFile("/srv/tftp/bad.bin.sgn", bad);
  }
  // A fetch through the fetch client call, as a handset program makes it; its status.
  static int Fetch(const char *remote, const char *local, int secureType) {
    int status = -1;
    if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
    return status;
  }
};

// A user's folder, and the user's fetch through the fetch client call, as that user.
constexpr const char *kHome = "/tmp/home";

void MakeHome() {
  mkdir(kHome, 0755);
  ASSERT_EQ(chown(kHome, kNobody, kNobody), 0);
}

uid_t OwnerOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// Every local user is served, with its own authority: the file lands in its own folder
// and is its own, plain and signed (encrypted ones where the handset allows: see
// caller_authority_test), through the call and through tftpfetch.
TEST_F(LocalTrustTest, every_user_is_served_with_its_own_authority) {
  daemon_ = StartDaemon();
  EXPECT_EQ(ModeOf(TFTP_CLIENT_SOCK_PATH), 0666u);
  MakeHome();
  struct Case {
    const char *remote, *local;
    int secureType;
    const char *content;
  };
  for (const Case c : {Case{"cfg.xml", "/tmp/home/cfg.xml", 0, "<config/>\n"},
                       Case{"fw.bin", "/tmp/home/fw.bin", 1, "firmware v2\n"}}) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(WaitChild(StartAsNobody([&] { return Fetch(c.remote, c.local, c.secureType); })), 0);
    EXPECT_EQ(ReadFile(c.local), c.content);
    EXPECT_EQ(OwnerOf(c.local), kNobody);
    EXPECT_EQ(ModeOf(c.local) & 022, 0u) << std::oct << ModeOf(c.local);
  }
  // GetFileUsingTFTP, the call without a priority.
  EXPECT_EQ(WaitChild(StartAsNobody([] {
              int status = -1;
              return GetFileUsingTFTP("cfg.xml", "/tmp/home/plain.xml", 1, 0, 0, &status) == 0
                         ? status
                         : 255;
            })),
            0);
  EXPECT_EQ(ReadFile("/tmp/home/plain.xml"), "<config/>\n");
  EXPECT_EQ(OwnerOf("/tmp/home/plain.xml"), kNobody);
  // tftpfetch, as the user would run it.
  EXPECT_EQ(WaitChild(StartAsNobody([] {
              execl(TFTPFETCH_BIN, TFTPFETCH_BIN, "-q", "-s", "fw.bin", "/tmp/home/tf.bin",
                    static_cast<char *>(nullptr));
              return 127;
            })),
            0);
  EXPECT_EQ(ReadFile("/tmp/home/tf.bin"), "firmware v2\n");
  EXPECT_EQ(OwnerOf("/tmp/home/tf.bin"), kNobody);
  for (const auto &name : Entries(kHome)) EXPECT_NE(name[0], '.') << "left behind: " << name;
  // Root is served as before.
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/cfg.xml", 0), 0);
  EXPECT_EQ(ReadFile("/tmp/cfg.xml"), "<config/>\n");
  EXPECT_EQ(OwnerOf("/tmp/cfg.xml"), 0u);
}

// What the user could not create or replace itself is refused, with a failure status
// and a warning naming the user and why; nothing of anyone else's changes.
TEST_F(LocalTrustTest, a_user_gets_nothing_it_could_not_write_itself) {
  daemon_ = StartDaemon();
  MakeHome();
  WriteFile("/tmp/rootfile", "root's\n", 0644);
  mkdir("/tmp/private", 0700);
  WriteFile("/tmp/home/theirs", "uid 1000's\n", 0644);
  ASSERT_EQ(chown("/tmp/home/theirs", 1000, 1000), 0);
  const std::string etc = ReadFile("/etc/passwd");
  struct Case {
    const char *local, *folder, *reason;
  };
  for (const Case c :
       {Case{"/etc/x", "/etc", "may not create files in /etc"},
        Case{"/tmp/rootfile", "/tmp", "rootfile belongs to another user"},
        Case{"/tmp/private/x", "/tmp/private", "cannot open the folder /tmp/private"},
        Case{"/tmp/home/theirs", kHome, "theirs belongs to another user"}}) {
    for (const int type : {0, 1}) {
      SCOPED_TRACE(std::string(c.local) + (type == 1 ? " signed" : " plain"));
      const auto before = Entries(c.folder);
      const int status = WaitChild(StartAsNobody([&] { return Fetch("fw.bin", c.local, type); }));
      EXPECT_EQ(status, TFTP_BAD_REQUEST);
      auto warning = WaitForSyslog([&](const handset::SyslogLine &l) {
        return l.text.rfind("tftp request from uid 65534 refused: dstFile " + std::string(c.local),
                            0) == 0 &&
               l.text.find(c.reason) != std::string::npos;
      });
      ASSERT_TRUE(warning) << c.reason;
      EXPECT_EQ(warning->priority, LOG_WARNING);
      EXPECT_EQ(Entries(c.folder), before) << "nothing left behind";
    }
  }
  // tftpfetch names the cause from what the user may do itself.
  const int out = open("/tmp/tftpfetch.err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(out, 0);
  EXPECT_EQ(WaitChild(StartAsNobody([&] {
              dup2(out, 2);
              execl(TFTPFETCH_BIN, TFTPFETCH_BIN, "fw.bin", "/etc/x", static_cast<char *>(nullptr));
              return 127;
            })),
            1);
  close(out);
  const std::string said = ReadFile("/tmp/tftpfetch.err");
  EXPECT_NE(said.find("you may not create files in /etc"), std::string::npos) << said;
  EXPECT_FALSE(Exists("/etc/x"));
  EXPECT_EQ(ReadFile("/tmp/rootfile"), "root's\n");
  EXPECT_EQ(OwnerOf("/tmp/rootfile"), 0u);
  EXPECT_EQ(ReadFile("/tmp/home/theirs"), "uid 1000's\n");
  EXPECT_EQ(OwnerOf("/tmp/home/theirs"), 1000u);
  EXPECT_EQ(ReadFile("/etc/passwd"), etc);
}

// A handset may serve only a group: others are answered with a failure and a warning.
TEST_F(LocalTrustTest, a_handset_may_serve_only_a_group) {
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2\n"
      "tftpd.served_group = 4242\n");
  daemon_ = StartDaemon();
  MakeHome();
  EXPECT_EQ(WaitChild(StartAsNobody([] { return Fetch("cfg.xml", "/tmp/home/cfg.xml", 0); })),
            TFTP_BAD_REQUEST);
  auto warning = WaitForSyslog(
      "request from uid 65534 refused: this handset serves only root and group 4242 \n");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->priority, LOG_WARNING);
  EXPECT_FALSE(Exists("/tmp/home/cfg.xml"));
  // tftpfetch says why, never that the daemon is not running.
  const int out = open("/tmp/tftpfetch.err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(out, 0);
  EXPECT_EQ(WaitChild(StartAsNobody([&] {
              dup2(out, 2);
              execl(TFTPFETCH_BIN, TFTPFETCH_BIN, "cfg.xml", "/tmp/home/cfg.xml",
                    static_cast<char *>(nullptr));
              return 127;
            })),
            1);
  close(out);
  const std::string said = ReadFile("/tmp/tftpfetch.err");
  EXPECT_NE(said.find("serves only root and group 4242"), std::string::npos) << said;
  EXPECT_EQ(said.find("not running"), std::string::npos) << said;
  // Members are served, and root always.
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2\n"
      "tftpd.served_group = 65534\n");
  EXPECT_EQ(WaitChild(StartAsNobody([] { return Fetch("cfg.xml", "/tmp/home/cfg.xml", 0); })), 0);
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/cfg.xml", 0), 0);
}

// A user swaps a folder of its own path for a link to /etc while its fetches run:
// nothing appears in or changes under /etc.
TEST_F(LocalTrustTest, a_link_swapped_into_a_users_path_redirects_nothing) {
  daemon_ = StartDaemon();
  MakeHome();
  const auto etcBefore = Entries("/etc");
  const std::string passwd = ReadFile("/etc/passwd");
  int *swaps = static_cast<int *>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  *swaps = 0;
  const pid_t racer = StartAsNobody([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    mkdir("/tmp/home/sub", 0755);
    for (long round = 0; std::chrono::steady_clock::now() < until; ++round) {
      if (round % 256 == 0 && access("/tmp/home/stop", F_OK) == 0) break;
      if (rename("/tmp/home/sub", "/tmp/home/real") == 0 && symlink("/etc", "/tmp/home/sub") == 0) {
        ++*swaps;
        usleep(round % 7 * 100);
        unlink("/tmp/home/sub");
        rename("/tmp/home/real", "/tmp/home/sub");
      }
    }
    return 0;
  });
  int fetches = 0, served = 0;
  for (; fetches < 100; ++fetches) {
    const int type = fetches % 2;
    served +=
        WaitChild(StartAsNobody([&] { return Fetch("fw.bin", "/tmp/home/sub/fw.bin", type); })) ==
        0;
  }
  WaitChild(
      StartAsNobody([] { return open("/tmp/home/stop", O_CREAT | O_WRONLY, 0644) >= 0 ? 0 : 1; }));
  WaitChild(racer);
  EXPECT_EQ(Entries("/etc"), etcBefore);
  EXPECT_FALSE(Exists("/etc/fw.bin"));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  EXPECT_GT(*swaps, 0);
  printf("%d links swapped in during %d fetches, %d of them served\n", *swaps, fetches, served);
  munmap(swaps, sizeof(int));
}

// One user keeps 12 requests queued against a slow transfer; a root request sent
// meanwhile is answered after the fetch in progress, before the user's next. Only the
// first transfer needs to last while root asks; the rest last long enough (0.1 s) that
// root's answer is noted before the user's second.
TEST_F(LocalTrustTest, a_users_flood_holds_root_up_by_the_fetch_in_progress_only) {
  FakeTransfers({"slow 4", "slow 1"});
  daemon_ = StartDaemon();
  MakeHome();
  auto *answered = static_cast<int64_t *>(mmap(
      nullptr, 16 * sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(answered, MAP_FAILED);
  const auto nowUs = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  const pid_t flood = StartAsNobody([&] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    socklen_t meLen, toLen;
    const sockaddr_un me = UnixAddress("/tmp/home/req", &meLen);
    const sockaddr_un to = UnixAddress(TFTP_CLIENT_SOCK_PATH, &toLen);
    const int on = 1;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&me), meLen) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
      return 10;
    for (int i = 0; i < 12; ++i) {
      TftpClientMsg m = FetchRequest("cfg.xml", "/tmp/home/f" + std::to_string(i));
      if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), toLen) != sizeof m)
        return 11;
    }
    for (int i = 0; i < 12; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20000) != 1) return 12;
      TftpClientMsg m{};
      if (recv(fd, &m, sizeof m, 0) != sizeof m || m.status != 0) return 13;
      answered[i] = nowUs();
    }
    return 0;
  });
  ASSERT_TRUE(handset::WaitUntil([] { return !TransferLog().empty(); }, handset::Millis(5000)));
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/root.xml", 0), 0);
  const int64_t rootAnswered = nowUs();
  EXPECT_EQ(WaitChild(flood), 0);
  EXPECT_LT(rootAnswered, answered[1]) << "served after the user's first fetch, before its second";
  // The user's own requests kept their order.
  for (int i = 1; i < 12; ++i) EXPECT_LT(answered[i - 1], answered[i]);
  const auto log = TransferLog();
  ASSERT_EQ(log.size(), 13u);
  EXPECT_NE(log[1].find("root.xml"), std::string::npos) << log[1];
  munmap(answered, 16 * sizeof(int64_t));
}

// A user who owns the destination's folder keeps putting links to a root-only file in
// place of whatever root downloads there, while signed fetches run.
TEST_F(LocalTrustTest, verification_never_follows_a_swapped_in_link) {
  WriteFile("/etc/secret", "root only\n", 0600);
  mkdir("/tmp/drop", 0755);
  ASSERT_EQ(chown("/tmp/drop", kNobody, kNobody), 0);
  daemon_ = StartDaemon();
  int *swaps = static_cast<int *>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  *swaps = 0;
  const pid_t attacker = StartAsNobody([&] {
    // The names root uses here are known: the destination and the file waiting for its
    // verdict. A tight loop over them, so the race is won whenever it can be.
    const char *const names[] = {"/tmp/drop/.fw.bin.vfy", "/tmp/drop/fw.bin"};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (long round = 0; std::chrono::steady_clock::now() < until; ++round) {
      if (round % 1024 == 0 && access("/tmp/stop", F_OK) == 0) break;
      for (const char *path : names) {
        struct stat st;
        if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (rename(path, "/tmp/drop/.junk") == 0 && symlink("/etc/secret", path) == 0) ++*swaps;
      }
    }
    return 0;
  });
  // Watches the secret all along: even a moment at another mode is a leak.
  std::atomic<bool> done{false};
  std::atomic<unsigned> otherMode{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st;
      if (stat("/etc/secret", &st) == 0 && (st.st_mode & 07777) != 0600)
        otherMode = st.st_mode & 07777;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int fetches = 0;
  for (; fetches < 200 && std::chrono::steady_clock::now() < until && otherMode == 0; ++fetches)
    Fetch("fw.bin", "/tmp/drop/fw.bin", 1);
  done = true;
  watcher.join();
  WriteFile("/tmp/stop", "");
  WaitChild(attacker);
  EXPECT_EQ(otherMode, 0u) << std::oct << "the secret was seen at mode " << otherMode
                           << " in fetch " << std::dec << fetches;
  EXPECT_EQ(ReadFile("/etc/secret"), "root only\n");
  EXPECT_EQ(ModeOf("/etc/secret"), 0600u);
  EXPECT_GT(*swaps, 0) << "the race was run: " << fetches << " fetches";
  printf("the attacker swapped in %d links during %d signed fetches\n", *swaps, fetches);
  munmap(swaps, sizeof(int));
}

TEST_F(LocalTrustTest, an_impostor_daemon_is_not_believed) {
  // Before the daemon starts, uid 65534 binds its path and answers 0 to everything.
  const pid_t impostor = StartAsNobody([] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    socklen_t meLen;
    const sockaddr_un me = UnixAddress(TFTP_CLIENT_SOCK_PATH, &meLen);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&me), meLen) != 0) return 1;
    chmod(TFTP_CLIENT_SOCK_PATH, 0666);
    // 20 s at most, and told to stop within 50 ms.
    for (int i = 0; i < 400 && access("/tmp/stop", F_OK) != 0; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      TftpClientMsg m{};
      sockaddr_un from{};
      socklen_t len = sizeof from;
      if (recvfrom(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0) continue;
      m.status = 0;
      strcpy(m.serverAddr, "127.0.0.66");
      // A refused answer leaves a mark named after the endpoint ("PID").
      if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), len) < 0 &&
          errno == EACCES) {
        const char *base = strrchr(from.sun_path, '/');
        const std::string mark = std::string("/tmp/answer-refused-") + (base ? base + 1 : "");
        close(open(mark.c_str(), O_CREAT | O_WRONLY, 0644));
      }
    }
    return 0;
  });
  ASSERT_TRUE(handset::WaitUntil([] { return ModeOf(TFTP_CLIENT_SOCK_PATH) == 0666; },
                                 handset::Millis(3000)));
  openlog("requester", 0, LOG_USER);
  // Requesters started under umask 0: their endpoints are still the caller's alone.
  const mode_t mask = umask(0);
  // A socket of uid 65534: refused before anything is sent.
  int status = 7;
  EXPECT_EQ(GetFileUsingTFTPWithPriority("fw.bin", "/tmp/fw.bin", 1, 1, 0, 0, &status), -1);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(WaitForSyslog(
      "GetFileUsingTFTPWithPriority(): /var/tmp/tftpClientSock is not the fetch daemon's (owner "
      "65534)"));
  // The impostor's answer to the requester pid was refused on its way: from then on
  // nothing more can come to it.
  const auto answerRefused = [](pid_t pid) {
    const std::string mark = "/tmp/answer-refused-" + std::to_string(pid);
    return handset::WaitUntil([&] { return access(mark.c_str(), F_OK) == 0; },
                              handset::kDefaultWait);
  };
  const auto refused = [&](std::vector<std::string> args, bool afterRefusal) {
    args.insert(args.begin(), TFTPFETCH_BIN);
    handset::Process p = Start(args);
    if (afterRefusal) {
      EXPECT_TRUE(answerRefused(p.pid())) << "the impostor's answer was refused on its way";
    }
    const auto st = p.wait(afterRefusal ? handset::Millis(100) : handset::kDefaultWait);
    EXPECT_TRUE(st.timedOut || (st.exited && st.code != 0)) << st.describe();
    EXPECT_EQ(p.output().find("127.0.0.66"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("fetched"), std::string::npos) << "never a success line";
  };
  refused({"-s", "fw.bin", "/tmp/fw.bin"}, false);
  refused({"--server", "0"}, false);
  // A socket that looks like root's: the impostor cannot even answer, since the
  // requesters' endpoints take datagrams from root alone; nothing it says is believed.
  ASSERT_EQ(lchown(TFTP_CLIENT_SOCK_PATH, 0, 0), 0);
  const pid_t call = fork();
  if (call == 0) {
    int st = 7;
    const int r = GetFileUsingTFTPWithPriority("fw.bin", "/tmp/fw.bin", 1, 1, 0, 0, &st);
    _exit(r == 0 && st == 0 ? 0 : 1);
  }
  EXPECT_TRUE(answerRefused(call));
  refused({"-s", "fw.bin", "/tmp/fw.bin"}, true);
  refused({"--server", "0"}, true);
  kill(call, SIGKILL);
  EXPECT_EQ(WaitChild(call), 128 + SIGKILL) << "the call never returned a success";
  umask(mask);
  EXPECT_FALSE(Exists("/tmp/fw.bin"));
  WriteFile("/tmp/stop", "");
  EXPECT_EQ(WaitChild(impostor), 0);
}

TEST_F(LocalTrustTest, a_refused_signed_file_leaves_the_destination_as_it_was) {
  daemon_ = StartDaemon();
  mkdir("/tmp/out", 0755);
  ASSERT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", 1), 0);
  EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "firmware v2\n");
  ASSERT_EQ(chmod("/tmp/out/fw.bin", 0640), 0);
  // The server now offers a tampered file under the same name.
  ASSERT_EQ(rename("/srv/tftp/bad.bin.sgn", "/srv/tftp/fw.bin.sgn"), 0);
  EXPECT_EQ(Fetch("fw.bin", "/tmp/out/fw.bin", 1), static_cast<int>(TFTP_VERIFY_BASE) + VFY_FAILED);
  EXPECT_EQ(ReadFile("/tmp/out/fw.bin"), "firmware v2\n");
  EXPECT_EQ(ModeOf("/tmp/out/fw.bin"), 0640u);
  // With no earlier file, nothing at all is left.
  EXPECT_EQ(Fetch("fw.bin", "/tmp/out/new.bin", 1),
            static_cast<int>(TFTP_VERIFY_BASE) + VFY_FAILED);
  EXPECT_EQ(Entries("/tmp/out"), std::vector<std::string>{"fw.bin"});
}

TEST_F(LocalTrustTest, a_relative_destination_is_refused_and_tftpfetch_makes_it_absolute) {
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(FetchRequest("cfg.xml", "relative.out"));
  auto m = r.Receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, TFTP_BAD_REQUEST);
  auto l = WaitForSyslog(
      "tftp request from /tmp/req refused: dstFile relative.out is not an absolute path \n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->priority, LOG_WARNING);
  EXPECT_FALSE(Exists("/relative.out"));
  EXPECT_TRUE(Entries("/tmp").size() > 0);
  for (const auto &name : Entries("/tmp"))
    EXPECT_EQ(name.find("relative"), std::string::npos) << name;

  // tftpfetch resolves LOCAL against its own folder before it asks.
  mkdir("/tmp/work", 0755);
  handset::Process fetch = Start(
      {"/bin/sh", "-c", std::string("cd /tmp/work && exec ") + TFTPFETCH_BIN + " cfg.xml rel.out"});
  const auto st = fetch.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe() << fetch.errors();
  EXPECT_EQ(ReadFile("/tmp/work/rel.out"), "<config/>\n");
  EXPECT_NE(fetch.output().find("into /tmp/work/rel.out"), std::string::npos) << fetch.output();
}

// A folder path of exactly len characters (below /tmp where it can be), made with every
// level, mode mode; "" for the root folder.
std::string MakeFolder(size_t len, mode_t mode = 0755) {
  std::string path = len == 0 ? "" : len < 6 ? std::string("/").append(len - 1, 'd') : "/tmp";
  if (len > 0 && len < 6) mkdir(path.c_str(), mode);
  while (path.size() < len) {
    size_t part = std::min<size_t>(200, len - path.size() - 1);
    if (len - path.size() - part - 1 == 1) --part;  // no level can be empty
    path.push_back('/');
    path.append(part, 'd');  // not "/" + std::string: GCC 12 -O3 warns of overlap there
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
  }
  return path;
}

// The file ".NAME.vfy" beside the destination, where signed files used to wait, as the
// 128-byte field of secd's request cut it.
std::string OldCutStaging(const std::string &dst) {
  const size_t slash = dst.rfind('/');
  return (dst.substr(0, slash) + "/." + dst.substr(slash + 1) + ".vfy").substr(0, 127);
}

// Another user puts a validly signed copy where the cut staging path points, while the
// server sends garbage under the signed name: the garbage is refused, never installed,
// and the planted copy is neither believed nor decrypted for its owner.
TEST_F(LocalTrustTest, a_planted_copy_at_a_cut_path_is_never_verified_in_place_of_the_download) {
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "--name",
        "fw.bin.enc.sgn", "/tmp/in", "/srv/tftp/fw.bin.enc.sgn"});
  const std::string goodSigned = ReadFile("/srv/tftp/fw.bin.sgn");
  const std::string goodEncrypted = ReadFile("/srv/tftp/fw.bin.enc.sgn");
  daemon_ = StartDaemon();
  struct Case {
    int secureType;
    const char *served;
    const std::string *planted;
  };
  for (const Case c :
       {Case{1, "fw.bin.sgn", &goodSigned}, Case{2, "fw.bin.enc.sgn", &goodEncrypted}}) {
    SCOPED_TRACE(c.served);
    // A shared folder, sticky like /tmp, whose dstFile is longer than 122 characters.
    const std::string dir = MakeFolder(120, 01777);
    const std::string dst = dir + "/fw.bin";
    const std::string cut = OldCutStaging(dst);
    ASSERT_GE(dst.size(), 123u);
    ASSERT_EQ(WaitChild(StartAsNobody([&] {
                FILE *f = fopen(cut.c_str(), "wx");
                if (f == nullptr) return 1;
                fwrite(c.planted->data(), 1, c.planted->size(), f);
                return fclose(f) == 0 ? 0 : 2;
              })),
              0);
    WriteFile(std::string("/srv/tftp/") + c.served, "garbage, not signed by anyone\n");
    EXPECT_EQ(Fetch("fw.bin", dst.c_str(), c.secureType),
              static_cast<int>(TFTP_VERIFY_BASE) + VFY_FAILED);
    EXPECT_FALSE(Exists(dst)) << "nothing installed";
    EXPECT_EQ(ReadFile(cut), *c.planted) << "the planted copy was left as it was: no plaintext";
    struct stat st {};
    ASSERT_EQ(lstat(cut.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    std::vector<std::string> want = {cut.substr(cut.rfind('/') + 1)};
    EXPECT_EQ(Entries(dir.c_str()), want) << "nothing else left in the folder";
    unlink(cut.c_str());
  }
}

// Signed and encrypted fetches work for every destination a plain fetch takes: the whole
// 256-character dstFile, and last components up to 255 characters.
TEST_F(LocalTrustTest, signed_and_encrypted_fetches_reach_every_destination_length) {
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "--name",
        "fw.bin.enc.sgn", "/tmp/in", "/srv/tftp/fw.bin.enc.sgn"});
  daemon_ = StartDaemon();
  struct Case {
    size_t total, last;  // characters of dstFile and of its last component
  };
  const Case cases[] = {{120, 6},   {123, 6},   {127, 6},   {128, 6},   {200, 6},   {256, 6},
                        {256, 250}, {256, 251}, {256, 252}, {256, 253}, {256, 254}, {256, 255}};
  for (const Case c : cases) {
    for (const int type : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.total) + " characters, last " + std::to_string(c.last) +
                   (type == 1 ? " signed" : " encrypted"));
      const std::string dir = MakeFolder(c.total - c.last - 1);
      const std::string dst = dir + "/" + std::string(c.last, type == 1 ? 's' : 'e');
      ASSERT_EQ(dst.size(), c.total);
      EXPECT_EQ(Fetch("fw.bin", dst.c_str(), type), 0);
      EXPECT_EQ(ReadFile(dst), "firmware v2\n");
      for (const auto &name : Entries(dir.empty() ? "/" : dir.c_str()))
        EXPECT_NE(name.rfind(".tftpd.", 0), 0u) << "left behind: " << name;
      unlink(dst.c_str());
    }
  }
}

// The old fixed staging name, taken by another user as a folder or a link, changes
// nothing: the staging place is a fresh name each time, and what is there stays.
TEST_F(LocalTrustTest, a_planted_staging_name_has_no_effect) {
  daemon_ = StartDaemon();
  ASSERT_EQ(WaitChild(StartAsNobody([] {
              return mkdir("/tmp/.fw.bin.vfy", 0777) == 0 &&
                             symlink("/etc/passwd", "/tmp/.cfg.bin.vfy") == 0
                         ? 0
                         : 1;
            })),
            0);
  const std::string passwd = ReadFile("/etc/passwd");
  EXPECT_EQ(Fetch("fw.bin", "/tmp/fw.bin", 1), 0);
  EXPECT_EQ(ReadFile("/tmp/fw.bin"), "firmware v2\n");
  EXPECT_EQ(Fetch("fw.bin", "/tmp/cfg.bin", 1), 0);
  EXPECT_EQ(ReadFile("/tmp/cfg.bin"), "firmware v2\n");
  struct stat st {};
  ASSERT_EQ(lstat("/tmp/.fw.bin.vfy", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(Entries("/tmp/.fw.bin.vfy").size(), 0u);
  ASSERT_EQ(lstat("/tmp/.cfg.bin.vfy", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile("/etc/passwd"), passwd);
  for (const auto &name : Entries("/tmp")) EXPECT_NE(name.rfind(".tftpd.", 0), 0u) << name;
}

// Started under umask 0, the daemon still installs verified files nobody else may write.
TEST_F(LocalTrustTest, a_verified_file_is_never_group_or_world_writable) {
  const mode_t mask = umask(0);
  daemon_ = StartDaemon();
  umask(mask);
  mkdir("/tmp/out", 0755);
  for (const char *dst : {"/tmp/out/new.bin", "/tmp/out/old.bin"}) {
    SCOPED_TRACE(dst);
    if (strcmp(dst, "/tmp/out/old.bin") == 0) WriteFile(dst, "earlier\n", 0666);
    EXPECT_EQ(Fetch("fw.bin", dst, 1), 0);
    EXPECT_EQ(ReadFile(dst), "firmware v2\n");
    EXPECT_EQ(ModeOf(dst) & 022, 0u) << std::oct << ModeOf(dst);
  }
}

}  // namespace
}  // namespace tftpdtest
