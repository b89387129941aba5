// The caller's authority through every step of its fetch, attacked by other local users
// with the production programs (tftpClient, the transfer program, tftpd-hpa and the
// reference secd): the move into a sticky folder, the groups its process holds, the
// decrypted variant, the rollback floor of each destination, the staging folder lent to
// it, and the log it could flood.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

using handset::Entries;
using handset::RunAsNobody;
using handset::UnixAddress;

constexpr uid_t kOther = 1000;  // another user of the handset

uid_t OwnerOf(const std::string &path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A child that has become uid:gid holding exactly groups; its pid. body's answer is
// its exit status (100: the identity change failed).
pid_t StartAs(uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
              const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
      _exit(100);
    _exit(body());
  }
  return pid;
}

// A fetch through the fetch client call; its status (-1 when no answer came).
int Fetch(const char *remote, const char *local, int secureType) {
  int status = -1;
  if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
  return status;
}

// The transfer program the daemon runs, once it runs (not the opener child before it).
pid_t TransferOf(pid_t daemon) {
  pid_t found = 0;
  handset::WaitUntil(
      [&] {
        const pid_t c = handset::ChildOf(daemon);
        std::string cmd =
            c != 0 ? handset::HandsetTest::ReadFile("/proc/" + std::to_string(c) + "/cmdline")
                   : std::string();
        // Under qemu-user the emulator's own name may come first.
        if (cmd.find(std::string("/sbin/tftp\0", 11)) != std::string::npos) found = c;
        return found != 0;
      },
      handset::Millis(10000));
  return found;
}

class CallerAuthorityTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("authtest");
    StartTrustedHandset();
    WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
    Release(2);
    mkdir(kHome, 0755);
    ASSERT_EQ(chown(kHome, kNobody, kNobody), 0);
  }
  static void Conf(const std::string &more) {
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n" + more);
  }
  // fw.bin.sgn and fw.bin.enc.sgn on the server, as release v.
  void Release(int v) {
    WriteFile("/tmp/in", "firmware v" + std::to_string(v) + "\n");
    Tool({"sign", "--key", "/keys/signer", "--version", std::to_string(v), "--name", "fw.bin.sgn",
          "/tmp/in", "/srv/tftp/fw.bin.sgn"});
    Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "--version",
          std::to_string(v), "--name", "fw.bin.enc.sgn", "/tmp/in", "/srv/tftp/fw.bin.enc.sgn"});
  }
  static std::string Firmware(int v) { return "firmware v" + std::to_string(v) + "\n"; }
  static constexpr const char *kHome = "/tmp/home";
};

// uid 65534 asks for /tmp/victim.cfg, absent; while its transfer is held stopped,
// another user (or root) creates that file. The sticky /tmp lets 65534 replace neither,
// and the daemon, acting as 65534 at the moment of the move, replaces neither: the
// fetch fails and the other's file stays whole and theirs. Plain and signed alike.
TEST_F(CallerAuthorityTest, a_file_created_meanwhile_in_a_sticky_folder_stays_its_owners) {
  chmod("/tmp", 01777);
  // Long enough to be caught running: 512-byte blocks, one at a time.
  WriteFile("/tmp/in", std::string(4 << 20, 'b'));
  Tool({"sign", "--key", "/keys/signer", "--name", "big.sgn", "/tmp/in", "/srv/tftp/big.sgn"});
  WriteFile("/srv/tftp/big", std::string(4 << 20, 'p'));
  Conf("tftp.blksize = 512\ntftp.windowsize = 1\n");
  daemon_ = StartDaemon();
  struct Case {
    const char *what;
    int secureType;
    uid_t intruder;
  };
  for (const Case c :
       {Case{"plain, another user's file", 0, kOther}, Case{"plain, root's file", 0, 0},
        Case{"signed, another user's file", 1, kOther}, Case{"signed, root's file", 1, 0}}) {
    SCOPED_TRACE(c.what);
    unlink("/tmp/victim.cfg");
    const pid_t caller =
        StartAsNobody([&] { return Fetch("big", "/tmp/victim.cfg", c.secureType); });
    const pid_t transfer = TransferOf(daemon_.pid());
    ASSERT_NE(transfer, 0);
    ASSERT_EQ(kill(transfer, SIGSTOP), 0);
    // It holds nothing of the daemon's output.
    for (int fd : {1, 2}) {
      char target[64] = {};
      (void)!readlink(("/proc/" + std::to_string(transfer) + "/fd/" + std::to_string(fd)).c_str(),
                      target, sizeof target - 1);
      EXPECT_STREQ(target, "/dev/null") << fd;
    }
    ASSERT_FALSE(Exists("/tmp/victim.cfg")) << "the transfer ended before it was stopped";
    const std::string theirs = c.intruder == 0 ? "root's config\n" : "uid 1000's config\n";
    if (c.intruder == 0) {
      WriteFile("/tmp/victim.cfg", theirs, 0644);
    } else {
      ASSERT_EQ(WaitChild(StartAs(kOther, kOther, {},
                                  [&] {
                                    const int fd =
                                        open("/tmp/victim.cfg", O_WRONLY | O_CREAT | O_EXCL, 0644);
                                    return fd >= 0 && write(fd, theirs.data(), theirs.size()) ==
                                                          static_cast<ssize_t>(theirs.size())
                                               ? 0
                                               : 1;
                                  })),
                0);
    }
    ASSERT_EQ(kill(transfer, SIGCONT), 0);
    EXPECT_EQ(WaitChild(caller), TFTP_WRITE_FAILED);
    EXPECT_EQ(ReadFile("/tmp/victim.cfg"), theirs);
    EXPECT_EQ(OwnerOf("/tmp/victim.cfg"), c.intruder);
    for (const auto &name : Entries("/tmp"))
      EXPECT_NE(name.rfind(".tftp", 0), 0u) << "left behind: " << name;
  }
  // Root's fetch still replaces what it finds, as before.
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/victim.cfg", 0), 0);
  EXPECT_EQ(ReadFile("/tmp/victim.cfg"), "<config/>\n");
}

