#include "callers.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_conf.h"
#include "secd_common/sec_peer_cred.h"
#include "signals.h"
#include "write_rule.h"

namespace tftpd {

namespace {

// The opener child's answer: 0 with the folder's descriptor attached, or a reason.
struct OpenAnswer {
  int32_t ok = 0;
  char why[200] = {};
};

[[noreturn]] void answer(int sock, int fd, const char *fmt, const char *arg, int err) {
  OpenAnswer a;
  a.ok = fd >= 0 ? 1 : 0;
  if (fd < 0) snprintf(a.why, sizeof a.why, fmt, arg, strerror(err));
  iovec iov{&a, sizeof a};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  _exit(sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof a) ? 0 : 1);
}

// In the opener child, as the caller: the folder, and whether the caller may put base
// there itself. Never returns.
[[noreturn]] void openAsCaller(int sock, const Caller &c, const char *folder, const char *base) {
  alarm(5);  // bounded, whatever the file system does
  if (!becomeCaller(c)) answer(sock, -1, "cannot take the identity of the caller%s: %s", "", EPERM);
  const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) answer(sock, -1, "cannot open the folder %s: %s", folder, errno);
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

bool groupOf(const char *groupName, gid_t *out) {
  char *end = nullptr;
  errno = 0;
  const unsigned long n = strtoul(groupName, &end, 10);
  if (groupName[0] != '\0' && *end == '\0' && errno == 0) {
    *out = static_cast<gid_t>(n);
    return true;
  }
  char buf[4096];
  group g, *found = nullptr;
  if (getgrnam_r(groupName, &g, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  *out = found->gr_gid;
  return true;
}

}  // namespace

ssize_t receiveFrom(int fd, void *buf, size_t len, sockaddr *from, socklen_t *fromLen,
                    Caller *caller) {
  SecPeerCred cred;
  const int n = secPeer_recvCred(fd, buf, len, MSG_DONTWAIT, from, fromLen, &cred);
  *caller = Caller{};
  if (n < 0) return -1;
  caller->uid = cred.uid;
  caller->gid = cred.gid;
  caller->pid = static_cast<int32_t>(cred.pid);
  return n;
}

void lookUpGroups(Caller *c) {
  c->groupCount = 0;
  if (c->uid < 0 || c->gid < 0) return;
  char buf[4096];
  passwd pw, *found = nullptr;
  int n = kMaxCallerGroups;
  if (getpwuid_r(static_cast<uid_t>(c->uid), &pw, buf, sizeof buf, &found) == 0 &&
      found != nullptr &&
      getgrouplist(found->pw_name, static_cast<gid_t>(c->gid), c->groups, &n) >= 0) {
    c->groupCount = n;
    return;
  }
  // A user the database does not know has its own group only.
  c->groups[0] = static_cast<gid_t>(c->gid);
  c->groupCount = 1;
}

bool servedHere(const Caller &c, char *why, size_t size) {
  if (c.uid < 0) {
    snprintf(why, size, "the sender's credentials are unknown");
    return false;
  }
  if (c.uid == 0) return true;
  static handset::PlatformConf conf;
  conf.load();
  const char *groupName = conf.get(kServedGroupKey);
  if (groupName == nullptr || groupName[0] == '\0') return true;
  gid_t g;
  if (!groupOf(groupName, &g)) {
    snprintf(why, size, "this handset serves only group %s, which does not exist", groupName);
    return false;
  }
  if (static_cast<int64_t>(g) == c.gid) return true;
  for (int i = 0; i < c.groupCount; ++i)
    if (c.groups[i] == g) return true;
  snprintf(why, size, "this handset serves only root and group %s", groupName);
  return false;
}

int openFolderAs(const Caller &c, const char *folder, const char *base, char *why, size_t size) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    snprintf(why, size, "no socket pair: %s", strerror(errno));
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    resetSignalsForChild();
    openAsCaller(sv[1], c, folder, base);
  }
  if (pid > 0) quietChild(pid);
  close(sv[1]);
  if (pid < 0) {
    snprintf(why, size, "fork failed: %s", strerror(errno));
    close(sv[0]);
    return -1;
  }
  OpenAnswer a;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&a, sizeof a};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = -1;
  for (int waited = 0; waited < 6000 && n < 0; waited += 100) {
    if (waitReadable(sv[0], 100) > 0) n = recvmsg(sv[0], &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  }
  close(sv[0]);
  kill(pid, SIGKILL);  // collected by the SIGCHLD reaction
  int fd = -1;
  for (cmsghdr *cm = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr; cm != nullptr;
       cm = CMSG_NXTHDR(&msg, cm))
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS)
      memcpy(&fd, CMSG_DATA(cm), sizeof fd);
  if (n != static_cast<ssize_t>(sizeof a) || a.ok != 1 || fd < 0) {
    if (fd >= 0) close(fd);
    a.why[sizeof a.why - 1] = '\0';
    snprintf(why, size, "%s",
             n == static_cast<ssize_t>(sizeof a) ? a.why : "no answer from the opener");
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    snprintf(why, size, "the opener gave no folder");
    return -1;
  }
  return fd;
}

bool becomeCaller(const Caller &c) {
  if (c.uid < 0 || c.gid < 0) return false;
  const uid_t uid = static_cast<uid_t>(c.uid);
  const gid_t gid = static_cast<gid_t>(c.gid);
  if (setgroups(static_cast<size_t>(c.groupCount), c.groups) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return false;
  uid_t r, e, s;
  return getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid;
}

}  // namespace tftpd
