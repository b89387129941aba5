// secd: the handset's security daemon (reference stand-in). Serves /tmp/secSrvrSock, one
// request at a time: server look-ups in the certificate trust list, verification and
// decryption of downloaded files, CTL update, deletion and items.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_msg.h"
#include "secd_service.h"
#include "secd_common/sec_cli.h"

namespace {

// One request datagram and its sender's credentials (pid 0 and uid -1 when the kernel
// gave none). Descriptors a sender attaches are dropped.
ssize_t receive(int fd, void *buf, size_t len, sockaddr_un *from, socklen_t *fromLen, pid_t *pid,
                int64_t *uid) {
  SecPeerCred cred;
  const int n =
      secPeer_recvCred(fd, buf, len, 0, reinterpret_cast<sockaddr *>(from), fromLen, &cred);
  *pid = static_cast<pid_t>(cred.pid);
  *uid = cred.uid;
  return n;
}

constexpr const char *kUsage =
    "usage: secd [--config FILE]\n"
    "\n"
    "The handset's security daemon: answers requests on " SEC_SRVR_SOCK_PATH
    " (a socket\n"
    "only its own user may use). Runs in the foreground; logs to syslog as secd.\n"
    "\n"
    "  --config FILE  the configuration (default /etc/handset/secd.conf, which may\n"
    "                 be absent: the built-in defaults then hold); see secd.conf(5)\n"
    "  -h, --help     this text\n"
    "      --version  the version\n"
    "\n"
    "Exit status: runs until ended by a signal; 1 when it cannot start (no root key,\n"
    "another secd answers, the socket cannot be bound); 2 bad arguments or\n"
    "configuration.\n";

}  // namespace

int main(int argc, char **argv) {
  std::string confPath = "/etc/handset/secd.conf";
  bool confGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (secCli_answer(argv[i], "secd", kUsage)) return 0;
    if (a == "--config" || a.starts_with("--config=")) {
      if (a == "--config" && i + 1 == argc) {
        fputs("secd: option '--config' needs a value\nTry 'secd --help'.\n", stderr);
        return 2;
      }
      confPath = a == "--config" ? argv[++i] : a.substr(9);
      confGiven = true;
      continue;
    }
    fprintf(stderr, "secd: unknown argument '%s'\nTry 'secd --help'.\n", a.c_str());
    return 2;
  }
  openlog("secd", LOG_PID, LOG_AUTH);
  umask(022);  // its files' modes never depend on the umask it was started under
  secd::Config cfg;
  std::string why;
  // Only the default file may be absent (then the defaults hold): a file asked for by
  // name that is not there is a mistake, not a reason to run on defaults.
  if (confGiven && access(confPath.c_str(), F_OK) != 0) {
    fprintf(stderr, "secd: %s: %s\n", confPath.c_str(), strerror(errno));
    return 2;
  }
  if (access(confPath.c_str(), F_OK) == 0 && !cfg.load(confPath, &why)) {
    fprintf(stderr, "secd: %s\n", why.c_str());
    return 2;
  }
  // Only a socket of our own user is another secd; anything else there is replaced below.
  if (secSock_live(SEC_SRVR_SOCK_PATH) != 0) {
    fprintf(stderr, "secd: another secd answers on %s; not starting\n", SEC_SRVR_SOCK_PATH);
    return 1;
  }
  secd::Service service(cfg);
  if (!service.start(&why)) {
    fprintf(stderr, "secd: %s\n", why.c_str());
    syslog(LOG_ERR, "cannot start: %s", why.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // Owner-only from its birth, and put in place by rename: no other user can take the
  // path or send before the mode holds.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Credentials on every datagram, set before any can arrive: a request may name only
  // its own sender's descriptors.
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  SecSockName name;
  if (fd < 0 || secSock_bindFixed(fd, SEC_SRVR_SOCK_PATH, 0600,
                                  SEC_SOCK_SERVER | SEC_SOCK_KEEP_LIVE, &name) != 0) {
    fprintf(stderr, "secd: cannot serve %s: %s\n", SEC_SRVR_SOCK_PATH, strerror(errno));
    return 1;
  }
  char warning[512];
  if (secSock_squatterText(&name, SEC_SRVR_SOCK_PATH, warning, sizeof warning) != 0)
    syslog(LOG_WARNING, "%s", warning);
  syslog(LOG_NOTICE, "serving %s", SEC_SRVR_SOCK_PATH);
  for (;;) {
    // Read through the record types: aligned for them.
    alignas(8) uint8_t req[SEC_MSG_MAX];
    alignas(8) uint8_t rep[SEC_MSG_MAX];
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    pid_t pid = 0;
    int64_t uid = -1;
    const ssize_t n = receive(fd, req, sizeof req, &from, &fromLen, &pid, &uid);
    if (n < 0) {
      if (errno == EINTR) continue;
      syslog(LOG_ERR, "receive failed: %m");
      continue;
    }
    if (secPeer_trusted(uid) == 0) {
      syslog(LOG_WARNING, "request from uid %lld dropped: only root is served",
             static_cast<long long>(uid));
      continue;
    }
    const auto len = service.handle(req, static_cast<size_t>(n), rep, sizeof rep, pid);
    if (!len) continue;
    if (sendto(fd, rep, *len, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), fromLen) < 0)
      syslog(LOG_WARNING, "reply not sent: %m");
  }
}
