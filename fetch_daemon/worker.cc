#include "worker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon_state.h"
#include "log_limit.h"
#include "secd_common/sec_clock.h"
#include "reply.h"
#include "secd_reqApi/sec_req_msg.h"
#include "server_list.h"
#include "signals.h"
#include "transfer_watch.h"
#include "trust.h"
#include "write_rule.h"

namespace tftpd {

namespace {

constexpr const char *kTransferProgram = "/sbin/tftp";

bool timedOut(int status) {
  return status == TFTP_TIMED_OUT_KERNEL || status == TFTP_TIMED_OUT;
}

void clearMarks(int32_t reqTimedOut[]) {
  for (int j = 0; j < MAX_TFTP_SERVERS; ++j) {
    reqTimedOut[j] = 0;
    srvrTimedOut[j].store(0);
  }
}

// Appends suffix within the 255-byte field (chooseVariant made sure it fits).
void appendSuffix(char *srcFile, const char *suffix) {
  const size_t n = strnlen(srcFile, TC_SRC_FILE_SIZE);
  memcpy(srcFile + n, suffix, strlen(suffix) + 1);
}

// In the transfer child: no descriptor of the daemon's, not its standard output or
// error either (a caller could take those from its own transfer and write into the
// daemon's log): they are /dev/null.
void onlyTransferDescriptors() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) _exit(TFTP_CANNOT_EXEC);
  for (int fd = 0; fd < 3; ++fd)
    if (fd == null ? fcntl(fd, F_SETFD, 0) != 0 : dup2(null, fd) != fd) _exit(TFTP_CANNOT_EXEC);
  if (syscall(SYS_close_range, 3, ~0U, 0) != 0)
    for (int fd = 3; fd < 4096; ++fd) close(fd);
}

// Waits for the transfer child, ending its whole group once it has been stopped, or
// blocked, for the progress deadline.
void watchTransfer(const Job &job, pid_t pid) {
  StallWatch watch(secClock_monoMs(), progressDeadlineMs());
  bool ended = false;
  while (tftpPid.load() != 0) {
    waitForChildFor(kWatchIntervalMs);
    if (tftpPid.load() == 0 || ended) continue;
    if (!watch.look(secClock_monoMs(), groupState(pid))) continue;
    syslog(LOG_WARNING, "transfer for uid %lld %s for its progress deadline: ended \n",
           static_cast<long long>(job.caller.uid), watch.stoppedMs() > 0 ? "stopped" : "blocked");
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    ended = true;
  }
}

}  // namespace

Variant chooseVariant(int secureType, int retval, size_t remoteLen) {
  if (secureType == TC_SECURE_NONE) return Variant::kPlain;
  if (retval != SRVR_SECURE) return Variant::kPlainNoSecureServer;
  if (secureType != TC_SECURE_SIGNED && secureType != TC_SECURE_ENCRYPTED)
    return Variant::kPlainIllegalType;
  const Variant v = secureType == TC_SECURE_ENCRYPTED ? Variant::kEncrypted : Variant::kSigned;
  return remoteLen + strlen(suffixOf(v)) < TC_SRC_FILE_SIZE ? v : Variant::kNoRoom;
}

const char *suffixOf(Variant v) {
  return v == Variant::kSigned ? ".sgn" : v == Variant::kEncrypted ? ".enc.sgn" : "";
}

int DaemonWorkerEnv::buildList() {
  return buildTftpList();
}
int DaemonWorkerEnv::classify() {
  return classifyTftpServers();
}

