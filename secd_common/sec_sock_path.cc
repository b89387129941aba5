// Fixed socket paths taken by rename, never by unlink and bind.
#include "secd_common/sec_sock_path.h"
#include "secd_common/sec_name.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kTries = 16;
// Binds at an endpoint's path lost to a name someone made in the moment after it was
// cleared: past this, someone is racing for the path.
constexpr int kRaceTries = 16;
constexpr int kRandomChars = 10;
constexpr int kMaxSweep = 64;

// The folder and last component of a fixed path.
struct Where {
  const char *path;
  int dirLen;  // "/x" has the folder "" (the root)
  const char *base;
  size_t baseLen;
};

bool split(const char *path, Where *w) {
  const char *slash = strrchr(path, '/');
  if (slash == nullptr || slash[1] == '\0') return false;
  *w = Where{path, static_cast<int>(slash - path), slash + 1, strlen(slash + 1)};
  return true;
}

// Unpredictable only needs to hold before the name exists; a name already taken just
// costs another try, so a weak fallback without the kernel's random source is enough.
void randomChars(char *out) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  out[kRandomChars] = '\0';
  if (secName_random(out, kRandomChars, 1) == 0) return;
  static unsigned counter;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 16) ^
               ++counter * 2654435761u;
  for (int i = 0; i < kRandomChars; ++i) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    out[i] = kAlphabet[static_cast<unsigned char>(x >> 33) % (sizeof kAlphabet - 1)];
  }
}

// ".BASE.XXXXXXXXXX" (tag "") or ".BASE.TAG.XXXXXXXXXX" beside the path; false when it
// does not fit a socket address.
bool freshName(const Where &w, const char *tag, char *out, size_t size) {
  char r[kRandomChars + 1];
  randomChars(r);
  const int n = snprintf(out, size, "%.*s/.%s.%s%s%s", w.dirLen, w.path, w.base, tag,
                         tag[0] != '\0' ? "." : "", r);
  return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < SEC_SOCK_NAME_SIZE;
}

bool ownSocket(const struct stat &st) {
  return S_ISSOCK(st.st_mode) && st.st_uid == geteuid();
}

// What an earlier run of ours left: our socket, or a plain file only we (or root) could
// have made. It goes without a word.
bool ownLeftover(const struct stat &st) {
  return ownSocket(st) || (S_ISREG(st.st_mode) && st.st_uid == geteuid());
}

// A bound socket refuses a connection only once its owner has closed it; one that is
// connected to a peer of its own (an endpoint) answers EPERM, and is just as alive.
bool takesDatagrams(const char *path) {
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, path);
  const int r = connect(fd, reinterpret_cast<sockaddr *>(&a), len);
  const int err = errno;
  close(fd);
  return r == 0 || err == EPERM || err == EAGAIN;
}

// Is name one of ours, ".BASE." and exactly the random characters?
bool boundNameOf(const Where &w, const char *name) {
  return name[0] == '.' && strncmp(name + 1, w.base, w.baseLen) == 0 &&
         name[1 + w.baseLen] == '.' && strlen(name) == 2 + w.baseLen + kRandomChars;
}

// Removes bound names of this path's kind left by processes that have ended (all of the
// caller's, with everyone true). Only sockets of the caller are touched.
void sweep(const Where &w, bool everyone) {
  char dir[SEC_SOCK_NAME_SIZE];
  snprintf(dir, sizeof dir, "%.*s", w.dirLen, w.path);
  DIR *d = opendir(w.dirLen == 0 ? "/" : dir);
  if (d == nullptr) return;
  int looked = 0;
  for (dirent *e; looked < kMaxSweep && (e = readdir(d)) != nullptr;) {
    if (!boundNameOf(w, e->d_name)) continue;
    ++looked;
    struct stat st;
    char full[SEC_SOCK_NAME_SIZE + 256 + 2];  // a matching name fits a socket address
    snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !ownSocket(st)) continue;
    if (everyone || !takesDatagrams(full)) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

bool bindFresh(int fd, const Where &w, SecSockName *name) {
  for (int t = 0; t < kTries; ++t) {
    if (!freshName(w, "", name->bound, sizeof name->bound)) {
      errno = ENAMETOOLONG;
      return false;
    }
    sockaddr_un a;
    const socklen_t len = secSock_address(&a, name->bound);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0) return true;
    if (errno != EADDRINUSE) return false;
  }
  return false;
}

