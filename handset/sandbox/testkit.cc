/*
 * Helpers for tests that run inside the simulated handset: they start programs, write the
 * handset's configuration and read back its logs. HandsetTest::SetUp skips a test unless InSandbox
 * holds, because the helpers write under /etc and mount over /sbin/tftp. HandsetTest::Start sends
 * a program's output to files under /tmp and returns a Process that owns the child, which wait or
 * the destructor reaps. Waiting for a log line, a signal record, a file or a child goes through
 * WaitUntil, which polls a condition until a deadline.
 */
#include "testkit.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "sandbox.h"
#include "secd_common/sec_sock_path.h"

namespace handset {

bool InCi() {
  const char *ci = getenv("CI");
  return ci != nullptr && strcmp(ci, "true") == 0;
}

// The variable alone could be set anywhere, so the marker file must exist as well.
bool InSandbox() {
  const char *env = getenv(kSandboxEnv);
  return env != nullptr && strcmp(env, "1") == 0 && access(kSandboxMarker, F_OK) == 0;
}

// Returns a reference to a function-local static, so the reason can be replaced through it, and it
// is constructed on first use whatever the initialization order of other files.
std::string &UnavailableReasonStore() {
  static std::string reason = "not started through the test kit";
  return reason;
}

const std::string &SandboxUnavailableReason() {
  return UnavailableReasonStore();
}

const char *SandboxCommand() {
  return HANDSET_SANDBOX_BIN;
}

std::string ExitStatus::describe() const {
  // Tested first because a process that ran into the deadline was killed by Process::wait and so
  // usually carries SIGKILL too; the deadline is the useful answer.
  if (timedOut) return "still running at the deadline";
  if (exited) return "exit " + std::to_string(code);
  if (signal != 0) return std::string("killed by ") + strsignal(signal);
  return "unknown";
}

FdCapture::FdCapture(int fd) : fd_(fd) {
  // Text still in the stdio buffers belongs to the old destination and must leave before the
  // descriptor is redirected.
  fflush(stdout);
  fflush(stderr);
  saved_ = dup(fd);
  file_ = tmpfile();
  dup2(fileno(file_), fd);
}

FdCapture::~FdCapture() {
  restore();
  if (file_ != nullptr) fclose(file_);
}

void FdCapture::restore() {
  // saved_ is -1 once the descriptor is back, so text() and the destructor can both call this.
  if (saved_ < 0) return;
  // Flushed while the descriptor still points at the file; later, the buffered tail of the capture
  // would go to the original output.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::string FdCapture::text() {
  // Reading ends the capture: later output is not collected. The rewind is needed because the
  // redirected descriptor shares its offset with file_, which stands after the last write.
  restore();
  std::string out;
  rewind(file_);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
  return out;
}

std::string RunAhead() {
  sched_param param{};
  param.sched_priority = 1;
  if (sched_setscheduler(0, SCHED_FIFO, &param) == 0) return "SCHED_FIFO 1";
  // Else as far up as this process may go (RLIMIT_NICE), without failing the test.
  for (int nice = -20; nice < 0; ++nice)
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) return "nice " + std::to_string(nice);
  return "no higher priority";
}

bool WaitUntil(const std::function<bool()> &cond, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the deadline, so the condition runs at least once even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Millis(2));
  }
}

Process::Process(Process &&o) noexcept
    : pid_(o.pid_), out_(std::move(o.out_)), err_(std::move(o.err_)), status_(o.status_) {
  // Gives up ownership; otherwise the destructor of the moved-from object would kill the child.
  o.pid_ = -1;
}

Process &Process::operator=(Process &&o) noexcept {
  if (this != &o) {
    // The old child must be reaped before its pid is overwritten. A zero timeout polls once, then
    // kills it if it still runs.
    if (pid_ > 0 && !status_) wait(Millis(0));
    pid_ = o.pid_;
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !status_) wait(Millis(0));
}

static ExitStatus fromWait(int w) {
  ExitStatus s;
  if (WIFEXITED(w)) {
    s.exited = true;
    s.code = WEXITSTATUS(w);
  } else if (WIFSIGNALED(w)) {
    s.signal = WTERMSIG(w);
  }
  return s;
}

