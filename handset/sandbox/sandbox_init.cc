// Process 1 of a sandbox: a syslog receiver at /dev/log, a recorder of SIGCONT, a reaper
// of orphans, and, when the program ends, the end of every process left.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"
#include "secd_common/sec_sock_path.h"

namespace handset {
namespace {

// Append mode puts each write at the end of the file, even when something else has written to it
// in between.
int openLog(const char *path) {
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The socket is non-blocking so that drainSyslog can read until the queue is empty and then
// return; a blocking one would hold up signal handling in runInit. Returns -1 on failure.
int bindSyslog() {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr;
  const socklen_t len = secSock_address(&addr, kSyslogSocket);
  // bind refuses a name that already exists, so a leftover socket has to go first.
  unlink(kSyslogSocket);
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  // bind applies the umask to the mode, and sending to the socket needs write permission, so
  // programs under other user ids could not log without this.
  chmod(kSyslogSocket, 0666);
  int size = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// One datagram becomes one line: bytes as sent, backslash and newline escaped.
void recordDatagram(int out, const char *data, size_t len) {
  // Sized for the worst case: 65536 bytes that all need escaping become 131072, plus the newline.
  static char line[2 * 65536 + 2];
  size_t n = 0;
  for (size_t i = 0; i < len; ++i) {
    if (data[i] == '\\') {
      line[n++] = '\\';
      line[n++] = '\\';
    } else if (data[i] == '\n') {
      line[n++] = '\\';
      line[n++] = 'n';
    } else {
      line[n++] = data[i];
    }
  }
  line[n++] = '\n';
  ssize_t ignored = write(out, line, n);
  (void)ignored;
}

// Reads until recv reports an error, normally that the queue is empty. An empty datagram returns
// 0, which does not end the loop but records an empty line.
void drainSyslog(int sock, int out) {
  static char buf[65536];
  for (;;) {
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    recordDatagram(out, buf, static_cast<size_t>(n));
  }
}

void recordSigcont(pid_t from) {
  const int fd = openLog(kInitLog);
  if (fd < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "SIGCONT from %d\n", static_cast<int>(from));
  ssize_t ignored = write(fd, line, static_cast<size_t>(n));
  (void)ignored;
  close(fd);
}

// Follows the shell's convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

// Orphans become children of process 1, so waiting until no child is left covers them too.
[[noreturn]] void finish(int status) {
  kill(-1, SIGKILL);  // every process of the sandbox but this one
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  _exit(status);
}

// Runs in the forked child. The signal mask survives exec, so without restoring it the program
// would start with SIGTERM, SIGCHLD and the others blocked.
[[noreturn]] void execProgram(const SandboxConfig &config, const sigset_t &oldMask) {
  sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  std::vector<char *> argv;
  for (const std::string &a : config.argv) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // fprintf may change errno, which still has to choose between 127 and 126.
  const int err = errno;
  fprintf(stderr, "handset-sandbox: cannot run %s: %s\n", argv[0], strerror(err));
  _exit(err == ENOENT ? kExitNotFound : kExitCannotRun);
}

}  // namespace

// The order matters: signals are blocked before the fork, so an early SIGCHLD waits in the
// signalfd, and the log socket is bound before the program can send to it.
void runInit(const SandboxConfig &config) {
  sigset_t mask, oldMask;
  sigemptyset(&mask);
  for (int s : {SIGCHLD, SIGCONT, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, &oldMask);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
  const int logSock = bindSyslog();
  const int rawLog = openLog(kSyslogRaw);
  if (sfd < 0 || logSock < 0 || rawLog < 0) {
    fprintf(stderr, "handset-sandbox: init: %s\n", strerror(errno));
    _exit(kExitSetupFailed);
  }
  const int marker = open(kSandboxMarker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (marker >= 0) close(marker);
  setenv(kSandboxEnv, "1", 1);
  if (config.probe) _exit(0);

  const pid_t program = fork();
  if (program < 0) {
    perror("handset-sandbox: fork");
    _exit(kExitSetupFailed);
  }
  if (program == 0) execProgram(config, oldMask);

  pollfd fds[2] = {{sfd, POLLIN, 0}, {logSock, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) drainSyslog(logSock, rawLog);
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo si;
    if (read(sfd, &si, sizeof si) != sizeof si) continue;
    switch (si.ssi_signo) {
      case SIGCONT:
        recordSigcont(static_cast<pid_t>(si.ssi_pid));
        break;
      case SIGCHLD: {
        int wstatus;
        pid_t pid;
        // Pending signals of one kind merge, so a single SIGCHLD may stand for several ended
        // children.
        while ((pid = waitpid(-1, &wstatus, WNOHANG)) > 0) {
          if (pid != program) continue;  // an orphan, reaped
          drainSyslog(logSock, rawLog);  // what it logged before it ended
          finish(statusOf(wstatus));
        }
        break;
      }
      default:  // from outside: pass it on to the program
        kill(program, static_cast<int>(si.ssi_signo));
    }
  }
}

}  // namespace handset