int DaemonWorkerEnv::runTransfer(const Job &job, char *const argv[]) {
  // SIGCHLD is blocked here (it is let in only by the daemon's waits), so the child
  // cannot be collected before its id is in tftpPid.
  tftpStatus.store(kChildRunning);
  const pid_t daemon = getpid();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // A group of its own, which the daemon can end whole.
    setpgid(0, 0);
    resetSignalsForChild();
    // LOCAL is relative to the folder's handle, never to a path someone can change; the
    // program inherits no descriptor. Done while root, as the earlier handle's path was.
    if (!enterForChild(job.dest, job.secureType != 0)) _exit(TFTP_CANNOT_EXEC);
    onlyTransferDescriptors();
    // Another user's fetch runs with that user's authority, and no more.
    if (!transferAsCaller(job.caller)) _exit(TFTP_CANNOT_EXEC);
    // It ends with the daemon: set after the change of identity, which clears it, and the
    // daemon checked after, in case it ended before.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (getppid() != daemon) _exit(TFTP_CANNOT_EXEC);
    execv(kTransferProgram, argv);
    _exit(TFTP_CANNOT_EXEC);
  }
  setpgid(pid, pid);  // either side may come first
  tftpPid.store(pid);
  watchTransfer(job, pid);
  return tftpStatus.load();
}

void DaemonWorkerEnv::sleepSeconds(unsigned s) {
  sleepMs(s * 1000);
}

void DaemonWorkerEnv::interimReply(Job &job) {
  if (job.msg.wantReply == 0) return;
  job.msg.status = TFTP_DISK_FULL;
  if (!replyAs(job.caller, job.from, job.fromLen, &job.msg, job.len))
    syslog(LOG_WARNING, "DISFULL - sendto() failed : %m \n");
}

void DaemonWorkerEnv::showTimeout() {
  GUI_AddStatusMessage(PHRASE_TFTP_TIMEOUT, nullptr);
}

