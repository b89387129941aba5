#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sched.h>
#include <sstream>
#include <tuple>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace handset {
namespace {

pid_t initPid = -1;

void forward(int sig) {
  if (initPid > 0) kill(initPid, sig);
}

bool writeFile(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// The caller's subordinate ids from /etc/subuid or /etc/subgid ("name:first:count" or
// "uid:first:count"): the first range, or count 0.
struct Range {
  unsigned long first = 0, count = 0;
};
Range subordinate(const char *file, unsigned long id, const char *name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string who, first, count;
    if (!std::getline(f, who, ':') || !std::getline(f, first, ':') || !std::getline(f, count))
      continue;
    if (who != std::to_string(id) && (name == nullptr || who != name)) continue;
    Range r;
    r.first = strtoul(first.c_str(), nullptr, 10);
    r.count = strtoul(count.c_str(), nullptr, 10);
    if (r.count > 0) return r;
  }
  return {};
}

// Maps pid's user namespace through the set-uid helpers of Debian's uidmap: the caller
// as root inside, its subordinate ids as uids 1 and up, so that the handset has users
// besides root (tftpd-hpa and the tests' attackers run as nobody).
bool mapSubordinate(pid_t pid, uid_t uid, gid_t gid) {
  const passwd *pw = getpwuid(uid);
  const char *name = pw != nullptr ? pw->pw_name : nullptr;
  const Range u = subordinate("/etc/subuid", uid, name), g = subordinate("/etc/subgid", gid, name);
  if (u.count == 0 || g.count == 0) return false;
  for (const auto &[helper, id, r] :
       {std::tuple{"/usr/bin/newuidmap", static_cast<unsigned long>(uid), u},
        std::tuple{"/usr/bin/newgidmap", static_cast<unsigned long>(gid), g}}) {
    const std::string args[] = {
        std::to_string(pid),    "0", std::to_string(id), "1", "1", std::to_string(r.first),
        std::to_string(r.count)};
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, STDERR_FILENO);
      execl(helper, helper, args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
            args[4].c_str(), args[5].c_str(), args[6].c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return false;
  }
  return true;
}

// Root in a user namespace other than the first (a test run's own) is root in name only:
// the host's mounts are locked there, so the root is assembled as for a normal user.
// The first user namespace has a fixed inode number (PROC_USER_INIT_INO).
bool inNestedUserNamespace() {
  struct stat st;
  return stat("/proc/self/ns/user", &st) != 0 || st.st_ino != 0xEFFFFFFDU;
}

// Without root, a user namespace maps the caller to root inside: with its subordinate
// ids when it has them, else root alone (and a note saying what that costs).
bool enterUserNamespace(bool *entered, std::string *error, std::string *note) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  *entered = false;
  if (uid == 0) return true;
  // A helper outside the namespace writes its maps once we are in it.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t self = getpid();
  const pid_t helper = fork();
  if (helper == 0) {
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) _exit(2);
    _exit(mapSubordinate(self, uid, gid) ? 0 : 1);
  }
  close(ready[0]);
  const bool in = unshare(CLONE_NEWUSER) == 0;
  const int saved = errno;
  if (helper > 0) {
    if (in) (void)!write(ready[1], "x", 1);
    close(ready[1]);
  }
  int st = 0;
  while (helper > 0 && waitpid(helper, &st, 0) < 0 && errno == EINTR) {
  }
  if (!in) {
    *error = std::string("unprivileged user namespaces are not available (") + strerror(saved) +
             "; see the sysctls user.max_user_namespaces and, on Debian and Ubuntu, "
             "kernel.unprivileged_userns_clone and kernel.apparmor_restrict_unprivileged_userns)";
    return false;
  }
  *entered = true;
  if (helper > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0) return true;
  *note =
      "no subordinate ids for this user (/etc/subuid and /etc/subgid, with newuidmap and "
      "newgidmap from Debian's uidmap): the handset has root only, and programs that switch "
      "to another user (tftpd-hpa -u nobody) fail";
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *error = std::string("cannot map the user namespace (") + strerror(errno) + ")";
    return false;
  }
  return true;
}

}  // namespace

int runSandbox(const SandboxConfig &config) {
  std::string error, note;
  bool userNamespace = false;
  if (!enterUserNamespace(&userNamespace, &error, &note)) {
    fprintf(stderr, "handset-sandbox: needs root or unprivileged user namespaces: %s\n",
            error.c_str());
    return kExitSetupFailed;
  }
  userNamespace = userNamespace || inNestedUserNamespace();
  if (!note.empty() && config.probe) fprintf(stderr, "handset-sandbox: note: %s\n", note.c_str());
  if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
    fprintf(stderr, "handset-sandbox: needs root or unprivileged user namespaces: unshare: %s\n",
            strerror(errno));
    return kExitSetupFailed;
  }
  initPid = fork();
  if (initPid < 0) {
    perror("handset-sandbox: fork");
    return kExitSetupFailed;
  }
  if (initPid == 0) {
    // If the caller dies (a test runner's time-out), the whole sandbox goes with it.
    // (Its parent lies outside its PID namespace, so getppid() cannot tell a race here.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!setupMounts(config, userNamespace, &error) || !setupNetwork(&error)) {
      fprintf(stderr, "handset-sandbox: %s\n", error.c_str());
      _exit(kExitSetupFailed);
    }
    runInit(config);
  }
  struct sigaction sa {};
  sa.sa_handler = forward;
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
  int wstatus;
  while (waitpid(initPid, &wstatus, 0) < 0)
    if (errno != EINTR) return kExitSetupFailed;
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return 128 + WTERMSIG(wstatus);
}

}  // namespace handset
