// The daemon's start-up, exit statuses and syslog mask, with the production binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "daemon_fixture.h"
#include "secd_common/sec_sock_path.h"

namespace tftpdtest {
namespace {

// The tests run the real binary and judge a start by what it leaves outside the process: the pid
// file, the request socket, the syslog lines, the exit status and the SIGCONT that tells init to
// go on. Conditions are prepared before the start, by mounting over paths, by preloading a library
// that makes one call fail, or by leaving a socket behind. A start that succeeds is then proved by
// a server query, which the daemon answers only from its loop. Only the trace level is also
// changed while the daemon runs, through SIGHUP.
class StartupTest : public DaemonTest {
 protected:
  // The kernel's link protection as the daemon will read it, in this handset only.
  static void LinkProtection(const char *value) {
    WriteFile("/tmp/protected_symlinks", value);
    // A bind mount puts the ordinary file in place of the kernel's entry, so the daemon reads the
    // chosen value while the kernel's real setting stays as it is.
    ASSERT_EQ(mount("/tmp/protected_symlinks", "/proc/sys/fs/protected_symlinks", nullptr, MS_BIND,
                    nullptr),
              0);
  }
};

TEST_F(StartupTest, comes_up_in_order_and_signals_init) {
  {  // the socket an earlier run left: replaced without a word
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    const socklen_t len = secSock_address(&a, TFTP_CLIENT_SOCK_PATH);
    ASSERT_NE(len, 0u);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), len), 0);
    // Closing the descriptor does not remove the file, so a socket that nobody answers on stays at
    // the path.
    close(fd);
  }
  // With 0 the daemon logs a warning, which would be an extra line in the exact list compared
  // below.
  LinkProtection("1\n");
  // Every user may send (each is served with its own authority): 0666 whatever the
  // umask init starts services under.
  const mode_t mask = umask(077);
  daemon_ = StartDaemon();
  // The daemon inherited 077 when it was started; the test's own mask is put back for the files it
  // creates later.
  umask(mask);
  const std::string pid = std::to_string(daemon_.pid());
  EXPECT_EQ(ReadFile("/var/run/tftpd.pid"), pid);
  struct stat st;
  ASSERT_EQ(stat(TFTP_CLIENT_SOCK_PATH, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // readlink writes no terminating zero, hence the zeroed buffer and the one byte held back.
  char cwd[64] = {};
  ASSERT_GT(readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  // This is the last line of the start, so once it is in, the lines before it can be read as a
  // complete list.
  ASSERT_TRUE(Logged("successfully came up. Informing init to continue"));
  std::vector<std::pair<int, std::string>> lines;
  for (const auto &l : Syslog()) {
    if (l.ident != "tftpd") continue;
    lines.emplace_back(l.priority, l.text);
    // LOG_USER is 1 shifted left by 3, so the shift back gives the bare facility number 1; kern
    // would be 0.
    EXPECT_EQ(l.facility, LOG_USER >> 3) << "logged as user, not kern: " << l.raw;
  }
  const std::vector<std::pair<int, std::string>> want = {
      {LOG_DEBUG, "Setting my trace level to 7\n"},
      {LOG_NOTICE, "pid = " + pid + " \n"},
      {LOG_INFO, "successfully came up. Informing init to continue"},
  };
  // Order, priority and number of lines all count: a remark about the replaced socket, for
  // instance, would fail here.
  EXPECT_EQ(lines, want);
  EXPECT_TRUE(Exists("/tmp/secClnt_tftpcl")) << "the secd endpoint is open";
  // A query is served: the daemon is in its loop.
  Requester r("/tmp/req");
  r.Send(ServerQuery(0));
  auto answer = r.Receive();
  ASSERT_TRUE(answer);
  EXPECT_STREQ(answer->serverAddr, "0.0.0.0");
}

// Help and version are answered without a daemon; any other argument is ignored: the
// daemon starts as init's argument-less start does, and serves.
TEST_F(StartupTest, arguments_other_than_help_and_version_are_ignored) {
  struct Case {
    std::vector<std::string> args;
    bool daemon;
    const char *out;
  };
  const Case cases[] = {
      {{"--help"}, false, "usage: tftpClient\n"},
      {{"-h"}, false, "usage: tftpClient\n"},
      {{"--version"}, false, "tftpClient "},
      {{"--bogus"}, true, ""},
      {{"x", "y", "z"}, true, ""},
      {{""}, true, ""},
      {{"-d", "--help"}, true, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    unlink("/var/run/tftpd.pid");
    std::vector<std::string> argv = {TFTPCLIENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    handset::Process p = Start(argv);
    if (!c.daemon) {
      const auto st = p.wait();
      EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
      EXPECT_EQ(p.output().rfind(c.out, 0), 0u) << p.output();
      EXPECT_EQ(p.errors(), "");
      EXPECT_FALSE(Exists("/var/run/tftpd.pid"));
      EXPECT_FALSE(WaitForSigcont(p.pid(), handset::Millis(100))) << "init was never told";
      continue;
    }
    ASSERT_TRUE(WaitForSigcont(p.pid())) << p.errors();
    EXPECT_EQ(ReadFile("/var/run/tftpd.pid"), std::to_string(p.pid()));
    Requester r("/tmp/req");
    r.Send(ServerQuery(0));
    auto answer = r.Receive();
    ASSERT_TRUE(answer) << "it serves";
    EXPECT_STREQ(answer->serverAddr, "0.0.0.0");
    p.signal(SIGTERM);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
    EXPECT_EQ(p.output(), "");
    EXPECT_EQ(p.errors(), "");
  }
}

TEST_F(StartupTest, exit_statuses_of_a_failed_start) {
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    // Runs just before its own case starts the daemon, so a mount made here does not touch the
    // cases before it.
    std::function<void()> prepare;
    int code;
  };
  // The first two statuses are fixed numbers, not the errno of the failed call: the preloaded
  // library sets EMFILE for socket and EINVAL for sigaction, yet 2 and 12 are expected. The
  // read-only mount is reported by its errno, EROFS. The ASAN option lets a sanitized build accept
  // a library loaded ahead of the sanitizer's runtime.
  const Case cases[] = {
      {"the request socket cannot be created",
       {TFTPCLIENT_BIN},
       {"LD_PRELOAD=" FAIL_CALL_LIB, "FAIL_CALL=socket", "ASAN_OPTIONS=verify_asan_link_order=0"},
       [] {},
       2},
      {"SIGCHLD reaction cannot be installed",
       {TFTPCLIENT_BIN},
       {"LD_PRELOAD=" FAIL_CALL_LIB, "FAIL_CALL=sigaction",
        "ASAN_OPTIONS=verify_asan_link_order=0"},
       [] {},
       12},
      {"socket path not writable",
       {TFTPCLIENT_BIN},
       {},
       [] { ASSERT_EQ(mount("tmpfs", "/var/tmp", "tmpfs", MS_RDONLY, nullptr), 0); },
       EROFS},  // last: it leaves /var/tmp read-only
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    handset::Process p = Start(c.argv, c.env);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe() << p.errors();
    // A SIGCONT from a failed start would let init carry on as if the service were up.
    EXPECT_FALSE(WaitForSigcont(p.pid(), handset::Millis(100)));
  }
}

// A daemon started by hand while one serves leaves it alone; one left by a daemon that
// was killed is replaced.
TEST_F(StartupTest, a_second_daemon_leaves_the_running_one_alone) {
  daemon_ = StartDaemon();
  const std::string pid = std::to_string(daemon_.pid());
  handset::Process second = Start({TFTPCLIENT_BIN});
  const auto st = second.wait();
  EXPECT_TRUE(st.exited && st.code == EADDRINUSE) << st.describe();
  EXPECT_EQ(second.errors(),
            "tftpClient: another tftpClient answers on /var/tmp/tftpClientSock; not starting\n");
  EXPECT_FALSE(WaitForSigcont(second.pid(), handset::Millis(100)));
  // The second process must give up before it writes its own pid here.
  EXPECT_EQ(ReadFile("/var/run/tftpd.pid"), pid);
  Requester r("/tmp/req");
  r.Send(ServerQuery(0));
  ASSERT_TRUE(r.Receive()) << "the first one still serves";

  // SIGKILL cannot be caught, so the daemon has no chance to tidy up. What differs from the first
  // half is not the socket file, which exists both times, but that nobody answers on it any more.
  daemon_.signal(SIGKILL);
  daemon_.wait();
  ASSERT_TRUE(Exists(TFTP_CLIENT_SOCK_PATH)) << "a stale socket is left";
  daemon_ = StartDaemon();
  r.Send(ServerQuery(0));
  EXPECT_TRUE(r.Receive());
  EXPECT_EQ(ReadFile("/var/run/tftpd.pid"), std::to_string(daemon_.pid()));
}

TEST_F(StartupTest, unprotected_links_are_warned_about) {
  LinkProtection("0\n");
  daemon_ = StartDaemon();
  auto l = WaitForSyslog(
      "fs.protected_symlinks is 0: links planted in a requester's path are followed \n");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->priority, LOG_WARNING);
}

TEST_F(StartupTest, unwritable_pid_folder_is_reported_and_ignored) {
  // A read-only /run lets the pid file fail while /var/tmp, where the request socket goes, stays
  // writable.
  ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_RDONLY, nullptr), 0);
  daemon_ = StartDaemon();
  // The complaint goes to stderr, which is polled because the text may arrive a little after the
  // start.
  EXPECT_TRUE(handset::WaitUntil(
      [&] {
        return daemon_.errors().find(
                   "Failed to open the syslog pid file\n: Read-only file system\n") !=
               std::string::npos;
      },
      handset::Millis(2000)))
      << daemon_.errors();
  Requester r("/tmp/req");
  r.Send(ServerQuery(0));
  EXPECT_TRUE(r.Receive());
}

