// The sandbox seen from the host: isolation, syslog, init and exit statuses.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sandbox.h"
#include "testkit.h"

namespace {

// A file that can't be opened gives the same empty string as an empty one, so a test that needs
// content has to check for it.
std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test runs the real sandbox command as a child process and judges it from outside, by its
// exit status and by what it leaves in share_. It derives from plain testing::Test because
// HandsetTest would skip outside a sandbox.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/sandbox-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    share_ = tmpl;
    // Must come after share_ is set, since run() puts the sandbox's standard error there. A skip
    // here also keeps the test body from running.
    if (run({"--probe"}) != 0) GTEST_SKIP() << "no sandbox: " << slurp(share_ + "/stderr");
  }
  void TearDown() override {
    std::vector<std::string> rm = {"rm", "-rf", share_};
    runHost(rm);
  }

  // Looks argv[0] up in PATH and leaves standard error alone, unlike run(). Gives 127 when the
  // program can't be executed.
  static int runHost(const std::vector<std::string> &argv) {
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execvp(a[0], a.data());
      _exit(127);
    }
    int w;
    waitpid(pid, &w, 0);
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  }

  // handset-sandbox [options] sandbox_probe STEPS..., standard error kept in the share.
  int run(const std::vector<std::string> &options, const std::vector<std::string> &steps = {}) {
    // Options go before "--", the probe and its steps after it. Without steps there is no "--" at
    // all, as for --probe.
    std::vector<std::string> argv = {handset::SandboxCommand(), "--keep", BUILD_ROOT};
    argv.insert(argv.end(), options.begin(), options.end());
    if (!steps.empty()) {
      argv.push_back("--");
      argv.push_back(SANDBOX_PROBE_BIN);
      argv.insert(argv.end(), steps.begin(), steps.end());
    }
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    const std::string err = share_ + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      // Truncated on each run, so a failure message shows the latest run's errors only.
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      execv(a[0], a.data());
      _exit(127);
    }
    int w;
    waitpid(pid, &w, 0);
    // A sandbox that exits with 137 and one that is itself killed by signal 9 (128 + 9) both come
    // back as 137.
    return WIFEXITED(w) ? WEXITSTATUS(w) : 128 + WTERMSIG(w);
  }

  // The host's folder comes first, then where it appears inside. With /var/log as the inside path,
  // the sandbox's logs land in share_ and can be read after it has ended.
  std::vector<std::string> shareOpt(const std::string &inside = "/share") const {
    return {"--share", share_ + ":" + inside};
  }

  std::string share_;
};