namespace {

// Where a fetch stands in its walk over the server list.
struct FailOver {
  int k = 0;  // the slot tried next
  bool sawTimeout = false, sawDiskFull = false;
  int diskFullAnswers = 0;
  int32_t reqTimedOut[MAX_TFTP_SERVERS] = {};  // the servers that timed out in this request
};

// The servers' trust in *retval; the request's status when none is in the CTL, else -1.
int classifyServers(WorkerEnv &env, int *retval) {
  env.buildList();
  *retval = env.classify();
  if (*retval == SRVR_NOT_FOUND) {
    syslog(LOG_NOTICE, "TFTP servers not found in CTL list - file not requested \n");
    return TFTP_NOT_IN_CTL;
  }
  return -1;
}

// Settles the remote name and job.secureType on the variant chosen: -1 to go on, or the
// status of a refusal.
int takeVariant(Job &job, int retval) {
  char *const srcFile = job.msg.srcFile;
  const int secureType = job.msg.secureType;
  const Variant v = chooseVariant(secureType, retval, strnlen(srcFile, TC_SRC_FILE_SIZE));
  if (v != Variant::kPlain) syslog(LOG_NOTICE, "Secure file requested \n");
  switch (v) {
    case Variant::kPlain:
      syslog(LOG_NOTICE, "Non secure file requested  \n");
      break;
    case Variant::kSigned:
    case Variant::kEncrypted:
      appendSuffix(srcFile, suffixOf(v));
      syslog(LOG_NOTICE,
             v == Variant::kEncrypted ? "encrypted file approved - add .enc.sgn -- %s  \n"
                                      : "authenticated file approved - add .sgn -- %s  \n",
             Escaped<TC_SRC_FILE_SIZE>(srcFile).c_str());
      break;
    case Variant::kNoRoom:
      // No room for the suffix in the record: refuse rather than fetch a cut name.
      limitedLog(job.caller.uid, LOG_WARNING,
                 "tftp request refused: remote name too long for its %s suffix \n",
                 secureType == TC_SECURE_ENCRYPTED ? ".enc.sgn" : ".sgn");
      job.secureType = 0;
      return TFTP_BAD_REQUEST;
    case Variant::kPlainIllegalType:
      syslog(LOG_NOTICE, "illegal value passed for secure - %ld, request a non-secure file  \n",
             static_cast<long>(secureType));
      job.secureType = 0;
      break;
    case Variant::kPlainNoSecureServer:
      job.secureType = 0;
      syslog(LOG_NOTICE, "Non secure file approved  -- %s  \n",
             Escaped<TC_SRC_FILE_SIZE>(srcFile).c_str());
      break;
  }
  return -1;
}

// Not tried: a server outside the CTL, one whose look-up gave nothing usable, or one
// that timed out lately. A failed look-up (1) is tried: it only cost the signed variant.
bool skipped(int k, const char *addr) {
  if (srvrSecVal[k] != SRVR_NOT_FOUND && srvrSecVal[k] != 0 && srvrTimedOut[k].load() == 0)
    return false;
  if (srvrTimedOut[k].load() == static_cast<int32_t>(kTimedOutMark))
    syslog(LOG_DEBUG, "earlier request to server %s timedout. Try the next one", addr);
  if (srvrSecVal[k] == SRVR_NOT_FOUND) syslog(LOG_DEBUG, "server %s not in CTL. skip it", addr);
  return true;
}

// One transfer from the server at slot k: its status, or -1 when no child could be made.
int attempt(Job &job, WorkerEnv &env, int k, char *addr, const char *priorityText) {
  // A signed variant lands beside dstFile and takes its place only once it is verified.
  const char *local = job.secureType != 0 ? job.dest.stagedLocal : job.dest.plainLocal;
  syslog(LOG_DEBUG, "start tftp request, server %d - %s \n", k + 1, addr);
  char *argv[] = {const_cast<char *>(kTransferProgram),
                  const_cast<char *>("-s"),
                  addr,
                  job.msg.srcFile,
                  const_cast<char *>(local),
                  const_cast<char *>(priorityText),
                  nullptr};
  const int status = env.runTransfer(job, argv);
  if (status < 0) return -1;
  tftpStatus.store(status);
  if (status == TFTP_CHILD_KILLED) job.dest.transferKilled = true;
  syslog(LOG_DEBUG, "status = %d \n", status);
  return status;
}

// Both slots tried and one timed out: the servers that did not time out in this request
// (skipped for an older mark) get another chance from the first slot, after a pause,
// rather than failing the request on a mark an earlier request left. True when it slept.
bool retryAfterTimeouts(FailOver &f, WorkerEnv &env) {
  if (f.k != MAX_TFTP_SERVERS || !f.sawTimeout) return false;
  syslog(LOG_DEBUG, "tftperr timeout...  \n");
  f.sawTimeout = false;
  for (int j = 0; j < MAX_TFTP_SERVERS; ++j) {
    if (f.reqTimedOut[j] == 0) {
      syslog(LOG_DEBUG, "clear list avail %d...  \n", j);
      srvrTimedOut[j].store(0);
      f.k = 0;
    }
  }
  syslog(LOG_DEBUG, "sleep 4 secs...  \n");
  env.sleepSeconds(4);
  return true;
}

// A full disk is no fault of the server: forget every time-out mark and try again, the
// other server at once when there is one after this, else this one after 4 s.
void retryAfterDiskFull(FailOver &f, WorkerEnv &env, bool slept) {
  if (!f.sawDiskFull) return;
  syslog(LOG_DEBUG, "disk full...  \n");
  f.sawDiskFull = false;
  clearMarks(f.reqTimedOut);
  if (f.k == MAX_TFTP_SERVERS) {
    syslog(LOG_DEBUG, "disk full... k == MAX_TFTP_SERVERS \n");
    f.k = 0;
    if (!slept) {
      syslog(LOG_DEBUG, "reset k ---> %d, sleep 4 secs ...  \n", 0);
      env.sleepSeconds(4);
    }
  } else if (tftpList[f.k] == 0) {
    syslog(LOG_DEBUG, "disk full... only 1 server \n");
    if (f.k > 0) --f.k;
    env.sleepSeconds(4);
  }
}

// What an attempt's status means for the walk: -1 to go on, else the request's status.
int takeOutcome(FailOver &f, WorkerEnv &env, Job &job, int status, int retval) {
  if (status == TFTP_OK)
    return retval == SRVR_NONSECURE && job.msg.secureType != 0 ? TFTP_NO_SECURE_SERVER : TFTP_OK;
  // The server answered that it has no such file: the network reaches the servers again,
  // so every time-out mark is stale; and the other server serves the same files, so it
  // is not asked.
  if (status == TFTP_FILE_NOT_FOUND) {
    for (auto &mark : srvrTimedOut) mark.store(0);
    return TFTP_FILE_NOT_FOUND;
  }
  if (status == TFTP_DISK_FULL) {
    f.sawDiskFull = true;
    env.interimReply(job);
    // Another user's full disk (its own quota, a shared filesystem it filled) must not
    // hold the daemon: its retries end.
    if (!actsAsDaemon(job.caller) && ++f.diskFullAnswers >= kDiskFullAnswersForOthers) {
      syslog(LOG_WARNING, "disk full for uid %lld after %d tries: given up \n",
             static_cast<long long>(job.caller.uid), f.diskFullAnswers);
      return TFTP_DISK_FULL;
    }
  } else if (timedOut(status)) {
    syslog(LOG_NOTICE, "request timed out \n");
    f.reqTimedOut[f.k - 1] = static_cast<int32_t>(kTimedOutMark);
    srvrTimedOut[f.k - 1].store(static_cast<int32_t>(kTimedOutMark));
    f.sawTimeout = true;
  } else {
    return status;
  }
  return -1;
}

// Every server timed out: marks would only make the next request skip them all, so they
// go, and the handset shows the time-out.
int endOfList(FailOver &f, WorkerEnv &env) {
  const int last = tftpStatus.load();
  if (timedOut(last)) {
    clearMarks(f.reqTimedOut);
    if (last == TFTP_TIMED_OUT) env.showTimeout();
  }
  return last;
}

}  // namespace