std::vector<int> prioritiesOf(const std::vector<handset::SyslogLine> &lines) {
  std::vector<int> p;
  for (const auto &l : lines)
    if (l.ident == "tftpd") p.push_back(l.priority);
  return p;
}

TEST_F(StartupTest, syslog_mask_follows_the_trace_level) {
  // Lower numbers are more urgent: level 5 is LOG_NOTICE, so 0 to 5 pass while 6 (INFO) and 7
  // (DEBUG) are dropped.
  WritePlatformConf("syslog.trace_level = 5\n");
  daemon_ = StartDaemon();
  Requester r("/tmp/req");
  r.Send(ServerQuery(0));
  ASSERT_TRUE(r.Receive());
  // This line passes at level 5, so the check below has at least one line from the running daemon
  // to look at.
  ASSERT_TRUE(Logged("request server 0 ---> 0.0.0.0 \n"));
  for (int p : prioritiesOf(Syslog()))
    EXPECT_LE(p, LOG_NOTICE) << "INFO and DEBUG are dropped at level 5";

  // 7, then SIGHUP with 3: from then on NOTICE and below are dropped, this change's own
  // line included.
  daemon_.signal(SIGTERM);
  daemon_.wait();
  WritePlatformConf("syslog.trace_level = 7\n");
  daemon_ = StartDaemon();
  ASSERT_TRUE(Logged("successfully came up. Informing init to continue"));
  WritePlatformConf("syslog.trace_level = 3\n");
  daemon_.signal(SIGHUP);
  // Asks for server 1, so that its log line differs from the one for server 0 above. The answer
  // also shows that the first SIGHUP has been dealt with; changing the file sooner could let that
  // reaction read 7 instead of 3.
  r.Send(ServerQuery(1));
  ASSERT_TRUE(r.Receive());
  WritePlatformConf("syslog.trace_level = 7\n");
  daemon_.signal(SIGHUP);
  EXPECT_TRUE(Logged("Setting my trace level to 7\n"));
  // Whatever the daemon logged before that line is in by now. The reaction to 3 came
  // before the datagram that followed the signal.
  const auto lines = DaemonLines();
  for (const char *dropped : {"request server 1 ---> 0.0.0.0 \n", "Setting my trace level to 3\n"})
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dropped), 0) << dropped;
}

