#include "request_loop.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "capabilities.h"
#include "daemon_startup.h"
#include "callers.h"
#include "daemon_state.h"
#include "leftovers.h"
#include "log_limit.h"
#include "reply.h"
#include "request_intake.h"
#include "resolver.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_reqApi/sec_req_api.h"
#include "server_list.h"
#include "signals.h"
#include "verify.h"
#include "worker.h"
#include "write_rule.h"

namespace tftpd {

namespace {

// What the SIGTERM reaction answers and cleans up: the job taken last (its sender gets
// the exit notice when the last fetch request wanted a reply; its staging folder goes),
// and the queue. Made when the loop starts: zero until then, so that it lies in .bss,
// where a Job's initial -1s would put its 1.6 KiB into the program file.
union InFlight {
  InFlight() {}
  Job job;
} inFlightStore;
Job &inFlight = inFlightStore.job;
bool lastFetchWantsReply = false;

// False when the send failed, errno telling why.
bool reply(const Job &job) {
  return replyAs(job.caller, job.from, job.fromLen, &job.msg, job.len);
}

// The failure texts stay literal formats, so syslog fills in their %m.
void replyToFetch(const Job &job) {
  if (job.msg.wantReply != 0 && !reply(job))
    syslog(LOG_WARNING, "TC_REQUEST - sendto() failed : %m \n");
}

bool terminated(const char *field, size_t size) {
  return memchr(field, '\0', size) != nullptr;
}

void onTerminate() {
  if (lastFetchWantsReply) sendExitNotice(inFlight.caller, inFlight.from, inFlight.fromLen);
  noticeQueued();  // they wait as the one being served does
  if (const pid_t child = tftpPid.load(); child != 0) kill(child, SIGTERM);
  endLookUp();
  discardStaging(&inFlight.dest);
}

// The next request off the queue, as the job in flight.
void take(const QueuedRequest &next, Job *job) {
  *job = Job{};
  job->msg = next.msg;
  job->len = static_cast<size_t>(next.len);
  job->from = next.from;
  job->fromLen = next.fromLen;
  job->caller = next.caller;
}

}  // namespace

void refuseCaller(Job &job, const Failure &why) {
  TftpClientMsg &m = job.msg;
  limitedLog(job.caller.uid, LOG_WARNING, "request from uid %lld refused: %s \n",
             static_cast<long long>(job.caller.uid), Escaped<256>(why.text).c_str());
  if (m.msgType == TC_REQUEST) useLoadServer = m.serverSel != 0 ? 1 : 0;
  if (m.msgType != TC_REQUEST && m.msgType != TC_SERVER) return;
  m.status = why.status;
  if (m.wantReply != 0 && !reply(job)) syslog(LOG_WARNING, "refusal - sendto() failed : %m \n");
}

void handleFetch(Job &job, WorkerEnv &env) {
  TftpClientMsg &m = job.msg;
  const SenderPath path = senderPath(job.from, job.fromLen);
  // Every text a requester chose is logged escaped: none may start a line of its own.
  const Escaped<sizeof job.from.un.sun_path> from(path.text, static_cast<size_t>(path.len));
  const int64_t uid = job.caller.uid;
  lastFetchWantsReply = m.wantReply != 0;
  // Every request sets it, refused or not: the next server query follows the last request.
  useLoadServer = m.serverSel != 0 ? 1 : 0;
  if (!terminated(m.srcFile, sizeof m.srcFile) || !terminated(m.dstFile, sizeof m.dstFile)) {
    // Never read past a field: refuse the request, say why, fetch nothing.
    limitedLog(uid, LOG_WARNING,
               "tftp request from %s refused: %s does not end within its field \n", from.c_str(),
               terminated(m.srcFile, sizeof m.srcFile) ? "dstFile" : "srcFile");
    m.status = TFTP_BAD_REQUEST;
    replyToFetch(job);
    return;
  }
  if (m.dstFile[0] != '/') {
    // The daemon cannot know the requester's working folder.
    limitedLog(uid, LOG_WARNING,
               "tftp request from %s refused: dstFile %s is not an absolute path \n", from.c_str(),
               Escaped<sizeof m.dstFile>(m.dstFile).c_str());
    m.status = TFTP_BAD_REQUEST;
    replyToFetch(job);
    return;
  }
  const Escaped<sizeof m.dstFile> dst(m.dstFile);
  syslog(LOG_NOTICE, "tftp request rcv'd from %s, srcFile = %s, dstFile = %s \n", from.c_str(),
         Escaped<sizeof m.srcFile>(m.srcFile).c_str(), dst.c_str());
  // Decrypted contents are root's, or a group's the handset names.
  Failure why;
  if (m.secureType == TC_SECURE_ENCRYPTED && !actsAsDaemon(job.caller) &&
      !decryptsFor(job.caller, &why)) {
    limitedLog(uid, LOG_WARNING, "tftp request from uid %lld refused: dstFile %s: %s \n",
               static_cast<long long>(uid), dst.c_str(), why.text);
    m.status = why.status;
    replyToFetch(job);
    return;
  }
  job.secureType = m.secureType;
  Destination &d = job.dest;
  Failure err;
  // The folder is taken once, now; a signed variant gets its staging folder before
  // anything is fetched, or nothing is.
  const Caller &caller = job.caller;
  if (!openDestination(m.dstFile, caller, &d, &err) ||
      (m.secureType != TC_SECURE_NONE && !makeStaging(&d, &err)) ||
      (d.asCaller && d.stage >= 0 && !lendStaging(d))) {
    const Escaped<sizeof err.text> reason(err.text);
    if (d.asCaller || !actsAsDaemon(caller))
      limitedLog(uid, LOG_WARNING, "tftp request from uid %lld refused: dstFile %s: %s \n",
                 static_cast<long long>(uid), dst.c_str(), reason.c_str());
    else
      limitedLog(uid, LOG_WARNING, "tftp request from %s refused: dstFile %s %s \n", from.c_str(),
                 dst.c_str(), reason.c_str());
    m.status = err.status;
    closeDestination(&d);
    replyToFetch(job);
    return;
  }
  m.status = tftpDownload(job, env);
  // A plain file is answered only once its new name is durable, whatever the transfer
  // program did about it.
  if (job.secureType == 0 && (m.status == TFTP_OK || m.status == TFTP_NO_SECURE_SERVER))
    fsync(d.dir);
  if (d.asCaller && d.stage >= 0 && !takeBackStaging(d)) {
    syslog(LOG_WARNING, "staging folder not taken back : %m \n");
    if (m.status == TFTP_OK) m.status = TFTP_WRITE_FAILED;
  }
  if (job.secureType != 0) m.status = settleSignedDownload(m.status, job);
  closeDestination(&d);
  replyToFetch(job);
}

void handleServerQuery(Job &job) {
  TftpClientMsg &m = job.msg;
  const SenderPath path = senderPath(job.from, job.fromLen);
  syslog(LOG_INFO, "request server %ld from %s \n", static_cast<long>(m.serverSel),
         Escaped<sizeof job.from.un.sun_path>(path.text, static_cast<size_t>(path.len)).c_str());
  const int r = buildTftpList();
  if (r >= 0) {
    m.status = TFTP_OK;
  } else if (r == -1) {
    m.status = TFTP_DNS_NAME_UNKNOWN;
    syslog(LOG_DEBUG, "couldn't resolve the server's DNS name \n");
  } else {
    m.status = TFTP_DNS_FAILED;
    syslog(LOG_DEBUG, "couldn't find a DNS server \n");
  }
  answerServer(&m);
  if (m.wantReply != 0 && !reply(job)) syslog(LOG_WARNING, "TC_SERVER - sendto() failed : %m \n");
  syslog(LOG_NOTICE, "request server %ld ---> %s \n", static_cast<long>(m.serverSel), m.serverAddr);
}

void runDaemon() {
  // Facility 0 is kern to this C library: name user, the system's default, outright.
  openlog("tftpd", LOG_CONS, LOG_USER);
  // Files the daemon and its transfers create never depend on the umask init left.
  umask(022);
  // Only the capabilities the daemon and its transfers use.
  dropCapabilities();
  // A second daemon leaves the one that serves alone: its socket and its pid file.
  if (anotherDaemonAnswers(TFTP_CLIENT_SOCK_PATH)) {
    writeStderr("tftpClient: another tftpClient answers on " TFTP_CLIENT_SOCK_PATH
                "; not starting\n");
    syslog(LOG_ERR, "another tftpClient answers on %s; not starting \n", TFTP_CLIENT_SOCK_PATH);
    _exit(EADDRINUSE);
  }
  // Nothing the daemon does may depend on the folder it was started in.
  if (chdir("/") != 0) syslog(LOG_WARNING, "chdir(/) failed : %m \n");
  setTraceLevel();
  writePidFile();
  installSignals();
  syslog(LOG_NOTICE, "pid = %d \n", static_cast<int>(getpid()));
  warnIfLinksUnprotected();
  // What a run that was killed, or a power cut, left of its requests in flight.
  sweepLeftovers();
  getNetworkSettings(&netSettings);
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) _exit(2);
  if (bindRequestSocket(sock, TFTP_CLIENT_SOCK_PATH) != 0) _exit(errno);
  requestSock.store(sock);
  log_setProgName("tftpcl");
  new (&inFlightStore.job) Job{};
  installWaitHooks({.requestsWaiting = drainRequests,
                    .terminating = onTerminate,
                    .takingRequests = takingRequests});
  installSecdWaits();
  secReq_initClient();
  syslog(LOG_INFO, "successfully came up. Informing init to continue");
  kill(1, SIGCONT);

  for (;;) {
    drainRequests();
    static QueuedRequest next;
    if (!requestQueue().pop(&next)) {
      flushSuppressed();
      waitReadable(sock, kLogIntervalMs);
      continue;
    }
    // The exit notice goes to the sender of the request being served.
    take(next, &inFlight);
    Failure why;
    if (!servedHere(inFlight.caller, &why)) {
      refuseCaller(inFlight, why);
      continue;
    }
    DaemonWorkerEnv env;
    handleDatagram(inFlight, env);
  }
}

void handleDatagram(Job &job, WorkerEnv &env) {
  switch (job.msg.msgType) {
    case TC_REQUEST:
      handleFetch(job, env);
      break;
    case TC_SERVER:
      handleServerQuery(job);
      break;
    default:
      break;  // not ours: no answer, no log line
  }
}

}  // namespace tftpd