// Fails over only on a time-out (10, 11) and on a full disk (4): any other answer of a
// server is an answer about the file, which the other server would most likely repeat.
// A time-out marks the server in srvrTimedOut, which outlives the request, so the next
// requests skip it until a fetch from it clears the marks or signal 28 does; reqTimedOut
// remembers which servers timed out in this request alone. A full disk is retried 4 s
// apart, since it is the handset's own condition and passes: without limit for root,
// kDiskFullAnswersForOthers times for anyone else, who could fill a disk of its own.
int tftpDownload(Job &job, WorkerEnv &env) {
  char priorityText[16];
  snprintf(priorityText, sizeof priorityText, "%d", static_cast<int>(job.msg.priority));
  tftpStatus.store(TFTP_NO_TRANSFER);
  int retval = 0;
  if (const int end = classifyServers(env, &retval); end >= 0) return end;
  if (job.msg.secureType != TC_SECURE_NONE && secdEndedDuringLookUp()) {
    // No answer will come about the servers' trust; the installed copy stays.
    syslog(LOG_WARNING, "secd ended during a look-up: nothing is fetched \n");
    job.secureType = 0;
    return TFTP_CHILD_KILLED;
  }
  if (const int end = takeVariant(job, retval); end >= 0) return end;
  FailOver f;
  char addr[16];
  while (f.k < MAX_TFTP_SERVERS && tftpList[f.k] != 0) {
    addrText(tftpList[f.k], addr);
    if (skipped(f.k, addr)) {
      ++f.k;
      continue;
    }
    const int status = attempt(job, env, f.k, addr, priorityText);
    if (status < 0) {
      syslog(LOG_WARNING, "tftp fork failed : %m \n");
      return TFTP_FORK_FAILED;
    }
    ++f.k;
    if (const int end = takeOutcome(f, env, job, status, retval); end >= 0) return end;
    const bool slept = retryAfterTimeouts(f, env);
    retryAfterDiskFull(f, env, slept);
  }
  return endOfList(f, env);
}

}  // namespace tftpd
