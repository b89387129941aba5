/*
 * Passes the state of a running fetch from one process to another through a one-line text file.
 * The writer formats the line into a temporary file, renames that into place and remembers its
 * device and inode, by which end() later knows it again. The reader checks the descriptor it
 * opened, not the name, before it parses.
 */
#include "progress_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "secd_common/sec_name.h"

namespace tftp {
namespace {

// The longest line either side handles: a path the daemon accepts, with room to spare.
constexpr size_t kMaxLine = 4200;

// A fresh file of our own beside the name, created exclusively under an unpredictable
// name: nothing another user placed there is opened.
int createTemp(char (&temp)[64]) {
  char prefix[48];
  snprintf(prefix, sizeof prefix, "%s.", kProgressFile);
  return secName_createFile(AT_FDCWD, prefix, 12, temp, sizeof temp,
                            O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0600);
}

}  // namespace

std::string formatProgress(const Progress &p) {
  char line[kMaxLine];
  const int n =
      snprintf(line, sizeof line, "%llu %llu %s\n", static_cast<unsigned long long>(p.bytes),
               static_cast<unsigned long long>(p.total), p.local.c_str());
  // snprintf returns the length the whole line needs, so a cut line shows as n >= sizeof line.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return "";
  return std::string(line, static_cast<size_t>(n));
}

bool parseProgress(const char *line, Progress *p) {
  char local[kMaxLine] = {};
  unsigned long long b = 0, t = 0;
  // 4199 is kMaxLine - 1, leaving room for the terminator; %[^\n] keeps blanks within the path.
  if (sscanf(line, "%llu %llu %4199[^\n]", &b, &t, local) != 3) return false;
  p->bytes = b;
  p->total = t;
  p->local = local;
  return true;
}

ProgressWriter::ProgressWriter(std::string local)
    : local_(std::move(local)), enabled_(geteuid() == 0) {}

void ProgressWriter::update(uint64_t bytes, uint64_t total) {
  if (!enabled_) return;
  char temp[64];
  const int fd = createTemp(temp);
  // Leaves enabled_ set, so the next update tries again; a failure further down ends them.
  if (fd < 0) return;
  const std::string line = formatProgress(Progress{bytes, total, local_});
  const auto n = static_cast<ssize_t>(line.size());
  struct stat st;
  // The mode is widened from 0600 before the rename, so the name never shows a file others cannot
  // read.
  const bool written = n > 0 && fchmod(fd, 0644) == 0 && write(fd, line.data(), line.size()) == n &&
                       fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // close comes first so that it runs even when writing failed.
  if (close(fd) == 0 && written && rename(temp, kProgressFile) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    placed_ = true;
    return;
  }
  unlink(temp);
  enabled_ = false;
}

void ProgressWriter::end() {
  if (!placed_) return;
  placed_ = false;
  struct stat st;
  if (lstat(kProgressFile, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
    unlink(kProgressFile);
}

bool readProgress(Progress *p) {
  // Without following a link or waiting on a FIFO.
  const int fd = open(kProgressFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  char line[kMaxLine];
  // Stays -1 when a check fails, so that case and a failed read leave by the same return.
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
      time(nullptr) - st.st_mtime <= 3)
    n = read(fd, line, sizeof line - 1);
  close(fd);
  if (n <= 0) return false;
  line[n] = '\0';
  return parseProgress(line, p);
}

}  // namespace tftp
