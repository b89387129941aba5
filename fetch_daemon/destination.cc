#include "destination.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "caller_fs.h"
#include "callers.h"
#include "folder_opener.h"
#include "leftovers.h"
#include "secd_reqApi/sec_req_msg.h"
#include "write_rule.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_name.h"

namespace tftpd {

DIR *openDirAt(int at, const char *path) {
  const int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr && fd >= 0) close(fd);
  return dir;
}

bool isDotEntry(const char *name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

namespace {

bool fail(Failure *err, int status, const char *why) {
  return failed(err, status, "%s", why);
}

// Moves every entry of sub up into top, each under a fresh name; false when one
// cannot be moved.
bool moveUp(int sub, int top, unsigned *serial) {
  DIR *dir = openDirAt(sub, ".");
  if (dir == nullptr) return false;
  bool moved = true;
  for (dirent *e; (e = readdir(dir)) != nullptr;) {
    if (isDotEntry(e->d_name)) continue;
    for (;;) {
      char name[24];
      snprintf(name, sizeof name, ".up%u", ++*serial);
      if (renameat2(sub, e->d_name, top, name, RENAME_NOREPLACE) == 0) break;
      if (errno != EEXIST) {
        moved = false;
        break;
      }
    }
  }
  closedir(dir);
  return moved;
}

}  // namespace

// Empties top of everything but keep (nullptr: of everything), however deep or wide a
// tree was planted in it, at most budget entries in all; true when nothing else is
// left. Each folder found is made root's (0700) before it is read, so a handle its
// maker kept can add nothing from then on; its entries move up to top and it goes.
// Every step is relative to a folder already held and never follows a link, so nothing
// outside the staging folder can be reached, whatever was planted.
bool clearFolder(int top, const char *keep, long budget) {
  unsigned serial = 0;
  for (;;) {
    DIR *dir = openDirAt(top, ".");
    if (dir == nullptr) return false;
    bool any = false, stuck = false;
    for (dirent *e; !stuck && (e = readdir(dir)) != nullptr;) {
      const char *n = e->d_name;
      if (isDotEntry(n) || (keep != nullptr && strcmp(n, keep) == 0)) continue;
      any = true;
      if (--budget < 0) {
        stuck = true;
        continue;
      }
      if (unlinkat(top, n, 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        stuck = errno != ENOENT;
        continue;
      }
      const int sub = openat(top, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        stuck = errno != ENOENT;
        continue;
      }
      // A daemon that is not root made everything here itself: nothing to take back.
      (void)!fchown(sub, 0, 0);
      fchmod(sub, 0700);
      if (!moveUp(sub, top, &serial)) stuck = true;
      close(sub);
      unlinkat(top, n, AT_REMOVEDIR);  // not empty yet: the next pass meets it again
    }
    closedir(dir);
    if (!any) return true;
    if (stuck) return false;
  }
}

namespace {

constexpr long kClearBudget = 1000000;

// rmdir of D's entry for S, once S is empty: as the caller for another user (S given to
// it for the step, so the sticky bit lets it), since D is the caller's to change.
bool removeStageEntry(const Destination &d) {
  if (!d.asCaller) return unlinkat(d.dir, d.stageName, AT_REMOVEDIR) == 0;
  if (fchown(d.stage, d.uid, d.gid) != 0) return false;
  CallerFs as(d.caller);
  return as.ok() && unlinkat(d.dir, d.stageName, AT_REMOVEDIR) == 0;
}

}  // namespace

void discardStaging(Destination *d) {
  if (d->stage < 0) return;
  bool removed = false;
  // A caller that races the removal (S is its own for the rmdir) gets a few rounds.
  for (int round = 0; round < 3 && !removed; ++round) {
    if (d->asCaller && (fchown(d->stage, 0, 0) != 0 || fchmod(d->stage, 0700) != 0)) break;
    if (!clearFolder(d->stage, nullptr, kClearBudget)) break;
    // Only the folder we made: whoever may write in D could have put another in its place.
    struct stat st;
    if (fstatat(d->dir, d->stageName, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != d->stageDev ||
        st.st_ino != d->stageIno)
      break;
    removed = removeStageEntry(*d);
  }
  if (!removed) {
    syslog(LOG_WARNING, "staging folder %s not removed \n", d->stageName);
  } else {
    leftoverDrop(d->stageNote);  // left, the next start tries again
    d->stageNote = -1;
  }
  close(d->stage);
  d->stage = -1;
}

bool clearStaging(const Destination &d) {
  return clearFolder(d.stage, kStagedName, kClearBudget);
}

bool nameDestination(const Destination &d) {
  char self[32], folder[PATH_MAX], text[PATH_MAX + NAME_MAX + 32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", d.dir);
  const ssize_t n = readlink(self, folder, sizeof folder - 1);
  if (n <= 0) return false;
  folder[n] = '\0';
  const int len = snprintf(text, sizeof text, "%u %s/%s", static_cast<unsigned>(d.uid),
                           strcmp(folder, "/") == 0 ? "" : folder, d.base);
  return len > 0 && static_cast<size_t>(len) < sizeof text &&
         symlinkat(text, d.stage, SEC_DESTINATION_LINK) == 0;
}

bool openDestination(const char *dstFile, const Caller &caller, Destination *d, Failure *err) {
  const char *slash = strrchr(dstFile, '/');
  if (slash == nullptr) return fail(err, TFTP_BAD_REQUEST, "is not an absolute path");
  const size_t baseLen = strlen(slash + 1);
  if (baseLen > NAME_MAX) return fail(err, TFTP_BAD_REQUEST, "has a last component too long");
  memcpy(d->base, slash + 1, baseLen + 1);
  char folder[TC_DST_FILE_SIZE];
  const size_t n = slash == dstFile ? 1 : static_cast<size_t>(slash - dstFile);
  memcpy(folder, dstFile, n);
  folder[n] = '\0';
  if (!actsAsDaemon(caller)) {
    if (!openFolderAs(caller, folder, d->base, &d->dir, err)) return false;
  } else {
    d->dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d->dir < 0) return fail(err, TFTP_WRITE_FAILED, "has no folder that can be opened");
  }
  setInstalledOwner(caller, d);
  // A folder at the destination could never be replaced by the file: refused before a
  // byte is fetched, not after the whole transfer.
  struct stat st;
  if (baseLen == 0 ||
      (fstatat(d->dir, d->base, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)))
    return fail(err, TFTP_WRITE_FAILED, "is a folder");
  snprintf(d->folder, sizeof d->folder, "%s", folder);
  // The transfer program links its temporary beside the destination before its rename.
  d->tempNote = leftoverNote(leftoverFor(kLeftoverTemporaries, d->dir, folder, ".tftp.", d->uid,
                                         static_cast<gid_t>(d->caller.gid)));
  if (d->tempNote < 0) syslog(LOG_WARNING, "cannot note the transfer's temporary : %m \n");
  // "./": a name that begins with "-" is never taken for an option.
  snprintf(d->plainLocal, sizeof d->plainLocal, "./%s", d->base);
  snprintf(d->stagedLocal, sizeof d->stagedLocal, "./%s", kStagedName);
  return true;
}

bool makeStaging(Destination *d, Failure *err) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[sizeof d->stageName] = ".tftpd.";
    const size_t at = strlen(name);
    if (secName_random(name + at, 12, 0) != 0) break;
    name[at + 12] = '\0';
    // Noted before it exists, so that no stop can leave it unknown.
    const LeftoverRecord note = leftoverFor(kLeftoverStaging, d->dir, d->folder, name, d->uid,
                                            static_cast<gid_t>(d->caller.gid));
    if (d->stageNote < 0)
      d->stageNote = leftoverNote(note);
    else
      leftoverUpdate(d->stageNote, note);
    if (d->stageNote < 0) syslog(LOG_WARNING, "cannot note the staging folder : %m \n");
    // Created here and now, or not used: a name already taken is never reused. D is
    // the caller's to change: another user's folder gets it as the caller's own.
    int made = -1;
    if (d->asCaller) {
      CallerFs as(d->caller);
      made = as.ok() ? mkdirat(d->dir, name, 0700) : (errno = EPERM, -1);
    } else {
      made = mkdirat(d->dir, name, 0700);
    }
    if (made != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    const int fd = openat(d->dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Whoever may write in D could have put a folder of theirs under the new name.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != (d->asCaller ? d->uid : geteuid()) ||
        (st.st_mode & 07777) != 0700 || st.st_nlink != 2) {
      if (fd >= 0) close(fd);
      return fail(err, TFTP_WRITE_FAILED, "folder's staging place was taken");
    }
    // Whatever the umask, only root may enter.
    fchmod(fd, 0700);
    memcpy(d->stageName, name, sizeof name);
    d->stage = fd;
    d->stageDev = st.st_dev;
    d->stageIno = st.st_ino;
    LeftoverRecord held = note;
    held.stageDev = st.st_dev;
    held.stageIno = st.st_ino;
    leftoverUpdate(d->stageNote, held);
    return true;
  }
  return fail(err, TFTP_WRITE_FAILED, "folder takes no staging folder");
}

bool stagedPathForSecd(const Destination &d, char *out, size_t size) {
  const int n =
      snprintf(out, size, "/proc/%d/fd/%d/%s", static_cast<int>(getpid()), d.stage, kStagedName);
  return n > 0 && static_cast<size_t>(n) < size;
}

void closeDestination(Destination *d) {
  discardStaging(d);
  // A staging folder that could not be removed keeps its note.
  if (d->stageName[0] == '\0') leftoverDrop(d->stageNote);
  if (d->transferKilled) leftoverSweep(d->tempNote);
  leftoverDrop(d->tempNote);
  d->tempNote = -1;
  if (d->dir >= 0) close(d->dir);
  d->dir = -1;
}

bool enterForChild(const Destination &d, bool staged) {
  const int fd = staged ? d.stage : d.dir;
  return fd >= 0 && fchdir(fd) == 0;
}

}  // namespace tftpd
