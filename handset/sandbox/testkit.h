// Test kit for integration tests that run inside a simulated handset.
//
// A test binary linked with this kit re-runs itself inside a fresh sandbox (one per
// process, so ctest runs each case in a handset of its own). Where no sandbox can be
// built, the binary runs no test and exits with kSkipExit; fixtures derive from
// HandsetTest, which skips as well outside a sandbox.
#ifndef HANDSET_SANDBOX_TESTKIT_H
#define HANDSET_SANDBOX_TESTKIT_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handset {

using Millis = std::chrono::milliseconds;
inline constexpr Millis kDefaultWait{5000};

// The exit status of a test that could not run here; ctest reports it as skipped
// (SKIP_RETURN_CODE of the tests the build registers).
inline constexpr int kSkipExit = 77;

// True inside a sandbox built by handset-sandbox.
bool InSandbox();
// True under CI=true, as the scripts read it: a missing tool then fails, never skips.
bool InCi();
// Why no sandbox could be built, when the kit could not enter one.
const std::string &SandboxUnavailableReason();
std::string &UnavailableReasonStore();  // set by the kit's main
// The sandbox command, for tests that start sandboxes themselves.
const char *SandboxCommand();

struct ExitStatus {
  bool exited = false;  // ended with exit(code)
  int code = -1;
  int signal = 0;         // ended by this signal
  bool timedOut = false;  // still running at the deadline (then killed)
  std::string describe() const;
};

// A program started by a test, its output kept in files under /tmp.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, std::string out, std::string err)
      : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Process(Process &&other) noexcept;
  Process &operator=(Process &&other) noexcept;
  ~Process();

  pid_t pid() const { return pid_; }
  // Waits for the end; at the deadline the process is killed and timedOut set.
  ExitStatus wait(Millis timeout = kDefaultWait);
  // True while it has not ended (does not reap).
  bool running() const;
  void signal(int sig) const;
  std::string output() const;  // standard output so far
  std::string errors() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
  std::optional<ExitStatus> status_;
};

struct SyslogLine {
  int priority = -1;  // severity, 0..7
  int facility = -1;  // facility number (user = 1)
  std::string ident;  // the identity before ": "
  std::string text;   // the message, exactly as sent
  std::string raw;    // the whole datagram
};

// Parses one line of /var/log/syslog.raw (unescaping it).
std::optional<SyslogLine> ParseSyslogLine(std::string_view line);

// The names in a folder in sorted order, without "." and ".."; none when it cannot be
// read.
std::vector<std::string> Entries(const std::string &dir);
// lstat of path; st_mode 0 when nothing is there.
struct stat Lstat(const std::string &path);
// The AF_UNIX address of path and its length; a test failure when it does not fit.
sockaddr_un UnixAddress(const std::string &path, socklen_t *len);
// A datagram socket bound at path, or -1 when the bind fails.
int BoundUnixSocket(const std::string &path);

// The handset's nobody: the other local user that attack tests play.
inline constexpr uid_t kNobody = 65534;
// Runs body in a child that has become uid and gid 65534 with no other groups; the
// child's pid. Its exit status is body's answer (100: the identity change failed).
pid_t StartAsNobody(const std::function<int()> &body);
// A child's exit status, or 128 and the signal that ended it.
int WaitChild(pid_t pid);
// StartAsNobody, waited for.
int RunAsNobody(const std::function<int()> &body);
// The "Key:\tvalue" lines of /proc/PID/status.
std::map<std::string, std::string> ProcStatus(pid_t pid);
// A child of pid, once it has one (within 3 s); 0 when none came.
pid_t ChildOf(pid_t pid);

// Probes of what this kernel gives the tests' processes, asked of a child each time
// (not of the build: the same ARM program meets qemu-user and a real ARM kernel).
// Whether a process may install a seccomp filter: an allow-all one, with
// no_new_privs, as the transfer program's network part does.
bool SeccompAvailable();
// Whether a single-threaded process here may enter a user namespace of its own (not
// under qemu-user, whose guests always run threads of its own).
bool UserNamespacesUsable();

class HandsetTest : public ::testing::Test {
 protected:
  void SetUp() override;

 public:
  // Files inside the handset.
  static void WriteFile(const std::string &path, std::string_view content, mode_t mode = 0644);
  static std::string ReadFile(const std::string &path);
  static bool Exists(const std::string &path);
  static void WritePlatformConf(std::string_view text);
  static void WriteHosts(std::string_view text);
  // Puts program at /sbin/tftp for the rest of this test.
  static void UseTransferProgram(const std::string &program);

  // Starts argv[0] (a path) with the test's environment plus env ("K=V").
  Process Start(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});
  // Runs argv[0] to its end; a failure of the test unless it exits 0.
  void RunToSuccess(const std::vector<std::string> &argv);

  std::vector<SyslogLine> Syslog() const;
  // Waits for a syslog message whose text is exactly text / matches pred.
  std::optional<SyslogLine> WaitForSyslog(std::string_view text,
                                          Millis timeout = kDefaultWait) const;
  std::optional<SyslogLine> WaitForSyslog(const std::function<bool(const SyslogLine &)> &pred,
                                          Millis timeout = kDefaultWait) const;
  // Waits for a "SIGCONT from PID" record; from 0 accepts any sender. Returns the sender.
  std::optional<pid_t> WaitForSigcont(pid_t from = 0, Millis timeout = kDefaultWait) const;
  // The warnings beginning with prefix logged since the last call (since the test began,
  // on the first), whole. A line this logs ends them: once it is in, so is everything
  // logged before it. nullopt when that line never comes in.
  std::optional<std::vector<std::string>> WarningsSinceLastCall(std::string_view prefix);
  static bool WaitForFile(const std::string &path, Millis timeout = kDefaultWait);
  // Lines of the screen log, without their newlines.
  static std::vector<std::string> ScreenLog();

 private:
  int warningMarks_ = 0;  // lines logged by WarningsSinceLastCall
};

// Captures what this process writes to a descriptor (1 or 2) while it lives.
class FdCapture {
 public:
  explicit FdCapture(int fd = 1);
  ~FdCapture();
  FdCapture(const FdCapture &) = delete;
  FdCapture &operator=(const FdCapture &) = delete;
  // Stops capturing and returns what was written.
  std::string text();

 private:
  void restore();
  int fd_, saved_ = -1;
  FILE *file_ = nullptr;
};

// Puts this process, and every process it starts from now on, ahead of the machine's
// other work where it may: real-time (SCHED_FIFO, lowest priority) for root or within
// RLIMIT_RTPRIO, else the lowest nice value allowed. For tests that count time or
// datagrams on a link: a busy machine must not look like loss. Returns what it got.
std::string RunAhead();

// Polls cond every few milliseconds until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()> &cond, Millis timeout);

}  // namespace handset

#endif
