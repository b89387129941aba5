#include "leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "caller_fs.h"
#include "callers.h"
#include "destination.h"
#include "write_rule.h"

namespace tftpd {

namespace {

constexpr char kMagic[8] = {'T', 'F', 'T', 'P', 'D', 'L', 'O', '2'};
constexpr int kSlots = 64;
bool used[kSlots] = {};
LeftoverRecord noted[kSlots];

uint32_t fnv1a(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The record folder, root's and no one else's (made when missing, and made durable).
int openRecordDir() {
  int fd = open(kLeftoverDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (mkdirat(AT_FDCWD, kLeftoverDir, 0700) != 0 && errno != EEXIST) return -1;
    fd = open(kLeftoverDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (const int p = open(kLeftoverParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC); p >= 0) {
      fsync(p);
      close(p);
    }
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

// Written whole under a temporary name, synced, renamed, the folder synced.
bool writeSlot(int slot, const LeftoverRecord &note) {
  LeftoverRecord r = note;
  memcpy(r.magic, kMagic, sizeof kMagic);
  r.check = fnv1a(&r, offsetof(LeftoverRecord, check));
  const int dir = openRecordDir();
  if (dir < 0) return false;
  char name[16], temp[24];
  snprintf(name, sizeof name, "%d", slot);
  snprintf(temp, sizeof temp, ".%d.new", slot);
  unlinkat(dir, temp, 0);
  const int fd = openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && write(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r) && fsync(fd) == 0;
  if (fd >= 0) ok = close(fd) == 0 && ok;
  ok = ok && renameat2(dir, temp, dir, name, 0) == 0 && fsync(dir) == 0;
  const int err = errno;
  if (!ok) unlinkat(dir, temp, 0);
  close(dir);
  errno = err;
  return ok;
}

bool sameFile(const struct stat &st, uint64_t dev, uint64_t ino) {
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

// The folder the note names, when the path still leads to that very folder.
int openNotedFolder(const LeftoverRecord &r) {
  const int fd = open(r.folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && sameFile(st, r.folderDev, r.folderIno)) return fd;
  close(fd);
  return -1;
}

// Removes name from the noted folder with its owner's authority, as that owner could
// itself now (its uid and group; root's notes as root): a folder it can no longer
// write in keeps what it holds.
int unlinkAsOwner(int dir, const char *name, int flags, const LeftoverRecord &r) {
  Caller owner;
  owner.uid = r.uid;
  owner.gid = r.gid;
  if (actsAsDaemon(owner)) return unlinkat(dir, name, flags);
  CallerFs as(owner);
  if (!as.ok()) {
    errno = EPERM;
    return -1;
  }
  return unlinkat(dir, name, flags);
}

// The verified file linked beside the destination under the staging folder's name and
// ".new" (for another user), before its rename: a regular file of the noted owner.
void sweepLinkedVerified(int dir, const LeftoverRecord &r) {
  char name[sizeof r.name + 8];
  snprintf(name, sizeof name, "%s.new", r.name);
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == r.uid && st.st_nlink <= 2 && unlinkAsOwner(dir, name, 0, r) == 0)
    syslog(LOG_NOTICE, "verified copy %s/%s left by an earlier run removed \n", r.folder, name);
}

// *stays tells that what the note names is still there, not removed. A note taken
// before its folder was made learns the folder's inode here: the sweep makes the folder
// root's, so a later start must know it by inode, not by its maker.
int sweepStaging(int dir, LeftoverRecord &r, bool *stays) {
  sweepLinkedVerified(dir, r);
  struct stat st;
  if (fstatat(dir, r.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return 0;
  // The folder made for the note, or (noted before it was made) a fresh empty one of its
  // maker's.
  const bool ours = r.stageIno != 0
                        ? sameFile(st, r.stageDev, r.stageIno)
                        : st.st_uid == r.uid && (st.st_mode & 07777) == 0700 && st.st_nlink == 2;
  if (!ours) return 0;
  r.stageDev = st.st_dev;
  r.stageIno = st.st_ino;
  const int stage = openat(dir, r.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (stage < 0) return 0;
  struct stat again;
  // Root's before it is read, as when the daemon discards one: nothing more gets in.
  const bool empty = fstat(stage, &again) == 0 && again.st_dev == st.st_dev &&
                     again.st_ino == st.st_ino && (getuid() != 0 || fchown(stage, 0, 0) == 0) &&
                     fchmod(stage, 0700) == 0 && clearFolder(stage, nullptr, 1000000);
  close(stage);
  if (!empty || unlinkAsOwner(dir, r.name, AT_REMOVEDIR, r) != 0) {
    syslog(LOG_WARNING, "staging folder %s/%s left by an earlier run not removed \n", r.folder,
           r.name);
    *stays = true;
    return 0;
  }
  syslog(LOG_NOTICE, "staging folder %s/%s left by an earlier run removed \n", r.folder, r.name);
  return 1;
}

bool isTemporaryName(const char *name, const char *prefix, size_t randomLen) {
  const size_t n = strlen(prefix);
  if (strlen(name) != n + randomLen || memcmp(name, prefix, n) != 0) return false;
  for (const char *p = name + n; *p != '\0'; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

int sweepTemporaries(int dir, const LeftoverRecord &r, bool *stays) {
  DIR *d = openDirAt(dir, ".");
  if (d == nullptr) return 0;
  int removed = 0;
  for (dirent *e; (e = readdir(d)) != nullptr;) {
    if (!isTemporaryName(e->d_name, r.name, 6)) continue;
    struct stat st;
    // The transfer's: its owner's file with no other name, linked since the note (a
    // second's grace for the clock's grain).
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != r.uid || st.st_nlink != 1 || st.st_ctim.tv_sec < r.sinceSec - 1)
      continue;
    if (unlinkAsOwner(dir, e->d_name, 0, r) == 0) {
      syslog(LOG_NOTICE, "temporary %s/%s left by an earlier run removed \n", r.folder, e->d_name);
      ++removed;
    } else {
      *stays = true;
    }
  }
  closedir(d);
  return removed;
}

// Root's regular files whose names match, in a folder of root's (and of root's alone
// when rootOnly): the transfer program's temporaries, as none of its fetches runs while
// this is called.
template <typename Match>
int sweepRootFiles(const char *folder, bool rootOnly, Match matches) {
  const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  struct stat ds;
  DIR *d = fstat(dir, &ds) == 0 && ds.st_uid == 0 &&
                   (!rootOnly || (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0)
               ? fdopendir(dir)
               : nullptr;
  if (d == nullptr) {
    close(dir);
    return 0;
  }
  int removed = 0;
  for (dirent *e; (e = readdir(d)) != nullptr;) {
    if (!matches(e->d_name)) continue;
    struct stat st;
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == 0 && unlinkat(dir, e->d_name, 0) == 0)
      ++removed;
  }
  closedir(d);
  return removed;
}

// Path records' temporaries are ".ADDR-PORT.xxxxxxxx": any dot-name with a dot 9 from
// the end in root's /run/tftp.
bool isPathRecordTemporary(const char *name) {
  const size_t n = strlen(name);
  return name[0] == '.' && n >= 11 && name[n - 9] == '.';
}

// The transfer program's own files under /run: only root's transfers write there, and
// none runs while this is called (at start, or after root's transfer was killed).
int sweepTransferFiles() {
  int removed =
      sweepRootFiles("/run", false,
                     [](const char *name) { return isTemporaryName(name, "tftp.progress.", 12); }) +
      sweepRootFiles("/run/tftp", true, isPathRecordTemporary);
  struct stat st;
  if (fstatat(AT_FDCWD, "/run/tftp.progress", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode) && st.st_uid == 0 && unlinkat(AT_FDCWD, "/run/tftp.progress", 0) == 0)
    ++removed;
  return removed;
}

}  // namespace

LeftoverRecord leftoverFor(LeftoverKind kind, int dirFd, const char *folder, const char *name,
                           uid_t uid, gid_t gid) {
  LeftoverRecord r;
  memset(&r, 0, sizeof r);
  r.kind = kind;
  r.uid = uid;
  r.gid = gid;
  struct stat st;
  if (fstat(dirFd, &st) == 0) {
    r.folderDev = st.st_dev;
    r.folderIno = st.st_ino;
  }
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  r.sinceSec = now.tv_sec;
  snprintf(r.folder, sizeof r.folder, "%s", folder);
  snprintf(r.name, sizeof r.name, "%s", name);
  return r;
}

int leftoverNote(const LeftoverRecord &r) {
  for (int slot = 0; slot < kSlots; ++slot) {
    if (used[slot]) continue;
    if (!writeSlot(slot, r)) return -1;
    used[slot] = true;
    noted[slot] = r;
    return slot;
  }
  errno = ENOSPC;
  return -1;
}

bool leftoverUpdate(int slot, const LeftoverRecord &r) {
  if (slot < 0 || slot >= kSlots || !used[slot] || !writeSlot(slot, r)) return false;
  noted[slot] = r;
  return true;
}

void leftoverSweep(int slot) {
  if (slot < 0 || slot >= kSlots || !used[slot]) return;
  LeftoverRecord &r = noted[slot];
  if (r.uid == 0) sweepTransferFiles();
  if (const int folder = openNotedFolder(r); folder >= 0) {
    bool stays = false;
    if (r.kind == kLeftoverStaging)
      sweepStaging(folder, r, &stays);
    else
      sweepTemporaries(folder, r, &stays);
    close(folder);
  }
}

void leftoverDrop(int slot) {
  if (slot < 0 || slot >= kSlots || !used[slot]) return;
  used[slot] = false;
  const int dir = openRecordDir();
  if (dir < 0) return;
  char name[16];
  snprintf(name, sizeof name, "%d", slot);
  // Unsynced: a note that outlives a power cut names nothing the sweep would take.
  unlinkat(dir, name, 0);
  close(dir);
}

bool decodeLeftover(const void *data, size_t len, LeftoverRecord *out) {
  if (len != sizeof(LeftoverRecord)) return false;
  LeftoverRecord r;
  memcpy(&r, data, sizeof r);
  if (memcmp(r.magic, kMagic, sizeof kMagic) != 0 ||
      r.check != fnv1a(&r, offsetof(LeftoverRecord, check)))
    return false;
  if (r.kind != kLeftoverStaging && r.kind != kLeftoverTemporaries) return false;
  // Texts that end within their fields, a folder named from the root, a plain name.
  if (memchr(r.folder, '\0', sizeof r.folder) == nullptr || r.folder[0] != '/' ||
      memchr(r.name, '\0', sizeof r.name) == nullptr || r.name[0] != '.' ||
      memchr(r.name, '/', strlen(r.name)) != nullptr || isDotEntry(r.name))
    return false;
  *out = r;
  return true;
}

int sweepLeftovers() {
  int removed = sweepTransferFiles();
  const int dir = openRecordDir();
  if (dir < 0) return removed;
  DIR *d = fdopendir(dir);
  if (d == nullptr) {
    close(dir);
    return removed;
  }
  for (dirent *e; (e = readdir(d)) != nullptr;) {
    if (isDotEntry(e->d_name)) continue;
    LeftoverRecord r;
    ssize_t n = -1;
    const int fd = openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid())
        n = read(fd, &r, sizeof r);
      close(fd);
    }
    bool stays = false;
    if (n == static_cast<ssize_t>(sizeof r) && decodeLeftover(&r, sizeof r, &r)) {
      if (const int folder = openNotedFolder(r); folder >= 0) {
        removed += r.kind == kLeftoverStaging ? sweepStaging(folder, r, &stays)
                                              : sweepTemporaries(folder, r, &stays);
        close(folder);
      }
    }
    // What its owner could not remove yet keeps its note, for a later start.
    char *end = nullptr;
    const unsigned long slot = strtoul(e->d_name, &end, 10);
    if (stays && *end == '\0' && slot < kSlots && !used[slot]) {
      used[slot] = true;
      noted[slot] = r;
      continue;
    }
    unlinkat(dir, e->d_name, 0);
  }
  fsync(dir);  // the descriptor d reads through
  closedir(d);
  // Rewritten once the folder is read: a note kept may have learnt its folder's inode.
  for (int slot = 0; slot < kSlots; ++slot)
    if (used[slot]) writeSlot(slot, noted[slot]);
  return removed;
}

}  // namespace tftpd
