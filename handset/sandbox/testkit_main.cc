// main() of handset test binaries: outside a sandbox, run again inside a fresh one.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sandbox.h"
#include "testkit.h"

namespace handset {

// Builds a sandbox and discards it; on failure keeps the sandbox's own explanation.
static bool probe() {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 2);
    execl(SandboxCommand(), SandboxCommand(), "--probe", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int w = 0;
  waitpid(pid, &w, 0);
  if (WIFEXITED(w) && WEXITSTATUS(w) == 0) return true;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  if (WIFSIGNALED(w)) {
    // A sandbox that crashes (an instruction the CPU lacks, a fault) is the build under
    // test failing, not a machine without the sandbox's means: the test fails.
    fprintf(stderr, "the sandbox command was killed by %s: %s\n", strsignal(WTERMSIG(w)),
            msg.c_str());
    exit(1);
  }
  UnavailableReasonStore() = msg.empty() ? "the sandbox command failed" : msg;
  return false;
}

}  // namespace handset

int main(int argc, char **argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!handset::InSandbox() && !listing && handset::probe()) {
    std::vector<char *> args = {const_cast<char *>(handset::SandboxCommand())};
#ifdef HANDSET_DEFAULT_TFTP
    args.push_back(const_cast<char *>("--tftp"));
    args.push_back(const_cast<char *>(HANDSET_DEFAULT_TFTP));
#endif
    // The build tree may lie under a folder that is private inside, such as /tmp.
    args.push_back(const_cast<char *>("--keep"));
    args.push_back(const_cast<char *>(HANDSET_BUILD_ROOT));
#ifdef HANDSET_KEEP_ALSO
    args.push_back(const_cast<char *>("--keep"));
    args.push_back(const_cast<char *>(HANDSET_KEEP_ALSO));
#endif
    args.push_back(const_cast<char *>("--"));
    std::string self = "/proc/self/exe";
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) self.assign(path, static_cast<size_t>(n));
    args.push_back(self.data());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    handset::UnavailableReasonStore() = std::string("cannot run the sandbox: ") + strerror(errno);
  }
  // Where no sandbox could be built, no test runs at all (a fixture that went on after a
  // skip would act on this machine): the binary says why and exits with the status that
  // ctest reports as a skip.
  if (!handset::InSandbox() && !listing) {
    printf("no simulated handset: %s\n", handset::SandboxUnavailableReason().c_str());
    return handset::kSkipExit;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
