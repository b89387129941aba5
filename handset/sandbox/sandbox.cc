#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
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

// Without root, a user namespace maps the caller to root inside.
bool enterUserNamespace(std::string *error) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) return true;
  if (unshare(CLONE_NEWUSER) != 0) {
    *error =
        std::string("unprivileged user namespaces are not available (") + strerror(errno) + ")";
    return false;
  }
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
  std::string error;
  if (!enterUserNamespace(&error)) {
    fprintf(stderr, "handset-sandbox: needs root or unprivileged user namespaces: %s\n",
            error.c_str());
    return kExitSetupFailed;
  }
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
    if (!setupMounts(config, &error) || !setupNetwork(&error)) {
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