// A staging folder that a killed daemon left in a user's folder is swept at the next
// start with that user's authority: kept while the folder is closed to the user, removed
// once the user could remove it itself. Killed right after the folder is made (its note
// does not know its inode yet) and with the transfer under way.
TEST_F(StartupTest, a_users_staging_folder_left_by_a_kill_is_swept_as_that_user) {
  mkdir("/tmp/nobody", 0755);
  ASSERT_EQ(chown("/tmp/nobody", handset::kNobody, handset::kNobody), 0);
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  const auto staging = [] {
    for (const auto &name : handset::Entries("/tmp/nobody"))
      if (name.rfind(".tftpd.", 0) == 0) return name;
    return std::string();
  };
  for (const bool justMade : {true, false}) {
    SCOPED_TRACE(justMade ? "killed as the folder is made" : "killed during the transfer");
    FakeTransfers({"hold /tmp/go"});
    daemon_ = StartDaemon(
        justMade ? std::vector<std::string>{"LD_PRELOAD=" FAIL_CALL_LIB, "STOP_AFTER_MKDIR=.tftpd.",
                                            "ASAN_OPTIONS=verify_asan_link_order=0"}
                 : std::vector<std::string>{});
    ASSERT_EQ(handset::RunAsNobody([] {
                Requester n("/tmp/nobody/req");
                n.Send(FetchRequest("f", "/tmp/nobody/f", TC_SECURE_SIGNED));
                return 0;
              }),
              0);
    const pid_t pid = daemon_.pid();
    ASSERT_TRUE(handset::WaitUntil(
        [&] {
          return justMade ? handset::ProcStatus(pid)["State"].rfind("T", 0) == 0
                          : !TransferLog().empty();
        },
        handset::Millis(5000)))
        << ::testing::PrintToString(DaemonLines());
    const std::string left = staging();
    ASSERT_NE(left, "");
    daemon_.signal(SIGKILL);
    daemon_.wait();
    // Closed to its user, who could not remove the folder now: neither may the daemon.
    ASSERT_EQ(chmod("/tmp/nobody", 0555), 0);
    daemon_ = StartDaemon();
    EXPECT_EQ(staging(), left);
    EXPECT_TRUE(
        Logged("staging folder /tmp/nobody/" + left + " left by an earlier run not removed \n"));
    daemon_.signal(SIGTERM);
    daemon_.wait();
    ASSERT_EQ(chmod("/tmp/nobody", 0755), 0);
    daemon_ = StartDaemon();
    EXPECT_EQ(staging(), "");
    daemon_.signal(SIGTERM);
    daemon_.wait();
  }
}

}  // namespace
}  // namespace tftpdtest
