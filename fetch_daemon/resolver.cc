#include "resolver.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon_state.h"
#include "secd_common/sec_clock.h"
#include "signals.h"

namespace tftpd {

namespace {

// Longer than any resolver configuration the handset uses; a child past it is ended.
constexpr int kLookUpLimitMs = 60000;

Shared<int32_t> lookUpPid{0};

[[noreturn]] void resolveInChild(const char *name, int out) {
  NameAnswer a;
  const hostent *h = gethostbyname(name);
  if (h == nullptr) {
    a.herr = h_errno;
  } else if (h->h_addrtype == AF_INET && h->h_length == 4) {
    a.ipv4 = 1;
    for (char **p = h->h_addr_list; *p != nullptr && a.count < 8; ++p)
      memcpy(&a.addrs[a.count++], *p, 4);
  }
  const ssize_t n = write(out, &a, sizeof a);
  _exit(n == static_cast<ssize_t>(sizeof a) ? 0 : 1);
}

// Reads the whole answer through the daemon's waits; false on EOF or at the limit.
bool readAnswer(int in, NameAnswer *a) {
  const int64_t end = secClock_monoMs() + kLookUpLimitMs;
  size_t got = 0;
  auto *bytes = reinterpret_cast<char *>(a);
  while (got < sizeof *a) {
    const int64_t left = end - secClock_monoMs();
    if (left <= 0) return false;
    if (waitReadable(in, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(in, bytes + got, sizeof *a - got);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool lookUpName(const char *name, NameAnswer *answer) {
  *answer = NameAnswer{};
  answer->herr = TRY_AGAIN;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    resetSignalsForChild();
    close(fds[0]);
    resolveInChild(name, fds[1]);
  }
  if (pid > 0) quietChild(pid);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return false;
  }
  lookUpPid.store(pid);
  NameAnswer a;
  bool ok = readAnswer(fds[0], &a);
  close(fds[0]);
  endLookUp();  // a child past the limit; one that answered is on its way out
  // Another process wrote it: a count past the array is no answer.
  constexpr int32_t kRoom = sizeof a.addrs / sizeof a.addrs[0];
  ok = ok && a.count >= 0 && a.count <= kRoom;
  if (ok) *answer = a;
  return ok;
}

void endLookUp() {
  if (const pid_t pid = lookUpPid.exchange(0); pid != 0) kill(pid, SIGKILL);
}

}  // namespace tftpd