ExitStatus Process::wait(Millis timeout) {
  // Once reaped, the pid may be given to another process, so the result is kept in status_ and the
  // pid is not used again; signal() and running() check status_ for the same reason.
  if (status_) return *status_;
  if (pid_ <= 0) return ExitStatus{};
  int w = 0;
  bool timedOut = false;
  const bool ended = WaitUntil([&] { return waitpid(pid_, &w, WNOHANG) == pid_; }, timeout);
  if (!ended) {
    timedOut = true;
    kill(pid_, SIGKILL);
    // Blocks without a deadline, since SIGKILL cannot be caught or ignored, and leaves no zombie
    // behind.
    waitpid(pid_, &w, 0);
  }
  status_ = fromWait(w);
  status_->timedOut = timedOut;
  return *status_;
}

bool Process::running() const {
  if (status_ || pid_ <= 0) return false;
  siginfo_t si{};
  // WNOWAIT leaves an ended child to be reaped by wait(). waitid also returns 0 when nothing has
  // ended yet, and only si_pid staying 0 tells that case apart.
  return waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         si.si_pid == 0;
}

void Process::signal(int sig) const {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::string Process::output() const {
  return HandsetTest::ReadFile(out_);
}
std::string Process::errors() const {
  return HandsetTest::ReadFile(err_);
}

static std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Each escape is consumed as a pair, so backslash, backslash, n becomes a backslash and an n,
    // not a newline. A lone backslash at the end is kept.
    if (s[i] == '\\' && i + 1 < s.size()) {
      ++i;
      out.push_back(s[i] == 'n' ? '\n' : s[i]);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<SyslogLine> ParseSyslogLine(std::string_view line) {
  SyslogLine l;
  l.raw = unescape(line);
  std::string_view r = l.raw;
  if (r.size() < 3 || r[0] != '<') return std::nullopt;
  const size_t close = r.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  // The low three bits are the severity, the rest the facility number: <28> gives 28 & 7 = 4,
  // LOG_WARNING, and 28 >> 3 = 3. The facility is thus not in the shifted form of the LOG_
  // constants.
  const int pri = atoi(std::string(r.substr(1, close - 1)).c_str());
  l.priority = pri & 7;
  l.facility = pri >> 3;
  r.remove_prefix(close + 1);
  // glibc: "Mmm dd hh:mm:ss " then "ident: " (or "ident[pid]: ").
  if (r.size() >= 16 && r[3] == ' ' && r[6] == ' ' && r[9] == ':' && r[15] == ' ')
    r.remove_prefix(16);
  // Only the first separator counts: "prog[12]: a: b" gives ident "prog[12]", pid included, and
  // text "a: b". Without one, ident stays empty and everything is text.
  const size_t sep = r.find(": ");
  if (sep != std::string_view::npos) {
    l.ident = std::string(r.substr(0, sep));
    r.remove_prefix(sep + 2);
  }
  l.text = std::string(r);
  return l;
}

void HandsetTest::SetUp() {
  if (InSandbox()) return;
  GTEST_SKIP() << "no simulated handset: " << SandboxUnavailableReason();
}

void HandsetTest::WriteFile(const std::string &path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Creates the parents one by one: for /a/b/c first /a, then /a/b. The mkdir results are
    // ignored because the folders often exist; a real failure shows at the open below.
    for (size_t p = 1; p <= slash; ++p)
      if (path[p] == '/' || p == slash) mkdir(path.substr(0, p == slash ? slash : p).c_str(), 0755);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The mode given to open is cut by the umask and has no effect on an existing file.
  fchmod(fd, mode);
  close(fd);
}

pid_t StartAsNobody(const std::function<int()> &body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The groups go first, because after setuid the process no longer has the right to change
    // them. Status 100 reports that the switch failed, so a body should not return it.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    _exit(body());
  }
  return pid;
}

int WaitChild(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  // Folds both endings into one number as a shell does: death by SIGSEGV, signal 11, gives 139.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int RunAsNobody(const std::function<int()> &body) {
  return WaitChild(StartAsNobody(body));
}

std::map<std::string, std::string> ProcStatus(pid_t pid) {
  std::map<std::string, std::string> fields;
  std::istringstream in(HandsetTest::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only leading blanks are dropped, so a field with several values keeps its inner tabs. A
    // process that is gone yields an empty map, as ReadFile then returns nothing.
    const size_t v = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = v == std::string::npos ? "" : line.substr(v);
  }
  return fields;
}

pid_t ChildOf(pid_t pid) {
  pid_t found = 0;
  WaitUntil(
      [&] {
        DIR *d = opendir("/proc");
        if (d == nullptr) return false;
        for (dirent *e; (e = readdir(d)) != nullptr;) {
          const pid_t p = static_cast<pid_t>(atoi(e->d_name));
          // atoi gives 0 for names that are not numbers, which drops the other entries of /proc.
          // With several children the last one listed wins; with none after three seconds the
          // result is 0.
          if (p <= 0 || p == pid) continue;
          const auto st = ProcStatus(p);
          const auto pp = st.find("PPid");
          if (pp != st.end() && pp->second == std::to_string(pid)) found = p;
        }
        closedir(d);
        return found != 0;
      },
      Millis(3000));
  return found;
}

namespace {
// Runs probe in a forked child; whether it returned true there.
bool InChild(bool (*probe)()) {
  // The probes change their process for good (a seccomp filter cannot be removed), so they run in
  // a child that is thrown away. A failed fork counts as false.
  const pid_t pid = fork();
  if (pid == 0) _exit(probe() ? 0 : 1);
  return pid > 0 && WaitChild(pid) == 0;
}
}  // namespace

bool SeccompAvailable() {
  return InChild([] {
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog prog{1, &allow};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process. The filter
    // itself is a single instruction that allows every call.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
  });
}

bool UserNamespacesUsable() {
  // The kernel refuses this call in a multi-threaded process; the forked child has just one
  // thread.
  return InChild([] { return unshare(CLONE_NEWUSER) == 0; });
}

std::vector<std::string> Entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    for (dirent *e; (e = readdir(d)) != nullptr;)
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name);
    closedir(d);
  }
  // readdir promises no order; sorting lets tests compare whole lists. A folder that cannot be
  // opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

