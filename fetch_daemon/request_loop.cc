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

#include "capabilities.h"
#include "daemon_startup.h"
#include "callers.h"
#include "daemon_state.h"
#include "reply.h"
#include "request_queue.h"
#include "destination.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_reqApi/sec_req_api.h"
#include "server_list.h"
#include "signals.h"
#include "verify.h"
#include "worker.h"

namespace tftpd {

namespace {

// False when the send failed, errno telling why.
bool reply() {
  return replyAs(currentCaller(), lastSender, lastSenderLen, request,
                 static_cast<size_t>(receivedLen));
}

// The failure texts stay literal formats, so syslog fills in their %m.
void replyToFetch() {
  if (request->wantReply != 0 && !reply())
    syslog(LOG_WARNING, "TC_REQUEST - sendto() failed : %m \n");
}

bool terminated(const char *field, size_t size) {
  return memchr(field, '\0', size) != nullptr;
}

}  // namespace

void refuseCaller(const char *why) {
  TftpClientMsg &m = *request;
  syslog(LOG_WARNING, "request from uid %lld refused: %s \n",
         static_cast<long long>(currentCaller().uid), why);
  if (m.msgType == TC_REQUEST) useLoadServer = m.serverSel != 0 ? 1 : 0;
  if (m.msgType != TC_REQUEST && m.msgType != TC_SERVER) return;
  m.status = TFTP_BAD_REQUEST;
  if (m.wantReply != 0 && !reply()) syslog(LOG_WARNING, "refusal - sendto() failed : %m \n");
}

void handleFetch(WorkerEnv &env) {
  TftpClientMsg &m = *request;
  const SenderPath from = senderPath();
  replyWanted.store(m.wantReply != 0 ? 1 : 0);
  // Every request sets it, refused or not: the next server query follows the last request.
  useLoadServer = m.serverSel != 0 ? 1 : 0;
  if (!terminated(m.srcFile, sizeof m.srcFile) || !terminated(m.dstFile, sizeof m.dstFile)) {
    // Never read past a field: refuse the request, say why, fetch nothing.
    syslog(LOG_WARNING, "tftp request from %.*s refused: %s does not end within its field \n",
           from.len, from.text, terminated(m.srcFile, sizeof m.srcFile) ? "dstFile" : "srcFile");
    m.status = TFTP_BAD_REQUEST;
    replyToFetch();
    return;
  }
  if (m.dstFile[0] != '/') {
    // The daemon cannot know the requester's working folder.
    syslog(LOG_WARNING, "tftp request from %.*s refused: dstFile %s is not an absolute path \n",
           from.len, from.text, m.dstFile);
    m.status = TFTP_BAD_REQUEST;
    replyToFetch();
    return;
  }
  syslog(LOG_NOTICE, "tftp request rcv'd from %.*s, srcFile = %s, dstFile = %s \n", from.len,
         from.text, m.srcFile, m.dstFile);
  reqSecureType = m.secureType;
  Destination d;
  DestinationError err;
  // The folder is taken once, now; a signed variant gets its staging folder before
  // anything is fetched, or nothing is.
  const Caller &caller = currentCaller();
  if (!openDestination(m.dstFile, caller, &d, &err) ||
      (m.secureType != TC_SECURE_NONE && !makeStaging(&d, &err)) ||
      (d.asCaller && d.stage >= 0 && !lendStaging(d))) {
    if (d.asCaller || !actsAsDaemon(caller))
      syslog(LOG_WARNING, "tftp request from uid %lld refused: dstFile %s: %s \n",
             static_cast<long long>(caller.uid), m.dstFile, err.why);
    else
      syslog(LOG_WARNING, "tftp request from %.*s refused: dstFile %s %s \n", from.len, from.text,
             m.dstFile, err.why);
    m.status = err.status;
    closeDestination(&d);
    replyToFetch();
    return;
  }
  setCurrentDestination(&d);
  m.status = tftpDownload(m.srcFile, d.plainLocal, d.stagedLocal, m.secureType, m.priority, env);
  if (d.asCaller && d.stage >= 0 && !takeBackStaging(d)) {
    syslog(LOG_WARNING, "staging folder not taken back : %m \n");
    if (m.status == TFTP_OK) m.status = TFTP_WRITE_FAILED;
  }
  if (reqSecureType != 0) m.status = settleSignedDownload(m.status, d, m.srcFile, reqSecureType);
  closeDestination(&d);
  replyToFetch();
}

void handleServerQuery() {
  TftpClientMsg &m = *request;
  const SenderPath from = senderPath();
  syslog(LOG_INFO, "request server %ld from %.*s \n", static_cast<long>(m.serverSel), from.len,
         from.text);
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
  // A slot outside the list reads as an empty one.
  const uint32_t addr =
      m.serverSel >= 0 && m.serverSel < MAX_TFTP_SERVERS ? tftpList[m.serverSel] : 0;
  memset(m.serverAddr, 0, sizeof m.serverAddr);
  addrText(addr, m.serverAddr);
  if (m.wantReply != 0 && !reply()) syslog(LOG_WARNING, "TC_SERVER - sendto() failed : %m \n");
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
    fprintf(stderr, "tftpClient: another tftpClient answers on %s; not starting\n",
            TFTP_CLIENT_SOCK_PATH);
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
  getNetworkSettings(&netSettings);
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) _exit(2);
  if (bindRequestSocket(sock, TFTP_CLIENT_SOCK_PATH) != 0) _exit(errno);
  requestSock.store(sock);
  request = static_cast<TftpClientMsg *>(malloc(sizeof(TftpClientMsg)));
  if (request == nullptr) _exit(200);
  log_setProgName("tftpcl");
  installSecdWaits();
  secReq_initClient();
  syslog(LOG_INFO, "successfully came up. Informing init to continue");
  kill(1, SIGCONT);

  for (;;) {
    drainRequests();
    static QueuedRequest next;
    if (!requestQueue().pop(&next)) {
      waitReadable(sock, -1);
      continue;
    }
    // The exit notice goes to the sender of the request being served.
    *request = next.msg;
    lastSender = next.from;
    lastSenderLen = next.fromLen;
    receivedLen = next.len;
    Caller &caller = currentCaller();
    caller = next.caller;
    lookUpGroups(&caller);
    char why[256];
    if (!servedHere(caller, why, sizeof why)) {
      refuseCaller(why);
      continue;
    }
    DaemonWorkerEnv env;
    handleDatagram(env);
  }
}

void handleDatagram(WorkerEnv &env) {
  switch (request->msgType) {
    case TC_REQUEST:
      handleFetch(env);
      break;
    case TC_SERVER:
      handleServerQuery();
      break;
    default:
      break;  // not ours: no answer, no log line
  }
}

}  // namespace tftpd
