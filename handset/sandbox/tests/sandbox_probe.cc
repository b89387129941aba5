// Helper run inside sandboxes by the sandbox's own tests: performs the steps named on its
// command line in order and exits 1 at the first that fails.
//   write PATH TEXT | exists PATH | absent PATH | waitfile PATH | syslog PRI TEXT
//   sigcont PIDFILE | bindsock PATH | bindudp ADDR PORT | addrconfig HOST | hold LOCKFILE
//   exit N | kill SIG | comm NAME (the process's own name, as ps and pkill see it)
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "secd_common/sec_sock_path.h"

namespace {

bool writeText(const char *path, const std::string &text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

bool exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

// A grandchild, reparented to init, that holds an exclusive lock until it is killed.
bool holdLock(const char *path) {
  const pid_t pid = fork();
  if (pid != 0) return pid > 0;
  setsid();
  if (fork() != 0) _exit(0);
  const int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
  writeText((std::string(path) + ".held").c_str(), "1");
  for (;;) pause();
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    auto arg = [&]() -> const char * { return i + 1 < argc ? argv[++i] : ""; };
    bool ok = true;
    if (op == "write") {
      const char *path = arg();
      ok = writeText(path, arg());
    } else if (op == "exists") {
      ok = exists(arg());
    } else if (op == "comm") {
      char name[32] = {};
      const int fd = open("/proc/self/comm", O_RDONLY);
      const ssize_t n = fd >= 0 ? read(fd, name, sizeof name - 1) : -1;
      if (fd >= 0) close(fd);
      if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
      ok = strcmp(name, arg()) == 0;
    } else if (op == "absent") {
      ok = !exists(arg());
    } else if (op == "waitfile") {
      const char *path = arg();
      int tries = 0;
      while (!exists(path) && ++tries < 5000) usleep(2000);
      ok = exists(path);
    } else if (op == "syslog") {
      const int pri = atoi(arg());
      const char *text = arg();
      openlog("probe", 0, LOG_USER);
      syslog(pri, "%s", text);
      closelog();
    } else if (op == "sigcont") {
      ok = writeText(arg(), std::to_string(getpid())) && kill(1, SIGCONT) == 0;
    } else if (op == "bindsock") {
      const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un a;
      const socklen_t len = secSock_address(&a, arg());
      ok = len != 0 && bind(s, reinterpret_cast<sockaddr *>(&a), len) == 0;
    } else if (op == "bindudp") {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ok = inet_pton(AF_INET, arg(), &a.sin_addr) == 1;
      a.sin_port = htons(static_cast<uint16_t>(atoi(arg())));
      ok = ok && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    } else if (op == "addrconfig") {
      addrinfo hints{}, *res = nullptr;
      hints.ai_family = AF_INET;
      hints.ai_flags = AI_ADDRCONFIG;
      ok = getaddrinfo(arg(), "69", &hints, &res) == 0;
      if (res != nullptr) freeaddrinfo(res);
    } else if (op == "hold") {
      ok = holdLock(arg());
    } else if (op == "exit") {
      return atoi(arg());
    } else if (op == "kill") {
      raise(atoi(arg()));
    } else {
      fprintf(stderr, "sandbox_probe: unknown step %s\n", op.c_str());
      return 2;
    }
    if (!ok) {
      fprintf(stderr, "sandbox_probe: step %s failed: %s\n", op.c_str(), strerror(errno));
      return 1;
    }
  }
  return 0;
}
