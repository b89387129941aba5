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
#include "secd_common/sec_sock_path.h"

namespace tftpd {

void setTraceLevel() {
  SyslogSettings s;
  memset(&s, 0, sizeof s);
  getSyslogSettings(&s);
  const unsigned level = s.traceLevel;
  setlogmask(level >= 7 ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(static_cast<int>(level)));
  syslog(LOG_DEBUG, "Setting my trace level to %d\n", static_cast<int>(level));
}

void writeStderr(const char *text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

void writePidFile() {
  char path[64];
  snprintf(path, sizeof path, "%s/%s.pid", "/var/run", "tftpd");
  // As the C library's fopen(path, "we") opens it; written and closed with the plain
  // calls, the daemon's one way to a file.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // What perror prints.
    const char *why = strerror(errno);
    writeStderr("Failed to open the syslog pid file\n: ");
    writeStderr(why);
    writeStderr("\n");
    return;
  }
  char text[16];
  const int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
  (void)!write(fd, text, static_cast<size_t>(n));
  close(fd);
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
  // Taken by rename, so no other user can have the path in between; a live daemon's
  // socket is left to it.
  SecSockName name;
  // Every local user may ask (each with its own authority), so every user may send.
  if (secSock_bindFixed(sock, path, 0666, SEC_SOCK_SERVER | SEC_SOCK_KEEP_LIVE, &name) < 0)
    return -1;
  char warning[512];
  if (secSock_squatterText(&name, path, warning, sizeof warning) != 0)
    syslog(LOG_WARNING, "%s \n", warning);
  return 0;
}

int bindRequestSocket(int sock, const char *path) {
  // Credentials on before the socket can be reached, so every datagram carries them.
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return -1;
  // 0666 exactly: the kernel would take the umask off the socket's mode at bind.
  const mode_t mask = umask(0);
  const int r = bindPath(sock, path);
  umask(mask);
  return r;
}

bool anotherDaemonAnswers(const char *path) {
  return secSock_live(path) != 0;
}

}  // namespace tftpd
