// Arbitrary datagrams to the daemon's request handling, with the worker's transfers and
// trust values scripted by the input. Runs inside a handset sandbox: it writes
// platform.conf, and a verification may chmod whatever path a request names. Input:
// byte 0 picks the scripted outcomes, the rest is the datagram (cut to 552 bytes, as
// the daemon's receive cuts it).
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon_state.h"
#include "request_loop.h"
#include "server_list.h"
#include "trust.h"
#include "secd_reqApi/sec_req_clnt.h"
#include "worker.h"
#include "callers.h"
#include "sandbox_guard.h"

namespace {

struct FuzzEnv : tftpd::WorkerEnv {
  int outcome = 0;
  int sawSecure = 0;
  int buildList() override { return tftpd::buildTftpList(); }
  int classify() override {
    // Every slot gets a value the input chose: exercises skips and suffixes.
    tftpd::srvrSecVal[0] = 9 + outcome % 3;
    tftpd::srvrSecVal[1] = 9 + (outcome / 3) % 3;
    return 9 + (outcome / 9) % 3;
  }
  int runTransfer(const tftpd::Job &, char *const argv[]) override {
    // The argument vector must be whole and terminated, within its fields.
    for (int i = 0; i < 6; ++i)
      if (argv[i] == nullptr || strlen(argv[i]) > 300) abort();
    if (argv[6] != nullptr) abort();
    static const int statuses[] = {0, 2, 3, 4, 5, 10, 11, 12, 15, 99};
    return statuses[(outcome + sawSecure++) % 10];
  }
  void sleepSeconds(unsigned) override {}
  void interimReply(tftpd::Job &) override {}
  void showTimeout() override {}
};

void noSleep(void *, unsigned) {}
int noWait(void *, int, unsigned) {
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  requireSandbox("request_fuzz");
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  // Log lines are still formatted, but go nowhere: millions of inputs would fill the log.
  unlink("/dev/log");
  mkdir("/etc/handset", 0755);
  FILE *f = fopen("/etc/handset/platform.conf", "w");
  fputs("network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\n", f);
  fclose(f);
  static const SecReqWait waits{noSleep, noWait, nullptr};
  secReq_setWait(&waits);
  int sv[2];
  socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv);
  tftpd::requestSock.store(sv[0]);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  FuzzEnv env;
  env.outcome = data[0];
  static tftpd::Job job;  // as large as the daemon's: not on the stack
  job = tftpd::Job{};
  const size_t n = size - 1 < sizeof job.msg ? size - 1 : sizeof job.msg;
  memcpy(&job.msg, data + 1, n);
  job.len = n;
  // A request from root, as the daemon's own waits would take it.
  job.caller.uid = 0;
  job.caller.gid = 0;
  tftpd::handleDatagram(job, env);
  alarm(0);
  return 0;
}
