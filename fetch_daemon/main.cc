// tftpClient: the handset's file-fetch daemon. Started by init with no arguments, options
// or environment: its settings come from the platform. Any argument is a person at a
// shell, who gets help or an error, never a daemon that writes the handset's fixed paths.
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
    "  --help      this text\n"
    "  --version   the version\n";

int commandLine(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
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
  tftpd::runDaemon();
}
