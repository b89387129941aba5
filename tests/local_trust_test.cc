// Attacks by another user of the handset on the root daemon and on those who ask it,
// with the production programs: tftpClient, the transfer program, tftpd-hpa and the
// reference secd. Each attacker is a child that has given up root for uid 65534.
#include <dirent.h>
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

#include "daemon_fixture.h"
#include "fetch_client/fetch_client.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"

namespace tftpdtest {
namespace {

constexpr uid_t kNobody = 65534;

// Runs body in a child that is uid 65534; returns its pid (the caller waits).
template <typename F>
pid_t AsNobody(F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

sockaddr_un UnixAddr(const char *path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  return a;
}

mode_t ModeOf(const char *path) {
  struct stat st {};
  return lstat(path, &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> Entries(const char *dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir)) {
    for (dirent *e; (e = readdir(d)) != nullptr;)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
  }
  return names;
}

// A handset with tftpd-hpa on 127.0.0.2, a reference secd whose CTL trusts it, and
// plain, signed and tampered files to fetch.
class LocalTrustTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("trusttest");
    mkdir("/keys", 0700);
    Tool({"genkey", "/keys/root"});
    Tool({"genkey", "/keys/signer"});
    Tool({"genkey", "--device", "/keys/device.key"});
    WriteFile("/etc/handset/secd.conf",
              "root_key = /keys/root.pub\ndevice_key = /keys/device.key\nstate_dir = "
              "/etc/handset/secd-state\n");
    secd_ = Start({SECD_BIN});
    ASSERT_TRUE(WaitForFile(SEC_SRVR_SOCK_PATH)) << secd_.errors();
    Tool({"ctl", "--key", "/keys/root", "--version", "1", "--server", "127.0.0.2", "--signer",
          "/keys/signer.pub", "/usr/tmp/CTLFile.tlv"});
    SecReq *r = allocSecReq();
    r->req_len = SEC_REQ_HDR_SIZE;
    ASSERT_EQ(sendSecReq(r, SEC_REQ_CTL_UPDATE, 10), 0);
    ASSERT_EQ(recvSecRep(r), 0);
    ASSERT_EQ(reinterpret_cast<const SecCtlUpdateRep *>(r->rep)->update_result, CTL_UPD_OK_INITIAL);
    freeSecReq(r);

    WriteFile("/srv/tftp/evil", "written by root for uid 65534\n");
    WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
    WriteFile("/tmp/in", "firmware v2\n");
    Tool({"sign", "--key", "/keys/signer", "--name", "fw.bin.sgn", "/tmp/in",
          "/srv/tftp/fw.bin.sgn"});
    std::string bad = ReadFile("/srv/tftp/fw.bin.sgn");
    bad[2] ^= 1;
    WriteFile("/srv/tftp/bad.bin.sgn", bad);
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
    tftpd_ = Start(
        {"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.2:69", "-s", "-u", "nobody", "/srv/tftp"});
    ASSERT_TRUE(handset::WaitUntil(
        [] { return ReadFile("/proc/net/udp").find("0200007F:0045") != std::string::npos; },
        handset::Millis(3000)));
  }
  void TearDown() override {
    DaemonTest::TearDown();
    secReq_closeClient();
  }
  void Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SECD_TOOL_BIN);
    RunToSuccess(args);
  }
  // A fetch through the fetch client call, as a handset program makes it; its status.
  static int Fetch(const char *remote, const char *local, int secureType) {
    int status = -1;
    if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
    return status;
  }
  handset::Process secd_, tftpd_;
};