// A folder cannot be renamed over; it goes aside under a fresh name, never replacing
// anything that stands there.
bool moveAside(const Where &w, SecSockName *name) {
  for (int t = 0; t < kTries; ++t) {
    if (!freshName(w, "moved", name->aside, sizeof name->aside)) return false;
    if (renameat2(AT_FDCWD, w.path, AT_FDCWD, name->aside, RENAME_NOREPLACE) == 0) return true;
    // A file system without the flag: a fresh name is as good as free.
    if ((errno == EINVAL || errno == ENOSYS) && rename(w.path, name->aside) == 0) return true;
    if (errno != EEXIST) break;
  }
  name->aside[0] = '\0';
  return false;
}

// Notes what stands at the path; a folder is moved aside. False only when a folder is
// there that cannot be moved.
void noteSquatter(const struct stat &st, SecSockName *name) {
  if (name->squatType != 0) return;
  name->squatType = static_cast<int32_t>(st.st_mode & S_IFMT);
  name->squatUid = static_cast<int32_t>(st.st_uid);
}

bool clearWay(const Where &w, SecSockName *name) {
  struct stat st;
  if (lstat(w.path, &st) != 0 || ownLeftover(st)) return true;
  noteSquatter(st, name);
  return !S_ISDIR(st.st_mode) || moveAside(w, name);
}

// Empties the path for a bind: our leftovers and anything but a folder are removed (an
// unlink removes the name alone, whatever it is), a folder is moved aside. False when
// what stands there cannot be moved by this caller.
bool clearForBind(const Where &w, SecSockName *name) {
  struct stat st;
  if (lstat(w.path, &st) != 0) return true;
  if (!ownLeftover(st)) noteSquatter(st, name);
  if (S_ISDIR(st.st_mode)) return moveAside(w, name);
  return unlink(w.path) == 0 || errno == ENOENT;
}

// An endpoint is answered at the address it is bound at, which its peers see and log:
// it binds at the path itself. A bind makes the name or fails; it never follows or
// replaces what stands there, so whoever makes a name in the moment after the path was
// cleared gains nothing but another try. Only against someone who keeps doing that, or
// what this caller cannot move, does it work at a private name. 0 at the path, 1 at a
// private name, -1 with errno.
int bindEndpoint(int fd, const Where &w, SecSockName *name) {
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, w.path);
  if (len == 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  bool lost = false;
  for (int t = 0; t < kRaceTries && clearForBind(w, name); ++t) {
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0) {
      memcpy(name->bound, w.path, strlen(w.path) + 1);
      name->atPath = 1;
      name->raced = 0;
      return 0;
    }
    if (errno != EADDRINUSE) return -1;
    lost = true;
    // Out of step with a racer that loops as fast as this does: up to 0.1 ms.
    unsigned char r = 0;
    if (getrandom(&r, 1, GRND_NONBLOCK) != 1) r = static_cast<unsigned char>(t * 37);
    const timespec pause{0, static_cast<long>(r) * 400};
    nanosleep(&pause, nullptr);
  }
  name->raced = lost ? 1 : 0;
  return bindFresh(fd, w, name) ? 1 : -1;
}

// Puts a server's socket at the path by rename, which replaces what stands there in one
// step; only a folder has to be moved aside first.
bool place(const Where &w, SecSockName *name) {
  for (int t = 0; t < kTries; ++t) {
    if (!clearWay(w, name)) return false;
    if (rename(name->bound, w.path) == 0) return true;
    // Something was put back in the moment between: try again, a bounded number of times.
    if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return false;
  }
  return false;
}