// The groups that count are those the caller's process holds, not its user's in the
// database: for the folder, for the transfer program that writes there, and for the
// handset's served group.
TEST_F(CallerAuthorityTest, the_groups_are_the_ones_the_calling_process_holds) {
  // The database puts nobody in 4242, and in no other group.
  WriteFile("/etc/group", ReadFile("/etc/group") + "listed:x:4242:nobody\nunlisted:x:4343:\n");
  for (const auto &[folder, group] :
       {std::pair{"/tmp/g4242", 4242}, std::pair{"/tmp/g4343", 4343}}) {
    mkdir(folder, 0770);
    ASSERT_EQ(chown(folder, 0, group), 0);
    ASSERT_EQ(chmod(folder, 0770), 0);
  }
  daemon_ = StartDaemon();
  struct Case {
    const char *what;
    std::vector<gid_t> groups;
    const char *local;
    int status;
  };
  const Case cases[] = {
      {"4242 dropped, only 4242 grants", {}, "/tmp/g4242/cfg.xml", TFTP_BAD_REQUEST},
      {"4242 dropped, signed", {}, "/tmp/g4242/fw.bin", TFTP_BAD_REQUEST},
      {"4343 held, unlisted", {4343}, "/tmp/g4343/cfg.xml", 0},
      {"4343 held, signed", {4343}, "/tmp/g4343/fw.bin", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int secure = strstr(c.local, "fw.bin") != nullptr ? 1 : 0;
    EXPECT_EQ(
        WaitChild(StartAs(kNobody, kNobody, c.groups,
                          [&] { return Fetch(secure ? "fw.bin" : "cfg.xml", c.local, secure); })),
        c.status);
    EXPECT_EQ(Exists(c.local), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(OwnerOf(c.local), kNobody);
    }
  }
  // The served group, the same way.
  Conf("tftpd.served_group = 4242\n");
  EXPECT_EQ(WaitChild(StartAs(kNobody, kNobody, {},
                              [] { return Fetch("cfg.xml", "/tmp/home/a.xml", 0); })),
            TFTP_BAD_REQUEST);
  ASSERT_TRUE(WaitForSyslog(
      "request from uid 65534 refused: this handset serves only root and group 4242 \n"));
  Conf("tftpd.served_group = 4343\n");
  EXPECT_EQ(WaitChild(StartAs(kNobody, kNobody, {4343},
                              [] { return Fetch("cfg.xml", "/tmp/home/b.xml", 0); })),
            0);
  EXPECT_EQ(ReadFile("/tmp/home/b.xml"), "<config/>\n");
}

// A file encrypted to the device key is decrypted for root, and for another user only
// where platform.conf names a group of its; a refused user learns why from tftpfetch.
TEST_F(CallerAuthorityTest, decrypted_files_go_to_root_or_the_configured_group_only) {
  daemon_ = StartDaemon();
  EXPECT_EQ(RunAsNobody([] { return Fetch("fw.bin", "/tmp/home/fw.dec", 2); }), TFTP_BAD_REQUEST);
  EXPECT_FALSE(Exists("/tmp/home/fw.dec"));
  const auto warning = WaitForSyslog(
      "tftp request from uid 65534 refused: dstFile /tmp/home/fw.dec: decrypted files are given "
      "only to root \n");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->priority, LOG_WARNING);
  const int out = open("/tmp/tftpfetch.err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(out, 0);
  EXPECT_EQ(RunAsNobody([&] {
              dup2(out, 2);
              execl(TFTPFETCH_BIN, TFTPFETCH_BIN, "-e", "fw.bin", "/tmp/home/fw.dec",
                    static_cast<char *>(nullptr));
              return 127;
            }),
            1);
  close(out);
  const std::string said = ReadFile("/tmp/tftpfetch.err");
  EXPECT_NE(said.find("decrypted files are given only to root"), std::string::npos) << said;
  // Signed files are still everyone's.
  EXPECT_EQ(RunAsNobody([] { return Fetch("fw.bin", "/tmp/home/fw.bin", 1); }), 0);
  // With the group configured, its members are served; others still are not.
  Conf("tftpd.decrypt_group = 4242\n");
  EXPECT_EQ(RunAsNobody([] { return Fetch("fw.bin", "/tmp/home/fw.dec", 2); }), TFTP_BAD_REQUEST);
  EXPECT_EQ(WaitChild(StartAs(kNobody, kNobody, {4242},
                              [] { return Fetch("fw.bin", "/tmp/home/fw.dec", 2); })),
            0);
  EXPECT_EQ(ReadFile("/tmp/home/fw.dec"), Firmware(2));
  EXPECT_EQ(OwnerOf("/tmp/home/fw.dec"), kNobody);
  EXPECT_EQ(Fetch("fw.bin", "/tmp/root.dec", 2), 0);
  EXPECT_EQ(ReadFile("/tmp/root.dec"), Firmware(2));
}

// The rollback floor belongs to the destination: a user's newer file in its own folder
// raises nothing of root's, and the signed and encrypted variants share one floor.
TEST_F(CallerAuthorityTest, each_destination_has_one_rollback_floor) {
  Conf("tftpd.decrypt_group = 65534\n");
  daemon_ = StartDaemon();
  mkdir("/tmp/root", 0755);
  const int rollback = static_cast<int>(TFTP_VERIFY_BASE) + VFY_ROLLBACK;
  struct Step {
    const char *what;
    int release;
    bool asUser;
    const char *local;
    int secureType, status;
    int kept;  // the release at local afterwards
  };
  const Step steps[] = {
      {"the user's v3 in its folder", 3, true, "/tmp/home/fw.bin", 1, 0, 3},
      {"root's v2 elsewhere", 2, false, "/tmp/root/fw.bin", 1, 0, 2},
      {"the user's v2 at its own destination", 2, true, "/tmp/home/fw.bin", 1, rollback, 3},
      {"the user's v2 encrypted there", 2, true, "/tmp/home/fw.bin", 2, rollback, 3},
      {"the user's v2 at the root's path name, its own folder", 2, true, "/tmp/home/other.bin", 1,
       0, 2},
      {"root's v1 signed", 1, false, "/tmp/root/fw.bin", 1, rollback, 2},
      {"root's v1 encrypted", 1, false, "/tmp/root/fw.bin", 2, rollback, 2},
      {"root's v3 encrypted", 3, false, "/tmp/root/fw.bin", 2, 0, 3},
      {"root's v2 signed after it", 2, false, "/tmp/root/fw.bin", 1, rollback, 3},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    Release(s.release);
    const int status = s.asUser
                           ? RunAsNobody([&] { return Fetch("fw.bin", s.local, s.secureType); })
                           : Fetch("fw.bin", s.local, s.secureType);
    // A user's status comes back as its child's exit status: its low byte.
    EXPECT_EQ(status, s.asUser ? s.status & 0xff : s.status);
    EXPECT_EQ(ReadFile(s.local), Firmware(s.kept));
  }
}

// While its transfer is held, the caller plants a tree in the staging folder lent to it
// (wide, deep, and a folder it keeps open): nothing of it outlives the request, and the
// folder it kept open takes nothing more.
TEST_F(CallerAuthorityTest, nothing_planted_in_a_lent_staging_folder_outlives_the_request) {
  WriteFile("/tmp/in", std::string(4 << 20, 'b'));
  Tool({"sign", "--key", "/keys/signer", "--name", "big.sgn", "/tmp/in", "/srv/tftp/big.sgn"});
  Conf("tftp.blksize = 512\ntftp.windowsize = 1\n");
  daemon_ = StartDaemon();
  const pid_t caller = StartAsNobody([] { return Fetch("big", "/tmp/home/big", 1); });
  const pid_t transfer = TransferOf(daemon_.pid());
  ASSERT_NE(transfer, 0);
  ASSERT_EQ(kill(transfer, SIGSTOP), 0);
  std::string stage;
  for (const auto &name : Entries(kHome))
    if (name.rfind(".tftpd.", 0) == 0) stage = std::string(kHome) + "/" + name;
  ASSERT_FALSE(stage.empty());
  int held[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
  const pid_t planter = StartAsNobody([&] {
    std::string deep = stage;
    for (int i = 0; i < 60; ++i) {
      deep += "/d";
      if (mkdir(deep.c_str(), 0700) != 0) return 1;
    }
    for (int i = 0; i < 3000; ++i)
      if (mkdir((stage + "/w" + std::to_string(i)).c_str(), 0755) != 0) return 2;
    if (symlink("/etc/passwd", (stage + "/" SEC_DESTINATION_LINK).c_str()) != 0) return 3;
    const int keep = open(deep.c_str(), O_RDONLY | O_DIRECTORY);
    if (keep < 0 || write(held[1], "x", 1) != 1) return 4;
    char c;
    if (read(held[1], &c, 1) != 1) return 5;  // the request has been answered
    return mkdirat(keep, "late", 0700) == 0 ? 6 : 0;
  });
  char ready;
  ASSERT_EQ(read(held[0], &ready, 1), 1);
  ASSERT_EQ(kill(transfer, SIGCONT), 0);
  EXPECT_EQ(WaitChild(caller), 0);
  EXPECT_EQ(ReadFile("/tmp/home/big"), std::string(4 << 20, 'b'));
  ASSERT_EQ(write(held[0], "x", 1), 1);
  EXPECT_EQ(WaitChild(planter), 0) << "the kept folder took an entry after the request";
  for (const auto &name : Entries(kHome)) EXPECT_NE(name[0], '.') << "left behind: " << name;
  EXPECT_FALSE(Exists(stage));
}

// One uid floods the daemon with refused requests from many sockets: the log keeps a
// burst of them and one line that says how many more were suppressed, and other users'
// lines are not held back. A newline in a requester's text never starts a line.
TEST_F(CallerAuthorityTest, a_flood_cannot_drown_the_log_and_a_newline_cannot_forge_a_line) {
  daemon_ = StartDaemon();
  constexpr int kSockets = 20, kEach = 100;
  EXPECT_EQ(RunAsNobody([&] {
              socklen_t toLen;
              const sockaddr_un to = UnixAddress(TFTP_CLIENT_SOCK_PATH, &toLen);
              for (int s = 0; s < kSockets; ++s) {
                const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
                socklen_t meLen;
                const sockaddr_un me = UnixAddress("/tmp/home/f" + std::to_string(s), &meLen);
                const int on = 1;
                if (bind(fd, reinterpret_cast<const sockaddr *>(&me), meLen) != 0 ||
                    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
                  return 1;
                // Not an absolute path: each is refused at once, with a warning.
                const TftpClientMsg m = FetchRequest("cfg.xml", "relative", 0, 0);
                for (int i = 0; i < kEach; ++i)
                  sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), toLen);
                close(fd);
              }
              return 0;
            }),
            0);
  const auto suppressed = WaitForSyslog(
      [](const handset::SyslogLine &l) {
        return l.text.find("uid 65534: ") == 0 &&
               l.text.find(" more refusals and warnings suppressed") != std::string::npos;
      },
      handset::Millis(15000));
  ASSERT_TRUE(suppressed);
  int refusals = 0;
  for (const auto &l : Syslog())
    if (l.ident == "tftpd" && l.text.find(" refused: ") != std::string::npos) ++refusals;
  EXPECT_GT(refusals, 0);
  EXPECT_LE(refusals, 20) << "a burst per window, however many were sent";
  const unsigned long said = std::stoul(suppressed->text.substr(strlen("uid 65534: ")));
  EXPECT_GT(said, 0u);
  EXPECT_LE(said + refusals, static_cast<unsigned long>(kSockets * kEach));
  // Root's request is served and logged meanwhile.
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/root.xml", 0), 0);
  // A forged line in srcFile and dstFile stays inside the field, escaped.
  const char *forged = "cfg.xml\nJan  1 00:00:00 handset tftpd: root logged in";
  EXPECT_NE(RunAsNobody([&] { return Fetch(forged, "/tmp/home/x\ny", 0); }), 0);
  const auto line = WaitForSyslog([](const handset::SyslogLine &l) {
    return l.text.rfind("tftp request rcv'd from ", 0) == 0 &&
           l.text.find("home/x") != std::string::npos;
  });
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find("srcFile = cfg.xml#012Jan  1 00:00:00 handset tftpd: root logged in, "
                            "dstFile = /tmp/home/x#012y \n"),
            std::string::npos)
      << line->text;
  for (const auto &l : Syslog()) {
    if (l.ident != "tftpd") continue;
    const std::string body = l.text.substr(0, l.text.size() - (l.text.ends_with("\n") ? 1 : 0));
    EXPECT_EQ(body.find('\n'), std::string::npos) << l.text;
  }
}

}  // namespace
}  // namespace tftpdtest
