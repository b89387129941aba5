// tftpClient: the handset's file-fetch daemon. Started by init with no arguments, options
// or environment: its settings come from the platform. Any argument is a person at a
// shell, who gets help or an error, never a daemon that writes the handset's fixed paths.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "request_loop.h"

namespace {

constexpr const char *kUsage =
    "usage: tftpClient\n"
    "\n"
    "The handset's file-fetch daemon: started by init, without arguments. It serves\n"
    "fetch requests on /var/tmp/tftpClientSock, runs /sbin/tftp for each, has signed\n"
    "files verified by secd, logs to syslog as tftpd and writes /var/run/tftpd.pid.\n"
    "Its servers and trace level come from the platform. SIGTERM ends it, SIGHUP\n"
    "re-reads the trace level, signal 28 makes timed-out servers eligible again.\n"
    "On a development machine run it only inside handset-sandbox.\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Exit status: 0 after SIGTERM; 2 for an argument, or when the request socket cannot\n"
    "be created; the errno of the failed bind (13, 30...) when it cannot be bound; 12\n"
    "when its signal reactions cannot be installed.\n";

int commandLine(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("tftpClient %s\n", TFTPC_VERSION);
    return 0;
  }
  fprintf(stderr, "tftpClient: takes no arguments (got '%s')\nTry 'tftpClient --help'.\n", argv[1]);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) return commandLine(argc, argv);
  // The request client's log lines are written to standard output; a daemon has no
  // output of its own, so they go where its errors go (the console init gave it).
  fflush(stdout);
  if (fcntl(STDERR_FILENO, F_GETFD) != -1) dup2(STDERR_FILENO, STDOUT_FILENO);
  tftpd::runDaemon();
}