const char *kindOf(int type) {
  switch (type) {
    case S_IFREG:
      return "file";
    case S_IFDIR:
      return "folder";
    case S_IFLNK:
      return "link";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    default:
      return "device";
  }
}

}  // namespace

extern "C" {

int secSock_bindFixed(int fd, const char *path, unsigned mode, int flags, SecSockName *name) {
  memset(name, 0, sizeof *name);
  Where w;
  if (path == nullptr || !split(path, &w)) {
    errno = EINVAL;
    return -1;
  }
  const bool endpoint = (flags & SEC_SOCK_ENDPOINT) != 0;
  if ((flags & SEC_SOCK_KEEP_LIVE) != 0 && secSock_live(path) != 0) {
    errno = EADDRINUSE;
    return -1;
  }
  if (endpoint) sweep(w, false);
  // The kernel gives the socket file the socket's own mode less the umask.
  if (fchmod(fd, mode & 0777) != 0) return -1;
  if (endpoint) {
    const int r = bindEndpoint(fd, w, name);
    if (r < 0) {
      const int err = errno;
      memset(name, 0, sizeof *name);
      errno = err;
    }
    return r;
  }
  if (!bindFresh(fd, w, name)) {
    const int err = errno;
    memset(name, 0, sizeof *name);
    errno = err;
    return -1;
  }
  if (place(w, name)) {
    name->atPath = 1;
    return 0;
  }
  const int err = errno;
  unlink(name->bound);
  memset(name, 0, sizeof *name);
  errno = err;
  return -1;
}

void secSock_unbindFixed(const char *path, const SecSockName *name) {
  Where w;
  if (path == nullptr || !split(path, &w)) return;
  struct stat atPath, bound;
  const bool pathOurs = lstat(path, &atPath) == 0 && ownSocket(atPath);
  if (name == nullptr) {
    if (pathOurs) unlink(path);
    sweep(w, true);
    return;
  }
  if (name->bound[0] == '\0') return;
  const bool boundOurs = lstat(name->bound, &bound) == 0 && ownSocket(bound);
  const bool same =
      pathOurs && boundOurs && atPath.st_dev == bound.st_dev && atPath.st_ino == bound.st_ino;
  if (name->atPath != 0 && same) unlink(path);
  // A server's bound name went with the rename: whatever has it now is not ours to remove.
  if (boundOurs && (name->atPath == 0 || same)) unlink(name->bound);
}

int secSock_squatterText(const SecSockName *name, const char *path, char *out, unsigned size) {
  if (size == 0) return 0;
  out[0] = '\0';
  if (name->atPath == 0 && name->raced != 0 && name->squatType == 0) {
    snprintf(out, size, "%s: taken again each time it was cleared: working at %s", path,
             name->bound);
    return 1;
  }
  if (name->squatType == 0) return 0;
  const char *kind = kindOf(name->squatType);
  const unsigned uid = static_cast<unsigned>(name->squatUid);
  if (name->atPath == 0 && name->raced != 0)
    snprintf(out, size, "%s: a %s of uid %u came back each time it was cleared: working at %s",
             path, kind, uid, name->bound);
  else if (name->atPath == 0)
    snprintf(out, size, "%s: a %s of uid %u stands there and cannot be moved: working at %s", path,
             kind, uid, name->bound);
  else if (name->aside[0] != '\0')
    snprintf(out, size, "%s: a %s of uid %u stood there, not a socket of ours: moved aside to %s",
             path, kind, uid, name->aside);
  else
    snprintf(out, size, "%s: a %s of uid %u stood there, not a socket of ours: replaced", path,
             kind, uid);
  return 1;
}

int secSock_live(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0 && ownSocket(st) && takesDatagrams(path) ? 1 : 0;
}

socklen_t secSock_address(sockaddr_un *a, const char *path) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const size_t n = strlen(path);
  if (n >= sizeof a->sun_path) return 0;
  memcpy(a->sun_path, path, n + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
}

}  // extern "C"
