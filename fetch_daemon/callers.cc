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

namespace tftpd {

namespace {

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