TEST_F(SandboxTest, nothing_written_inside_reaches_the_host) {
  const std::string name = "sandbox-leak-" + std::to_string(getpid());
  const std::vector<std::string> dirs = {"/tmp",     "/var/tmp", "/run", "/var/log",
                                         "/usr/tmp", "/etc",     "/srv"};
  std::vector<std::string> steps;
  // The probe stops with 1 at the first failing write, so status 0 proves that every file was
  // really written inside. Otherwise its absence on the host would prove nothing.
  for (const auto &d : dirs) steps.insert(steps.end(), {"write", d + "/" + name, "x"});
  steps.insert(steps.end(), {"write", "/etc/hosts", "127.0.0.2 leaked\n"});
  const std::string hostsBefore = slurp("/etc/hosts");
  // The host may have a /usr/tmp of its own: the sandbox's must not appear, or change it.
  struct stat before {};
  const bool usrTmpBefore = lstat("/usr/tmp", &before) == 0;
  ASSERT_EQ(run({}, steps), 0) << slurp(share_ + "/stderr");
  for (const auto &d : dirs) EXPECT_NE(access((d + "/" + name).c_str(), F_OK), 0) << d;
  EXPECT_EQ(slurp("/etc/hosts"), hostsBefore);
  struct stat after {};
  const bool usrTmpAfter = lstat("/usr/tmp", &after) == 0;
  EXPECT_EQ(usrTmpAfter, usrTmpBefore) << "the sandbox's /usr/tmp leaked";
  // The same inode, mode and owner show that an existing folder was neither replaced nor altered.
  if (usrTmpBefore && usrTmpAfter) {
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
}

TEST_F(SandboxTest, kept_folder_is_visible_but_read_only) {
  EXPECT_EQ(run({}, {"exists", SANDBOX_PROBE_BIN}), 0);
  const std::string probe = std::string(BUILD_ROOT) + "/sandbox-write-" + std::to_string(getpid());
  // 1 is the probe's own status for a failed step, so the probe did start and it was the write
  // that was refused.
  EXPECT_EQ(run({}, {"write", probe, "x"}), 1);
  EXPECT_NE(access(probe.c_str(), F_OK), 0);
}

// A kept folder under one that others may not pass (a clone in a 0700 home) is still
// reachable by the handset's other users; the host's folder stays closed.
TEST_F(SandboxTest, a_kept_folder_under_a_closed_one_is_reachable_by_other_users) {
  const std::string closed = share_ + "/closed", open = closed + "/open";
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  { std::ofstream(open + "/f") << "x"; }
  // Uses runHost because run() would also keep the build tree and start the probe. Without groups,
  // uid 65534 has no right of its own to pass the 0700 folder.
  EXPECT_EQ(runHost({handset::SandboxCommand(), "--keep", open, "--", "/usr/bin/setpriv",
                     "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", open + "/f"}),
            0);
  struct stat st;
  ASSERT_EQ(stat(closed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u) << "the host's folder was changed";
}

TEST_F(SandboxTest, private_folders_start_empty) {
  // A file on the host's /tmp is not seen inside.
  const std::string hostFile = share_ + "/host-file";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // sandbox starts.
  std::ofstream(hostFile) << "x";
  EXPECT_EQ(run({}, {"absent", hostFile, "exists", "/run/handset-sandbox", "exists", "/dev/log"}),
            0)
      << slurp(share_ + "/stderr");
}

TEST_F(SandboxTest, syslog_datagram_is_recorded_exactly) {
  // The text holds one backslash and ends in a real newline. The raw log doubles the backslash and
  // writes the newline as two characters, which keeps a datagram on one line.
  ASSERT_EQ(run(shareOpt("/var/log"), {"syslog", "3", "back\\slash and a trailing blank \n"}), 0)
      << slurp(share_ + "/stderr");
  std::istringstream raw(slurp(share_ + "/syslog.raw"));
  std::string line;
  ASSERT_TRUE(std::getline(raw, line));
  EXPECT_TRUE(line.ends_with("probe: back\\\\slash and a trailing blank \\n")) << line;
  auto parsed = handset::ParseSyslogLine(line);
  ASSERT_TRUE(parsed);
  // LOG_USER is 1 << 3, so the datagram's priority number is 8 + 3 = 11, which splits back into
  // facility 1 and severity 3.
  EXPECT_EQ(parsed->priority, 3);
  EXPECT_EQ(parsed->facility, 1);
  EXPECT_EQ(parsed->ident, "probe");
  EXPECT_EQ(parsed->text, "back\\slash and a trailing blank \n");
  EXPECT_FALSE(std::getline(raw, line)) << "one datagram, one line";
}

TEST_F(SandboxTest, sigcont_to_process_1_is_recorded_with_its_sender) {
  // The record is written by another process, so the probe waits for init.log before it ends and
  // takes the sandbox with it.
  ASSERT_EQ(run(shareOpt("/var/log"), {"sigcont", "/var/log/pid", "waitfile", "/var/log/init.log"}),
            0)
      << slurp(share_ + "/stderr");
  const std::string pid = slurp(share_ + "/pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(slurp(share_ + "/init.log"), "SIGCONT from " + pid + "\n");
}

TEST_F(SandboxTest, program_exit_status_comes_back) {
  struct {
    std::vector<std::string> steps;
    int status;
  } const cases[] = {
      {{"exit", "0"}, 0},
      {{"exit", "42"}, 42},
      {{"kill", "9"}, 128 + 9},
      {{"kill", "15"}, 128 + 15},
      // Its own name, also where an emulator runs it (the ARM half of the tests).
      {{"comm", "sandbox_probe"}, 0},
      {{"comm", "qemu-arm"}, 1},
  };
  // The last two cases belong together: the qemu-arm mismatch must give 1, which shows that the
  // comm step can fail.
  for (const auto &c : cases) EXPECT_EQ(run({}, c.steps), c.status) << c.steps[1];
  std::vector<std::string> none = {handset::SandboxCommand(), "--keep", BUILD_ROOT, "--",
                                   "/nonexistent/program"};
  EXPECT_EQ(runHost(none), handset::kExitNotFound);
}

TEST_F(SandboxTest, no_process_outlives_it) {
  const std::string lock = share_ + "/lock";
  // The share has the same path inside and outside, so both sides lock the same file. The probe
  // writes .held only once it has the lock, so the program can't end before the lock is taken.
  ASSERT_EQ(run(shareOpt(share_), {"hold", lock, "waitfile", lock + ".held"}), 0)
      << slurp(share_ + "/stderr");
  // The holder was killed when the program ended, so its lock is free again.
  const int fd = open(lock.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes each try return at once, so a holder that survived fails the test at the
  // deadline instead of blocking it.
  EXPECT_TRUE(
      handset::WaitUntil([&] { return flock(fd, LOCK_EX | LOCK_NB) == 0; }, handset::Millis(2000)));
  close(fd);
}

TEST_F(SandboxTest, two_sandboxes_do_not_see_each_other) {
  int statusA = -1;
  // A makes its socket, file and UDP binding, then stays alive until b-done appears. B therefore
  // looks for them, and binds the same names, while A still holds its own.
  std::thread a([&] {
    statusA =
        run(shareOpt(), {"bindsock", "/tmp/sock", "write", "/tmp/file", "x", "bindudp", "127.0.0.2",
                         "6969", "write", "/share/a-ready", "1", "waitfile", "/share/b-done"});
  });
  const int statusB = run(shareOpt(), {"waitfile", "/share/a-ready", "absent", "/tmp/sock",
                                       "absent", "/tmp/file", "bindsock", "/tmp/sock", "bindudp",
                                       "127.0.0.2", "6969", "write", "/share/b-done", "1"});
  // A failed B may have stopped before writing b-done, and A would then wait until its waitfile
  // step gives up after about ten seconds.
  if (statusB != 0) {
    std::ofstream(share_ + "/b-done") << "1";  // let A finish
  }
  // statusA is written by the thread, so it may be read only after the join.
  a.join();
  EXPECT_EQ(statusA, 0);
  EXPECT_EQ(statusB, 0);
}

TEST_F(SandboxTest, loopback_has_the_extra_addresses) {
  std::vector<std::string> steps;
  // The probe keeps its sockets open between steps, so all nine addresses are bound to port 69 at
  // the same time.
  for (int h = 1; h <= 9; ++h)
    steps.insert(steps.end(), {"bindudp", "127.0.0." + std::to_string(h), "69"});
  EXPECT_EQ(run({}, steps), 0) << slurp(share_ + "/stderr");
  // glibc's AI_ADDRCONFIG counts 127.0.0.1 alone as no IPv4 address at all.
  EXPECT_EQ(run({}, {"addrconfig", "127.0.0.2"}), 0) << slurp(share_ + "/stderr");
}

TEST_F(SandboxTest, transfer_program_is_bound_at_sbin_tftp) {
  // Any existing file will do as the transfer program here, as it is never run. The second run
  // shows that the path comes from the option.
  EXPECT_EQ(run({"--tftp", SANDBOX_PROBE_BIN}, {"exists", "/sbin/tftp"}), 0);
  EXPECT_EQ(run({}, {"absent", "/sbin/tftp"}), 0);
}

}  // namespace
