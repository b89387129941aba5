#include "transfer_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "callers.h"
#include "destination.h"
#include "platform_conf.h"

namespace tftpd {

namespace {

// The state letter and the process group from /proc/PID/stat; false when it is gone.
bool readStat(const char *pid, char *state, long *pgrp) {
  char path[sizeof "/proc//stat" + NAME_MAX], buf[512];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The name may hold blanks and parentheses: the fields follow its last ')'.
  const char *p = strrchr(buf, ')');
  if (p == nullptr) return false;
  // " S PPID PGRP": the state letter, the parent, the group.
  while (*++p == ' ') {
  }
  if (*p == '\0') return false;
  *state = *p++;
  char *end = nullptr;
  strtoul(p, &end, 10);
  if (end == p) return false;
  p = end;
  *pgrp = static_cast<long>(strtoul(p, &end, 10));
  return end != p;
}

}  // namespace

GroupState groupState(pid_t pgid) {
  DIR *proc = openDirAt(AT_FDCWD, "/proc");
  if (proc == nullptr) return GroupState::kMoving;
  GroupState seen = GroupState::kGone;
  for (dirent *e; (e = readdir(proc)) != nullptr;) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char state = 0;
    long pgrp = 0;
    if (!readStat(e->d_name, &state, &pgrp) || pgrp != pgid) continue;
    if (state == 'Z' || state == 'X') continue;
    if (state == 'T' || state == 't') {
      seen = GroupState::kStopped;
      break;
    }
    if (state == 'D')
      seen = GroupState::kBlocked;
    else if (seen == GroupState::kGone)
      seen = GroupState::kMoving;
  }
  closedir(proc);
  return seen;
}

bool StallWatch::look(int64_t nowMs, GroupState state) {
  const int64_t dt = nowMs > lastMs_ ? nowMs - lastMs_ : 0;
  lastMs_ = nowMs;
  if (state == GroupState::kStopped) stoppedMs_ += dt;
  blockedMs_ = state == GroupState::kBlocked ? blockedMs_ + dt : 0;
  return stoppedMs_ >= deadlineMs_ || blockedMs_ >= deadlineMs_;
}

int64_t progressDeadlineMs() {
  // The transfer program's defaults when a key is missing.
  uint32_t timeoutMs = 1000, retries = 5, v = 0;
  const handset::PlatformConf &conf = freshPlatformConf();
  if (conf.getNumber("tftp.timeout_ms", 255000, &v) && v > 0) timeoutMs = v;
  if (conf.getNumber("tftp.retries", 1000, &v)) retries = v;
  return (static_cast<int64_t>(retries) + 1) * timeoutMs + kDeadlineMarginMs;
}

}  // namespace tftpd
