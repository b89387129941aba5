/*
 * Gets a folder's descriptor from a forked child that has taken the caller's identity, so the
 * kernel judges the path by the caller's rights while the daemon keeps its own. The child sends
 * one OpenAnswer over a socket pair, with either the descriptor attached or a reason, and exits.
 * The parent waits in short slices, then accepts the folder only after checking the record's
 * length and flags and the number and type of descriptors.
 */
#include "folder_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "control_message.h"
#include "signals.h"
#include "tftp_wire/tftp_client_msg.h"
#include "write_rule.h"

namespace tftpd {

namespace {

// A negative fd means failure: fmt then takes two strings, arg and the text of err, so a message
// without an argument passes "". Leaves by _exit, so the exit handlers and buffered output copied
// from the daemon do not run here.
[[noreturn]] void answer(int sock, int fd, const char *fmt, const char *arg, int err) {
  OpenAnswer a;
  a.ok = fd >= 0 ? 1 : 0;
  if (fd < 0) snprintf(a.why, sizeof a.why, fmt, arg, strerror(err));
  iovec iov{&a, sizeof a};
  ControlRoom<int> control;
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) attachControl(&msg, &control, SCM_RIGHTS, fd);
  _exit(sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof a) ? 0 : 1);
}

// In the opener child, as the caller: the folder, and whether the caller may put base
// there itself. Never returns.
[[noreturn]] void openAsCaller(int sock, const Caller &c, const char *folder, const char *base) {
  alarm(5);  // bounded, whatever the file system does
  if (!becomeCaller(c)) answer(sock, -1, "cannot take the identity of the caller%s: %s", "", EPERM);
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) answer(sock, -1, "cannot open the folder %s: %s", folder, errno);
  // The refusing cases need no break, since answer never returns.
  switch (mayPut(fd, base, c)) {
    case PutRefusal::kMayNotCreate:
      answer(sock, -1, "may not create files in %s: %s", folder, errno);
    case PutRefusal::kOthersFile:
      answer(sock, -1, "%s belongs to another user: %s", base, EPERM);
    case PutRefusal::kNone:
      break;
  }
  answer(sock, fd, "", "", 0);
}

}  // namespace

bool openFolderAs(const Caller &c, const char *folder, const char *base, int *dir, Failure *why) {
  *dir = -1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
    return failed(why, TFTP_BAD_REQUEST, "no socket pair: %s", strerror(errno));
  const pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    resetSignalsForChild();
    openAsCaller(sv[1], c, folder, base);
  }
  if (pid > 0) quietChild(pid);
  // With the parent's copy closed, a child that dies unanswered shows as end of file, not as
  // silence until the wait runs out.
  close(sv[1]);
  if (pid < 0) {
    const int err = errno;
    close(sv[0]);
    return failed(why, TFTP_BAD_REQUEST, "fork failed: %s", strerror(err));
  }
  bool readable = false;
  // Up to 60 waits of 100 ms, a second more than the child's own alarm allows it.
  for (int waited = 0; waited < 6000 && !readable; waited += 100)
    readable = waitReadable(sv[0], 100) > 0;
  const bool opened = readable ? takeOpenAnswer(sv[0], dir, why)
                               : failed(why, TFTP_BAD_REQUEST, "no answer from the opener");
  close(sv[0]);
  kill(pid, SIGKILL);  // collected by the SIGCHLD reaction
  return opened;
}

bool takeOpenAnswer(int sock, int *dir, Failure *why) {
  *dir = -1;
  OpenAnswer a;
  // Room for more than the one descriptor an answer has, so extra ones are seen (and
  // closed) rather than cut off unseen.
  constexpr int kRoom = 8;
  alignas(cmsghdr) char control[CMSG_SPACE(kRoom * sizeof(int)) * 2] = {};
  iovec iov{&a, sizeof a};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  int fd = -1, count = 0;
  for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
      continue;
    // The length includes the header: on a 64-bit system 24 bytes less 16 leaves 8, two
    // descriptors. The first is kept and the second closed, but count becomes 2, so the answer is
    // refused below.
    const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds; ++i) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (++count == 1)
        fd = got;
      else
        close(got);
    }
  }
  // Both tests are needed: an overlong record also reads as exactly sizeof a bytes, and only
  // MSG_TRUNC tells it apart.
  const bool whole = n == static_cast<ssize_t>(sizeof a) && (msg.msg_flags & MSG_TRUNC) == 0;
  if (!whole || a.ok != 1 || count != 1 || (msg.msg_flags & MSG_CTRUNC) != 0) {
    if (fd >= 0) close(fd);
    // The sender may have filled all 200 bytes without a terminator.
    a.why[sizeof a.why - 1] = '\0';
    return failed(why, TFTP_BAD_REQUEST, "%s",
                  !whole      ? "no answer from the opener"
                  : a.ok != 1 ? a.why
                              : "the opener's answer carried no single folder");
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return failed(why, TFTP_BAD_REQUEST, "the opener gave no folder");
  }
  *dir = fd;
  return true;
}

}  // namespace tftpd
