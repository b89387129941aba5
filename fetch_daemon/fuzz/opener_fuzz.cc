// The daemon's side of the opener child's answer: any datagram on the socket pair, with
// any descriptors attached, as a child that took a caller's identity could send it.
//
// Input: [flags][answer bytes...]
//   flags bits 0-1: descriptors in a first SCM_RIGHTS (0 to 3); bits 2-3 their kind (0 a
//   folder, 1 a file, 2 a pipe, 3 a socket); bit 4 a second SCM_RIGHTS with a folder;
//   bit 5 SCM_CREDENTIALS besides; bit 6 the child ends without an answer; bit 7 the
//   answer is the bytes as given (else padded or cut to the record's size).
// Invariants: a handle is taken only from a whole answer that says ok and carries
// exactly one descriptor, a folder; no descriptor that came with it stays open otherwise
// (none leaks, whatever was sent); the reason is always a terminated text.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "folder_opener.h"

namespace {

int openFds() {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) abort();
  for (dirent *e; (e = readdir(d)) != nullptr;) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the listing's own
}

int descriptorOf(int kind) {
  switch (kind) {
    case 0:
      return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    case 1:
      return open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    case 2: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return -1;
      close(p[1]);
      return p[0];
    }
    default:
      return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
}

void addRights(msghdr *msg, size_t *used, const std::vector<int> &fds) {
  cmsghdr *c = reinterpret_cast<cmsghdr *>(static_cast<char *>(msg->msg_control) + *used);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
  memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  *used += CMSG_SPACE(fds.size() * sizeof(int));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> answer(data + 1, data + size);
  if (answer.size() > 512) answer.resize(512);
  if ((flags & 128) == 0) answer.resize(sizeof(tftpd::OpenAnswer));
  const int before = openFds();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) abort();
  const int on = 1;
  setsockopt(sv[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  std::vector<int> first, second, sent;
  for (int i = 0; i < (flags & 3); ++i) first.push_back(descriptorOf((flags >> 2) & 3));
  if (flags & 16) second.push_back(descriptorOf(0));
  for (int fd : first)
    if (fd < 0) abort();
  for (int fd : second)
    if (fd < 0) abort();
  bool sentAnswer = false;
  if ((flags & 64) == 0) {
    alignas(cmsghdr) char control[3 * CMSG_SPACE(4 * sizeof(int))] = {};
    iovec iov{answer.data(), answer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    size_t used = 0;
    if (!first.empty()) addRights(&msg, &used, first);
    if (!second.empty()) addRights(&msg, &used, second);
    if (flags & 32) {
      cmsghdr *c = reinterpret_cast<cmsghdr *>(control + used);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_CREDENTIALS;
      c->cmsg_len = CMSG_LEN(sizeof(ucred));
      const ucred cred{getpid(), getuid(), getgid()};
      memcpy(CMSG_DATA(c), &cred, sizeof cred);
      used += CMSG_SPACE(sizeof(ucred));
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    sentAnswer = sendmsg(sv[1], &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  }
  close(sv[1]);
  // The sender's copies go: what remains open is the daemon's side alone.
  for (int fd : first) close(fd);
  for (int fd : second) close(fd);
  tftpd::Failure why;
  memset(why.text, 'x', sizeof why.text);
  int fd = -1;
  const bool taken = tftpd::takeOpenAnswer(sv[0], &fd, &why);
  close(sv[0]);
  if ((memchr(why.text, '\0', sizeof why.text) == nullptr && !taken) || taken != (fd >= 0)) abort();
  int32_t ok = 0;
  if (answer.size() >= sizeof ok) memcpy(&ok, answer.data(), sizeof ok);
  if (fd >= 0) {
    struct stat st;
    const bool single =
        first.size() + second.size() == 1 && (first.empty() || ((flags >> 2) & 3) == 0);
    if (!sentAnswer || answer.size() != sizeof(tftpd::OpenAnswer) || ok != 1 || !single ||
        fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
      abort();
    close(fd);
  }
  if (openFds() != before) abort();  // a descriptor leaked
  return 0;
}
