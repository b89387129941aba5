// A stand-in for /sbin/tftp in the daemon's tests: does what /tmp/fake-tftp.plan says
// for its Nth run (line N; the last line repeats) and logs its arguments, one run per
// line, to /tmp/fake-tftp.log.
//   exit N   exit with status N
//   copy     copy /srv/tftp/REMOTE to LOCAL, exit 0 (2 when missing)
//   hang     wait to be ended
//   kill     end by SIGKILL
//   slow     1.5 s of progress in the progress file, kept as the real program keeps it,
//            then copy
//   slow N   the same for N tenths of a second
//   hold F   progress in the progress file until the file F appears (10 s at most), the
//            whole then reached, then copy: a transfer that lasts as long as its test needs
//   closefds STEP  closes descriptors 3 to 9 first, as a program that trusts nothing it
//            inherits does, then STEP
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "progress_file.h"

namespace {

// What the child was given besides its arguments: descriptors beyond 0-2, its signal
// mask and ignored signals and its working folder, for the daemon's close-on-exec,
// signal-reset and folder tests.
void recordInheritance() {
  std::string fds;
  if (DIR *d = opendir("/proc/self/fd")) {
    for (dirent *e; (e = readdir(d)) != nullptr;) {
      const int fd = atoi(e->d_name);
      if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) fds += std::string(" ") + e->d_name;
    }
    closedir(d);
  }
  std::ifstream status("/proc/self/status");
  std::string masks;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) masks += line + "\n";
  char cwd[4096] = {};
  if (readlink("/proc/self/cwd", cwd, sizeof cwd - 1) < 0) cwd[0] = '\0';
  std::ofstream out("/tmp/fake-tftp.env");
  out << "fds:" << fds << "\n" << masks << "cwd: " << cwd << "\n";
}

// LOCAL as the requester named it: the daemon runs the program in the destination's
// folder with LOCAL relative to it, or passes the folder as a handle.
std::string shownLocal(const char *local) {
  char dir[4096];
  if (local[0] != '/') {
    const ssize_t n = readlink("/proc/self/cwd", dir, sizeof dir - 1);
    if (n <= 0) return local;
    const char *rest = strncmp(local, "./", 2) == 0 ? local + 2 : local;
    return std::string(dir, static_cast<size_t>(n)) + "/" + rest;
  }
  const char *rest = strchr(local + (strncmp(local, "/proc/self/fd/", 14) == 0 ? 14 : 0), '/');
  if (strncmp(local, "/proc/self/fd/", 14) != 0 || rest == nullptr) return local;
  const std::string link(local, static_cast<size_t>(rest - local));
  const ssize_t n = readlink(link.c_str(), dir, sizeof dir - 1);
  if (n <= 0) return local;
  return std::string(dir, static_cast<size_t>(n)) + rest;
}

}  // namespace

int main(int argc, char **argv) {
  recordInheritance();
  {
    std::ofstream log("/tmp/fake-tftp.log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
  }
  std::vector<std::string> plan;
  std::ifstream in("/tmp/fake-tftp.plan");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) plan.push_back(line);
  int run = 0;
  {
    std::ifstream counted("/tmp/fake-tftp.log");
    for (std::string line; std::getline(counted, line);) ++run;
  }
  std::string step = plan.empty()
                         ? "exit 0"
                         : plan[std::min<size_t>(static_cast<size_t>(run - 1), plan.size() - 1)];
  if (step.rfind("closefds ", 0) == 0) {
    for (int fd = 3; fd <= 9; ++fd) close(fd);
    step = step.substr(9);
  }
  if (step.rfind("exit ", 0) == 0) return atoi(step.c_str() + 5);
  if (step == "hang") {
    for (;;) pause();
  }
  if (step == "kill") raise(SIGKILL);
  if ((step == "slow" || step.rfind("slow ", 0) == 0) && argc == 6) {
    const int tenths = step == "slow" ? 15 : atoi(step.c_str() + 5);
    tftp::ProgressWriter progress(shownLocal(argv[4]));
    for (int i = 1; i <= tenths; ++i) {
      progress.update(static_cast<uint64_t>(i) * 100, static_cast<uint64_t>(tenths) * 100);
      usleep(100 * 1000);
    }
    progress.end();
    step = "copy";
  }
  if (step.rfind("hold ", 0) == 0 && argc == 6) {
    const std::string gate = step.substr(5);
    tftp::ProgressWriter progress(shownLocal(argv[4]));
    for (int i = 1; i <= 500 && access(gate.c_str(), F_OK) != 0; ++i) {
      progress.update(static_cast<uint64_t>(std::min(i, 14)) * 100, 1500);
      usleep(20 * 1000);
    }
    progress.update(1500, 1500);
    progress.end();
    step = "copy";
  }
  if (step == "copy" && argc == 6) {
    std::ifstream src(std::string("/srv/tftp/") + argv[3], std::ios::binary);
    if (!src) return 2;
    std::ofstream dst(argv[4], std::ios::binary);
    dst << src.rdbuf();
    return dst ? 0 : 15;
  }
  return 9;
}