struct stat Lstat(const std::string &path) {
  struct stat st {};
  // No existing file has mode 0, since the type bits are part of it, so callers can tell a missing
  // path by that.
  if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}

sockaddr_un UnixAddress(const std::string &path, socklen_t *len) {
  sockaddr_un a;
  *len = secSock_address(&a, path.c_str());
  // EXPECT rather than ASSERT, which would need a function returning void.
  EXPECT_NE(*len, 0u) << path << " does not fit a socket address";
  return a;
}

int BoundUnixSocket(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  const sockaddr_un a = UnixAddress(path, &len);
  // The caller owns the returned descriptor. bind fails if the path already exists, and the result
  // is then -1.
  if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&a), len) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

std::string HandsetTest::ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HandsetTest::Exists(const std::string &path) {
  struct stat st;
  // lstat, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void HandsetTest::WritePlatformConf(std::string_view text) {
  WriteFile("/etc/handset/platform.conf", text);
}

void HandsetTest::WriteHosts(std::string_view text) {
  WriteFile("/etc/hosts", text);
}

void HandsetTest::UseTransferProgram(const std::string &program) {
  const char *target = "/sbin/tftp";
  umount2(target, MNT_DETACH);  // an earlier choice of this test, if any
  // A bind mount needs an existing target. This comes after the unmount, so it looks at what lies
  // beneath an earlier choice.
  if (!Exists(target)) WriteFile(target, "", 0755);
  ASSERT_EQ(mount(program.c_str(), target, nullptr, MS_BIND, nullptr), 0)
      << program << ": " << strerror(errno);
}

void HandsetTest::RunToSuccess(const std::vector<std::string> &argv) {
  Process p = Start(argv);
  const ExitStatus st = p.wait();
  ASSERT_TRUE(st.exited && st.code == 0) << argv[0] << ": " << st.describe() << p.errors();
}