TEST_F(LocalTrustTest, only_root_and_the_daemons_user_are_served) {
  WriteFile("/etc/victim", "root's own\n", 0644);
  // An init that starts services under umask 0.
  const mode_t mask = umask(0);
  daemon_ = StartDaemon();
  umask(mask);
  EXPECT_EQ(ModeOf(TFTP_CLIENT_SOCK_PATH), 0600u);

  // Another user cannot even reach the socket...
  const auto request = [](const char *from) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un me = UnixAddr(from), to = UnixAddr(TFTP_CLIENT_SOCK_PATH);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&me), sizeof me) != 0) return 10;
    TftpClientMsg m = FetchRequest("evil", "/etc/victim");
    if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) != sizeof m)
      return errno == EACCES ? 1 : 11;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1500) == 0 ? 2 : 12;  // 2: sent, and never answered
  };
  EXPECT_EQ(WaitChild(AsNobody([&] { return request("/tmp/nobody1"); })), 1)
      << "EACCES at the socket";
  // ...and were it open to all, its credentials would still be refused.
  ASSERT_EQ(chmod(TFTP_CLIENT_SOCK_PATH, 0666), 0);
  EXPECT_EQ(WaitChild(AsNobody([&] { return request("/tmp/nobody2"); })), 2);
  auto warning = WaitForSyslog("request from uid 65534 refused: only root and uid 0 are served \n");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->priority, LOG_WARNING);
  EXPECT_EQ(ReadFile("/etc/victim"), "root's own\n");
  EXPECT_EQ(ModeOf("/etc/victim"), 0644u);
  EXPECT_FALSE(
      Logged("tftp request rcv'd from /tmp/nobody2, srcFile = evil, dstFile = /etc/victim \n"));

  // Root is served as before.
  EXPECT_EQ(Fetch("cfg.xml", "/tmp/cfg.xml", 0), 0);
  EXPECT_EQ(ReadFile("/tmp/cfg.xml"), "<config/>\n");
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
  const pid_t attacker = AsNobody([&] {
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
  const pid_t impostor = AsNobody([] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    const sockaddr_un me = UnixAddr(TFTP_CLIENT_SOCK_PATH);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&me), sizeof me) != 0) return 1;
    chmod(TFTP_CLIENT_SOCK_PATH, 0666);
    for (int i = 0; i < 40 && access("/tmp/stop", F_OK) != 0; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      TftpClientMsg m{};
      sockaddr_un from{};
      socklen_t len = sizeof from;
      if (recvfrom(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), &len) < 0) continue;
      m.status = 0;
      strcpy(m.serverAddr, "127.0.0.66");
      if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), len) < 0 &&
          errno == EACCES)
        close(open("/tmp/answer-refused", O_CREAT | O_WRONLY, 0644));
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
  const auto refused = [&](std::vector<std::string> args, handset::Millis wait) {
    args.insert(args.begin(), TFTPFETCH_BIN);
    handset::Process p = Start(args);
    const auto st = p.wait(wait);
    EXPECT_TRUE(st.timedOut || (st.exited && st.code != 0)) << st.describe();
    EXPECT_EQ(p.output().find("127.0.0.66"), std::string::npos) << p.output();
    EXPECT_EQ(p.output().find("fetched"), std::string::npos) << "never a success line";
  };
  refused({"-s", "fw.bin", "/tmp/fw.bin"}, handset::kDefaultWait);
  refused({"--server", "0"}, handset::kDefaultWait);
  // A socket that looks like root's: the impostor cannot even answer, since the
  // requesters' endpoints take datagrams from root alone; nothing it says is believed.
  ASSERT_EQ(lchown(TFTP_CLIENT_SOCK_PATH, 0, 0), 0);
  const pid_t call = fork();
  if (call == 0) {
    int st = 7;
    const int r = GetFileUsingTFTPWithPriority("fw.bin", "/tmp/fw.bin", 1, 1, 0, 0, &st);
    _exit(r == 0 && st == 0 ? 0 : 1);
  }
  EXPECT_TRUE(WaitForFile("/tmp/answer-refused"));
  refused({"-s", "fw.bin", "/tmp/fw.bin"}, handset::Millis(1500));
  refused({"--server", "0"}, handset::Millis(1500));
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
  std::string path = len == 0 ? "" : len < 6 ? "/" + std::string(len - 1, 'd') : "/tmp";
  if (len > 0 && len < 6) mkdir(path.c_str(), mode);
  while (path.size() < len) {
    size_t part = std::min<size_t>(200, len - path.size() - 1);
    if (len - path.size() - part - 1 == 1) --part;  // no level can be empty
    path += "/" + std::string(part, 'd');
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
    ASSERT_EQ(WaitChild(AsNobody([&] {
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
  ASSERT_EQ(WaitChild(AsNobody([] {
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
