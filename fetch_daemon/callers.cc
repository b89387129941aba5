#include "callers.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform_conf.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_peer_cred.h"

namespace tftpd {

namespace {

// Digits alone are taken as the id without asking the database: "1003" gives 1003, while "12ab"
// stops at 'a' and is looked up as a name.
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

const handset::PlatformConf &freshPlatformConf() {
  static handset::PlatformConf conf;
  conf.load();
  return conf;
}

ssize_t receiveFrom(int fd, void *buf, size_t len, sockaddr *from, socklen_t *fromLen,
                    Caller *caller) {
  SecPeerCred cred;
  const int n = secPeer_recvCred(fd, buf, len, MSG_DONTWAIT, from, fromLen, &cred);
  *caller = Caller{};
  if (n < 0) return -1;
  caller->uid = cred.uid;
  caller->gid = cred.gid;
  caller->pid = static_cast<int32_t>(cred.pid);
  // A sender whose groups cannot be read (gone already) has none besides its own gid.
  takeProcessGroups(caller);
  return n;
}

bool takeProcessGroups(Caller *c) {
  c->groupCount = 0;
  if (c->uid < 0 || c->gid < 0 || c->pid <= 0) return false;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, c->pid, 0));
  if (pidfd < 0) return false;
  char path[32], text[4096];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(c->pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  // Still the process the pidfd was opened on, alive: the pid was not reused while read.
  const bool alive = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
  close(pidfd);
  if (n <= 0 || !alive) return false;
  text[n] = '\0';
  // The real ids, as the credentials carry them, must be the sender's.
  const char *uidLine = strstr(text, "\nUid:\t"), *gidLine = strstr(text, "\nGid:\t"),
             *groups = strstr(text, "\nGroups:\t");
  if (uidLine == nullptr || gidLine == nullptr || groups == nullptr ||
      static_cast<int64_t>(strtoul(uidLine + 6, nullptr, 10)) != c->uid ||
      static_cast<int64_t>(strtoul(gidLine + 6, nullptr, 10)) != c->gid)
    return false;
  int count = 0;
  for (const char *p = groups + 9; *p != '\n' && *p != '\0';) {
    char *end = nullptr;
    const unsigned long g = strtoul(p, &end, 10);
    if (end == p) break;
    // More than fit: fewer groups, never others.
    if (count < kMaxCallerGroups) c->groups[count++] = static_cast<gid_t>(g);
    p = end;
    while (*p == ' ') ++p;
  }
  c->groupCount = count;
  return true;
}

bool servedHere(const Caller &c, Failure *why) {
  if (c.uid < 0) return failed(why, TFTP_BAD_REQUEST, "the sender's credentials are unknown");
  if (c.uid == 0) return true;
  const char *groupName = freshPlatformConf().get(kServedGroupKey);
  if (groupName == nullptr || groupName[0] == '\0') return true;
  gid_t g;
  if (!groupOf(groupName, &g))
    return failed(why, TFTP_BAD_REQUEST, "this handset serves only group %s, which does not exist",
                  groupName);
  if (memberOf(c, g)) return true;
  return failed(why, TFTP_BAD_REQUEST, "this handset serves only root and group %s", groupName);
}

bool memberOf(const Caller &c, gid_t g) {
  if (static_cast<int64_t>(g) == c.gid) return true;
  for (int i = 0; i < c.groupCount; ++i)
    if (c.groups[i] == g) return true;
  return false;
}

bool decryptsFor(const Caller &c, Failure *why) {
  if (c.uid == 0) return true;
  const char *groupName = freshPlatformConf().get(kDecryptGroupKey);
  gid_t g;
  if (groupName != nullptr && groupName[0] != '\0' && groupOf(groupName, &g) && memberOf(c, g))
    return true;
  if (groupName == nullptr || groupName[0] == '\0')
    return failed(why, TFTP_BAD_REQUEST, "decrypted files are given only to root");
  return failed(why, TFTP_BAD_REQUEST, "decrypted files are given only to root and group %s",
                groupName);
}

bool becomeCaller(const Caller &c) {
  if (c.uid < 0 || c.gid < 0) return false;
  const uid_t uid = static_cast<uid_t>(c.uid);
  const gid_t gid = static_cast<gid_t>(c.gid);
  // Groups, then gid, then uid: once the uid is no longer root's, the first two calls would be
  // refused.
  if (setgroups(static_cast<size_t>(c.groupCount), c.groups) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    return false;
  uid_t r, e, s;
  return getresuid(&r, &e, &s) == 0 && r == uid && e == uid && s == uid;
}

}  // namespace tftpd
