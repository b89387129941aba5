/*
 * Keeps what a fetch learned of a server's path in a small file named after the server's address
 * and port. savePath encodes the figures into a temporary and renames it into place; loadPath
 * checks the file itself, then leaves its contents to decodePathRecord. Both work relative to the
 * descriptor from openDir, so the folder checked is the folder used.
 */
#include "path_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace tftp {

namespace {

// No terminator, so it is copied and compared by size. A new layout of the same length needs other
// bytes here, or old files would decode as new ones.
constexpr char kMagic[8] = {'T', 'F', 'T', 'P', 'P', 'T', 'H', '1'};

uint32_t fnv1a(const void *data, size_t len) {
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < len; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// The folder of the records, opened once and checked: ours, a folder, not writable by
// anyone else. create: make it (0700) when it is missing.
int openDir(const char *dir, bool create) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST means another fetch made the folder in between; the second open takes it, and the
    // checks below still apply.
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return -1;
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void recordName(const sockaddr_in &server, char *name, size_t size) {
  const auto *a = reinterpret_cast<const uint8_t *>(&server.sin_addr.s_addr);
  snprintf(name, size, "%u.%u.%u.%u-%u", a[0], a[1], a[2], a[3], ntohs(server.sin_port));
}

}  // namespace

int64_t bootTimeMs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void encodePathRecord(const sockaddr_in &server, const PathFigures &f, int64_t nowMs,
                      PathRecord *out) {
  // Clears the padding too: pad is under the check, and decoding wants pad2 zero.
  memset(out, 0, sizeof *out);
  memcpy(out->magic, kMagic, sizeof kMagic);
  out->addr = server.sin_addr.s_addr;
  out->port = server.sin_port;
  out->savedAtMs = nowMs;
  out->figures = f;
  out->check = fnv1a(out, offsetof(PathRecord, check));
}

// At nowMs 700000 a record saved from 100000 to 701000 is young enough. out is written only on
// success.
bool decodePathRecord(const void *data, size_t len, const sockaddr_in &server, int64_t nowMs,
                      PathFigures *out) {
  if (len != sizeof(PathRecord)) return false;
  PathRecord r;
  memcpy(&r, data, sizeof r);
  if (memcmp(r.magic, kMagic, sizeof kMagic) != 0 || r.pad2 != 0 ||
      r.check != fnv1a(&r, offsetof(PathRecord, check)))
    return false;
  if (r.addr != server.sin_addr.s_addr || r.port != server.sin_port) return false;
  // A fetch running beside us may have written it after we read the clock.
  // Compared without a subtraction that a damaged time could overflow.
  if (r.savedAtMs > nowMs + 1000 || r.savedAtMs < nowMs - kPathMaxAgeMs) return false;
  const PathFigures &f = r.figures;
  // Figures no fetch could have produced are damage too.
  if (f.window == 0 || f.window > 65535 || f.srttUs == 0 || f.lossPpm > 1000000) return false;
  *out = f;
  return true;
}

bool loadPath(const char *dir, const sockaddr_in &server, int64_t nowMs, PathFigures *out) {
  const int dfd = openDir(dir, false);
  if (dfd < 0) return false;
  char name[32];
  recordName(server, name, sizeof name);
  // O_NONBLOCK keeps the open from waiting on a FIFO of that name, which the regular-file test
  // below then refuses.
  const int fd = openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dfd);
  if (fd < 0) return false;
  struct stat st;
  PathRecord r;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_size == static_cast<off_t>(sizeof r) &&
            pread(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r);
  close(fd);
  return ok && decodePathRecord(&r, sizeof r, server, nowMs, out);
}

bool savePath(const char *dir, const sockaddr_in &server, const PathFigures &f, int64_t nowMs) {
  const int dfd = openDir(dir, true);
  if (dfd < 0) return false;
  char name[32], temp[48];
  recordName(server, name, sizeof name);
  uint32_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = static_cast<uint32_t>(getpid());
  snprintf(temp, sizeof temp, ".%s.%08x", name, r);
  const int fd = openat(dfd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  if (ok) {
    PathRecord rec;
    encodePathRecord(server, f, nowMs, &rec);
    ok = write(fd, &rec, sizeof rec) == static_cast<ssize_t>(sizeof rec);
    // close stands first so that the descriptor is released after a failed write too.
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(dfd, temp, dfd, name) == 0;
    // Reached only when this call created the temporary, so another fetch's file is not removed.
    if (!ok) unlinkat(dfd, temp, 0);
  }
  close(dfd);
  return ok;
}

}  // namespace tftp