Process HandsetTest::Start(const std::vector<std::string> &argv,
                           const std::vector<std::string> &env) {
  static int serial;
  // The serial number gives each started program its own pair of output files, such as
  // /tmp/proc-1.out and /tmp/proc-1.err.
  const std::string base = "/tmp/proc-" + std::to_string(++serial);
  const std::string out = base + ".out", err = base + ".err";
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char **e = environ; *e != nullptr; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char *> envp;
  // Pointers are taken only once envStore is complete, because growing it would move the strings.
  // All this is built before the fork, as the child of a multi-threaded process should not
  // allocate memory.
  for (auto &e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    dup2(e, 2);
    // Started as the handset's init would: standard descriptors only, whatever the test
    // runner left open in this process.
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    // Also closes o, e and in, whose duplicates now serve as descriptors 0 to 2.
    close_range(3, ~0U, 0);
    // A blocked-signal mask survives execve, so one set in the test would otherwise reach the
    // program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The path is used as given, without a search through PATH. Returning here means failure,
    // reported as 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  EXPECT_GT(pid, 0) << "fork: " << strerror(errno);
  return Process(pid, out, err);
}

std::vector<SyslogLine> HandsetTest::Syslog() const {
  std::vector<SyslogLine> lines;
  std::istringstream in(ReadFile(kSyslogRaw));
  std::string line;
  while (std::getline(in, line))
    if (auto l = ParseSyslogLine(line)) lines.push_back(*l);
  return lines;
}

std::optional<SyslogLine> HandsetTest::WaitForSyslog(
    const std::function<bool(const SyslogLine &)> &pred, Millis timeout) const {
  std::optional<SyslogLine> found;
  WaitUntil(
      [&] {
        // Every poll reads the log from its start, so a line written before the call matches too,
        // and the earliest match wins.
        for (const auto &l : Syslog())
          if (pred(l)) return found = l, true;
        return false;
      },
      timeout);
  return found;
}

std::optional<SyslogLine> HandsetTest::WaitForSyslog(std::string_view text, Millis timeout) const {
  return WaitForSyslog([&](const SyslogLine &l) { return l.text == text; }, timeout);
}

std::optional<std::vector<std::string>> HandsetTest::WarningsSinceLastCall(
    std::string_view prefix) {
  const std::string before = "warnings to mark " + std::to_string(warningMarks_);
  const std::string marker = "warnings to mark " + std::to_string(++warningMarks_);
  syslog(LOG_INFO, "%s", marker.c_str());
  // No marker in time means the log cannot be judged: nullopt, as opposed to an empty list for no
  // warnings.
  if (!WaitForSyslog(marker)) return std::nullopt;
  std::vector<std::string> warnings;
  // The first call has no earlier marker and takes the log from its start. The second collects
  // what lies between "warnings to mark 1" and "warnings to mark 2".
  bool since = warningMarks_ == 1;
  for (const auto &l : Syslog()) {
    if (l.text == before) since = true;
    if (l.text == marker) break;
    if (since && l.priority == LOG_WARNING && l.text.rfind(prefix, 0) == 0)
      warnings.push_back(l.text);
  }
  return warnings;
}

std::optional<pid_t> HandsetTest::WaitForSigcont(pid_t from, Millis timeout) const {
  std::optional<pid_t> sender;
  WaitUntil(
      [&] {
        std::istringstream in(ReadFile(kInitLog));
        std::string word1, word2;
        long pid;
        // Reads records of the form "SIGCONT from 123". A from of 0 accepts any sender, and the
        // first fitting record is returned, even one older than the call.
        while (in >> word1 >> word2 >> pid)
          if (word1 == "SIGCONT" && word2 == "from" && (from == 0 || pid == from))
            return sender = static_cast<pid_t>(pid), true;
        return false;
      },
      timeout);
  return sender;
}

bool HandsetTest::WaitForFile(const std::string &path, Millis timeout) {
  return WaitUntil([&] { return Exists(path); }, timeout);
}

std::vector<std::string> HandsetTest::ScreenLog() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("/var/log/handset-gui.log"));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace handset
