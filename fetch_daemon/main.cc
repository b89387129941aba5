// tftpClient: the handset's file-fetch daemon. Started by init with no arguments, options
// or environment: its settings come from the platform. Arguments are ignored, so a start
// with any starts the same daemon; only a person's help or version question is answered.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "request_loop.h"
#include "secd_common/sec_cli.h"

namespace {

constexpr const char *kUsage =
    "usage: tftpClient\n"
    "\n"
    "The handset's file-fetch daemon: started by init, without arguments (others than\n"
    "the two below are ignored). It serves fetch requests on /var/tmp/tftpClientSock,\n"
    "runs /sbin/tftp for each, has signed files verified by secd, logs to syslog as\n"
    "tftpd and writes /var/run/tftpd.pid.\n"
    "Its servers and trace level come from the platform. SIGTERM ends it, SIGHUP\n"
    "re-reads the trace level, signal 28 makes timed-out servers eligible again.\n"
    "On a development machine run it only inside handset-sandbox.\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "\n"
    "Exit status: 0 after SIGTERM; 2 when the request socket cannot be created; the\n"
    "errno of the failed bind (13, 30...) when it cannot be bound; 12 when its signal\n"
    "reactions cannot be installed.\n";

}  // namespace

// The request client's log lines go to standard output as init gave it.
int main(int argc, char **argv) {
  if (argc >= 2 && secCli_answer(argv[1], "tftpClient", kUsage)) return 0;
  tftpd::runDaemon();
}
