#include "daemon_startup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace tftpd {

void setTraceLevel() {
  SyslogSettings s;
  memset(&s, 0, sizeof s);
  getSyslogSettings(&s);
  const unsigned level = s.traceLevel;
  setlogmask(level >= 7 ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(static_cast<int>(level)));
  syslog(LOG_DEBUG, "Setting my trace level to %d\n", static_cast<int>(level));
}

void writePidFile() {
  char path[64];
  snprintf(path, sizeof path, "%s/%s.pid", "/var/run", "tftpd");
  FILE *f = fopen(path, "we");
  if (f == nullptr) {
    perror("Failed to open the syslog pid file\n");
    return;
  }
  fprintf(f, "%d", static_cast<int>(getpid()));
  fclose(f);
}

void warnIfLinksUnprotected() {
  const int fd = open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char c = 0;
  const ssize_t n = read(fd, &c, 1);
  close(fd);
  if (n == 1 && c == '0')
    syslog(LOG_WARNING,
           "fs.protected_symlinks is 0: links planted in a requester's path are followed \n");
}

int bindPath(int sock, const char *path) {
  sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const size_t n = strnlen(path, 104);
  memcpy(a.sun_path, path, n);
  unlink(path);
  return bind(sock, reinterpret_cast<sockaddr *>(&a), static_cast<socklen_t>(3 + n));
}

int bindRequestSocket(int sock, const char *path) {
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -1;
  // Born owner-only, so there is no moment at which others may send; then set outright,
  // never left to the umask.
  const mode_t old = umask(0177);
  const int r = bindPath(sock, path);
  const int err = errno;
  umask(old);
  if (r != 0) {
    errno = err;
    return -1;
  }
  // Never through a link; should this fail, the socket is still 0600 from its birth.
  if (fchmodat(AT_FDCWD, path, 0600, AT_SYMLINK_NOFOLLOW) != 0)
    syslog(LOG_DEBUG, "chmod of %s failed : %m \n", path);
  return 0;
}

}  // namespace tftpd
