// tftp: the handset's transfer program. Fetches one file over TFTP and reports only by
// its exit status: tftp -s SERVER REMOTE LOCAL PRIORITY.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/ppoll.h"
#include "confine.h"
#include "file_sink.h"
#include "part_report.h"
#include "path_record.h"
#include "platform_conf.h"
#include "progress_file.h"
#include "secd_common/sec_clock.h"
#include "secd_common/sec_num.h"
#include "terminal_meter.h"
#include "tftp_receiver.h"
#include "transfer_loop.h"
#include "udp_io.h"
#include "verify_limit.h"
#include "secd_common/sec_cli.h"

namespace {

constexpr const char *kUsage =
    "usage: tftp -s SERVER REMOTE LOCAL PRIORITY\n"
    "\n"
    "Fetches REMOTE from the TFTP server SERVER (dotted-decimal IPv4) into LOCAL and\n"
    "reports only by exit status. The arguments are positional: a REMOTE or LOCAL that\n"
    "begins with '-' is a name. PRIORITY is the nice value the fetch runs at.\n"
    "\n"
    "The file arrives in a temporary file beside LOCAL and is renamed into place when\n"
    "it is whole; a failed fetch leaves LOCAL as it was. The datagrams are read by a\n"
    "process of their own, without privileges and under a seccomp filter.\n"
    "\n"
    "Settings, from /etc/handset/platform.conf:\n"
    "  tftp.port        server port (69)\n"
    "  tftp.timeout_ms  longest wait before a packet is sent again; the wait and the\n"
    "                   server's time-out follow the path's round trips (1000)\n"
    "  tftp.retries     the fetch gives up after (retries + 1) x timeout_ms without\n"
    "                   progress (5)\n"
    "  tftp.blksize     block size asked for, 8..65464; 512 asks none; a lock-step\n"
    "                   server gets up to six times it once its path is known, or\n"
    "                   after the first blocks of a long file (1468)\n"
    "  tftp.windowsize  most blocks per acknowledgement; each fetch chooses its window\n"
    "                   from what the last fetch from that server saw; 1 asks none (128)\n"
    "  tftp.max_size    largest file accepted, announced or as it arrives; 0 no limit (0)\n"
    "  tftp.accept_other_address  yes takes a first answer from another address than\n"
    "                   SERVER's, with a warning (no)\n"
    "  tftp.id_base     when root starts the fetch, the network is read as uid and gid\n"
    "                   id_base + the pid of the process that reads it, an identity no\n"
    "                   other process has (0x70000000; the range holds 2^22 ids)\n"
    "  tftp.uid, tftp.gid  a fixed identity for that instead (unset); never 0\n"
    "\n"
    "Exit status:\n"
    "  0      fetched\n"
    "  1..8   the server sent error 0..7 (4 also: the local disk is full)\n"
    "  5      also: the server's option acknowledgement was refused, again after a\n"
    "         request without what it got wrong\n"
    "  8      also: the network part could not be started unprivileged\n"
    "  9      wrong arguments\n"
    "  10     a socket call failed\n"
    "  11     no answer from the server, or its port is unreachable\n"
    "  14     a packet too short to be TFTP, or a file shorter than its announced size\n"
    "  15     LOCAL cannot be created or written\n"
    "  16     a data block longer than agreed, or data past the announced size\n"
    "  24     a file for secd (REMOTE ends in .sgn) larger than secd's max_file_size\n"
    "         in /etc/handset/secd.conf (64 MiB by default): refused when announced\n";

volatile sig_atomic_t stopSignal = 0;
void onStop(int sig) {
  stopSignal = sig;
}
void onChild(int) {}  // only ends the privileged part's wait

// LOCAL as the requester named it, for the progress file: the fetch daemon runs this
// program in the destination's folder, held as a handle, with LOCAL relative to it
// ("./NAME"); /proc/self/fd/N/NAME names a folder by its handle too.
std::string shownLocal(const char *local) {
  constexpr char kProcFd[] = "/proc/self/fd/";
  if (local[0] != '/') {
    char dir[4096];
    const ssize_t n = readlink("/proc/self/cwd", dir, sizeof dir);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) return local;
    const char *rest = strncmp(local, "./", 2) == 0 ? local + 2 : local;
    return std::string(dir, static_cast<size_t>(n)) + (n == 1 ? "" : "/") + rest;
  }
  if (strncmp(local, kProcFd, sizeof kProcFd - 1) != 0) return local;
  const char *rest = strchr(local + sizeof kProcFd - 1, '/');
  if (rest == nullptr) return local;
  const std::string link(local, static_cast<size_t>(rest - local));
  char dir[4096];
  const ssize_t n = readlink(link.c_str(), dir, sizeof dir);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) return local;
  return std::string(dir, static_cast<size_t>(n)) + rest;
}

// Whom root's fetch reads the network as: a fixed uid or gid where platform.conf names
// one, else the reserved id of the network part's pid.
struct Identity {
  uint32_t base = tftp::confine::kReservedIdBase;
  uint32_t uid = 0, gid = 0;  // 0: reserved
  uint32_t uidOf(pid_t net) const {
    return uid != 0 ? uid : tftp::confine::reservedIdHere(base, net, "/proc/self/uid_map");
  }
  uint32_t gidOf(pid_t net) const {
    return gid != 0 ? gid : tftp::confine::reservedIdHere(base, net, "/proc/self/gid_map");
  }
};

void loadOptions(tftp::Options *o, uint16_t *port, Identity *id) {
  handset::PlatformConf conf;
  conf.load();
  uint32_t v = 0;
  if (conf.getNumber("tftp.port", 65535, &v) && v > 0) *port = static_cast<uint16_t>(v);
  if (conf.getNumber("tftp.timeout_ms", 255000, &v) && v > 0) o->timeoutMs = v;
  if (conf.getNumber("tftp.retries", 1000, &v)) o->retries = v;
  if (conf.getNumber("tftp.blksize", tftp::kMaxBlock, &v)) {
    if (v >= 8)
      o->blksize = v;
    else
      conf.reportBad("tftp.blksize", "below 8");
  }
  if (conf.getNumber("tftp.windowsize", 65535, &v) && v > 0) o->windowsize = v;
  if (conf.getNumber("tftp.max_size", UINT32_MAX, &v)) o->maxSize = v;
  bool any = false;
  if (conf.getBool("tftp.accept_other_address", &any)) o->acceptOtherAddress = any;
  // Never root: the network part must not run with root's powers.
  if (conf.getNumber("tftp.id_base", UINT32_MAX - tftp::confine::kReservedIds, &v)) {
    if (v != 0)
      id->base = v;
    else
      conf.reportBad("tftp.id_base", "0 is root");
  }
  if (conf.getNumber("tftp.uid", UINT32_MAX - 1, &v)) {
    if (v != 0)
      id->uid = v;
    else
      conf.reportBad("tftp.uid", "0 is root");
  }
  if (conf.getNumber("tftp.gid", UINT32_MAX - 1, &v)) {
    if (v != 0)
      id->gid = v;
    else
      conf.reportBad("tftp.gid", "0 is root's group");
  }
}

// Ends by the signal that stopped us, or that ended the network part, so the parent sees
// what happened. Without a core: this process holds nothing worth one.
[[noreturn]] void dieBy(int sig) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
  _exit(128 + sig);
}

bool isStopSignal(int sig) {
  return sig == SIGTERM || sig == SIGINT || sig == SIGHUP;
}

// The network part's end: exit_group itself, past any exit handler (a sanitizer's too)
// that would make calls its filter refuses.
[[noreturn]] void endNetworkPart(int status) {
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

struct NetworkPart {
  int sock;
  int report;
  pid_t parent;
  Identity id;
  tftp::Options opts;
  sockaddr_in server;
  const char *remote;
  sigset_t waitMask;
  bool tty;
  tftp::PathFigures path;  // what the last fetch from this server learned of the path
  uint32_t seed;
};

// The process that reads the server's answers: confined before it reads anything, and
// ended with _exit, so no destructor or exit handler runs a call outside the filter. The
// request is already out (rx started before the fork), so confining this process
// overlaps the server's first round trip instead of delaying it.
[[noreturn]] void runNetworkPart(const NetworkPart &np, tftp::FileSink &sink, tftp::Receiver &rx,
                                 tftp::ReportingIo &io) {
  namespace confine = tftp::confine;
  if (const int err = confine::dropPrivileges(np.id.uidOf(getpid()), np.id.gidOf(getpid()));
      err != 0) {
    tftp::sendPartReport(
        np.report,
        tftp::PartReport{tftp::kReportConfineFailed, static_cast<uint32_t>(err), 0, 0, {}});
    endNetworkPart(tftp::kExitConfine);
  }
  // The privileged part gone, the fetch has no one to finish it (set after the identity
  // change, which clears it).
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != np.parent) endNetworkPart(tftp::kExitConfine);
  if (const int err = confine::limitResources(); err != 0) {
    tftp::sendPartReport(
        np.report,
        tftp::PartReport{tftp::kReportConfineFailed, static_cast<uint32_t>(err), 0, 0, {}});
    endNetworkPart(tftp::kExitConfine);
  }
  switch (confine::installFilter({np.sock, sink.fd(), np.report})) {
    case confine::FilterResult::kInstalled:
      break;
    case confine::FilterResult::kUnavailable:
      tftp::sendPartReport(np.report, tftp::PartReport{tftp::kReportUnfiltered, 0, 0, 0, {}});
      break;
    case confine::FilterResult::kFailed:
      tftp::sendPartReport(
          np.report,
          tftp::PartReport{tftp::kReportConfineFailed, static_cast<uint32_t>(errno), 0, 0, {}});
      endNetworkPart(tftp::kExitConfine);
  }
  const tftp::LoopEnd end = tftp::runTransfer(rx, io);
  for (unsigned i = 0; i < rx.noteCount(); ++i)
    tftp::sendPartReport(np.report, tftp::packNote(rx.note(i)));
  // What this fetch learned of the path, for the privileged part to keep.
  if (const tftp::PathFigures learned = rx.learned();
      learned.window != 0 && end != tftp::LoopEnd::kStopped)
    tftp::sendPartReport(np.report, tftp::PartReport{tftp::kReportLearned, 0, 0, 0, learned});
  switch (end) {
    case tftp::LoopEnd::kStopped:
      rx.sendError(0, "Transfer stopped");
      endNetworkPart(128 + stopSignal);
    case tftp::LoopEnd::kSocketFailed:
      endNetworkPart(tftp::kExitSocket);
    case tftp::LoopEnd::kFinished:
      break;
  }
  if (rx.state() == tftp::Receiver::State::kFailed) endNetworkPart(rx.exitStatus());
  if (const int err = sink.finish(); err != 0)
    endNetworkPart(err == ENOSPC || err == EDQUOT ? tftp::kExitDiskFull : tftp::kExitLocal);
  endNetworkPart(tftp::kExitOk);
}

// The privileged part's wait for the network part: keeps the progress file from its
// reports, takes what it learned of the path, and passes a stop signal on. Returns the
// network part's wait status.
// What the network part met beyond its exit status, each said in syslog as it comes;
// the last one that ended the fetch for the terminal.
struct Notes {
  const char *server;
  const char *remote;
  tftp::Cause last{};
  bool haveLast = false;
  void take(const tftp::Cause &c) {
    const std::string text = tftp::TerminalMeter::describe(c, server);
    if (text.empty()) return;
    // Taking another address's answer is a weaker check than the one refused by default.
    const bool warn = c.kind == tftp::kCauseOtherAddress && c.accepted != 0;
    syslog(warn ? LOG_WARNING : LOG_NOTICE, "%s from %s: %s", remote, server, text.c_str());
    if (c.accepted == 0) {
      last = c;
      haveLast = true;
    }
  }
};

int superviseNetworkPart(pid_t child, int report, const sigset_t &waitMask, const Identity &id,
                         const char *local, tftp::PathFigures *learned, tftp::TerminalMeter *meter,
                         Notes *notes) {
  // Kept from the network part's reports.
  tftp::ProgressWriter progress(shownLocal(local));
  bool forwarded = false, saidUnfiltered = false;
  int64_t killAt = 0;
  // Takes the records queued in the pipe; false once it is drained (or at its end).
  const auto take = [&] {
    tftp::PartReport got[tftp::kReadAtOnce];
    const ssize_t n = tftp::readPartReports(report, got);
    for (ssize_t i = 0; i < n; ++i) {
      const tftp::PartReport &rep = got[i];
      if (rep.kind == tftp::kReportProgress) {
        progress.update(rep.bytes, rep.total);
        meter->update(rep.bytes, rep.total);
      } else if (rep.kind == tftp::kReportUnfiltered && !saidUnfiltered) {
        saidUnfiltered = true;
        syslog(LOG_WARNING,
               "no seccomp filters in this kernel: the network part runs as uid %u without a "
               "system-call filter",
               static_cast<unsigned>(getuid() == 0 ? id.uidOf(child) : getuid()));
      } else if (rep.kind == tftp::kReportLearned) {
        *learned = rep.path;
      } else if (rep.kind == tftp::kReportNote) {
        notes->take(tftp::unpackNote(rep));
      } else if (rep.kind == tftp::kReportConfineFailed) {
        syslog(LOG_ERR, "cannot confine the network part: %s",
               strerror(static_cast<int>(rep.value)));
      }
    }
    return n >= 0;
  };
  int status = 0;
  for (;;) {
    pollfd p{report, POLLIN, 0};
    const timespec ts{0, 500 * 1000000L};
    const int r = compat_ppoll(&p, 1, &ts, &waitMask);
    if (stopSignal != 0 && !forwarded) {
      kill(child, stopSignal);
      forwarded = true;
      killAt = secClock_monoMs() + 2000;  // it answers at once unless something is wrong
    }
    if (forwarded && secClock_monoMs() >= killAt) kill(child, SIGKILL);
    if (r > 0 && !take() && (p.revents & POLLIN) == 0) {
      // The pipe's far end is closed: only the child's end is left to wait for.
      const timespec pause{0, 20 * 1000000L};
      compat_ppoll(nullptr, 0, &pause, &waitMask);
    }
    const pid_t w = waitpid(child, &status, WNOHANG);
    if (w == child || (w < 0 && errno != EINTR)) break;
  }
  // What the child wrote before it ended, SIGCHLD may have come first.
  for (int i = 0; i < 64 && take(); ++i) {
  }
  close(report);
  progress.end();
  return status;
}

}  // namespace

namespace {

// The command line, checked: -s SERVER REMOTE LOCAL PRIORITY.
struct Args {
  sockaddr_in server{};
  const char *serverText, *remote, *local;
  int priority = 0;
};

// One line naming what is wrong; exit 9, which the daemon reads as "wrong arguments".
int badArgument(const char *what, const char *arg) {
  fprintf(stderr, "tftp: %s%s%s%s\nTry 'tftp --help'.\n", what, arg != nullptr ? " '" : "",
          arg != nullptr ? arg : "", arg != nullptr ? "'" : "");
  return tftp::kExitArgs;
}

// 0 with *a filled, or the exit status of a wrong command line.
int parseArguments(int argc, char **argv, Args *a) {
  if (argc >= 2 && strcmp(argv[1], "-s") != 0)
    return badArgument("the first argument must be -s, not", argv[1]);
  if (argc < 6)
    return badArgument("SERVER, REMOTE, LOCAL and PRIORITY are needed after -s", nullptr);
  if (argc > 6) return badArgument("too many arguments, from", argv[6]);
  a->server.sin_family = AF_INET;
  int64_t priority = 0;
  if (inet_pton(AF_INET, argv[2], &a->server.sin_addr) != 1)
    return badArgument("SERVER is not a dotted-decimal address:", argv[2]);
  if (argv[3][0] == '\0') return badArgument("REMOTE is empty", nullptr);
  if (argv[4][0] == '\0') return badArgument("LOCAL is empty", nullptr);
  if (!secNum_parse(argv[5], -20, 19, &priority))
    return badArgument("PRIORITY is not a nice value from -20 to 19:", argv[5]);
  a->serverText = argv[2];
  a->remote = argv[3];
  a->local = argv[4];
  a->priority = static_cast<int>(priority);
  return 0;
}

// The stop signals, and SIGCHLD for the privileged part's wait, are let in only inside
// ppoll (the mask into *waitMask), so the temporary file is removed whatever we were doing.
void takeSignals(sigset_t *waitMask) {
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, waitMask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigdelset(waitMask, sig);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = onChild;
  sigaction(SIGCHLD, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// The network part's settings: the platform's options, the server, what the last fetch
// from it learned of the path, and a seed.
void describeFetch(const Args &a, NetworkPart *np) {
  uint16_t port = 69;
  loadOptions(&np->opts, &port, &np->id);
  np->opts.verifyMaxSize = tftp::verifyLimitFor(a.remote);
  np->server = a.server;
  np->server.sin_port = htons(port);
  np->remote = a.remote;
  np->tty = isatty(STDERR_FILENO) == 1;
}

void rememberPath(NetworkPart *np) {
  tftp::loadPath(tftp::kPathDir, np->server, tftp::bootTimeMs(), &np->path);
  if (getrandom(&np->seed, sizeof np->seed, GRND_NONBLOCK) != sizeof np->seed || np->seed == 0)
    np->seed = static_cast<uint32_t>(getpid()) | 1u;
}

// After the network part ended with wait status st: the file renamed into place, or
// removed and the failure said; the exit status (a stop ends by its signal instead).
int endFetch(int st, const Args &a, tftp::FileSink &sink, tftp::TerminalMeter &meter,
             const Notes &notes) {
  if (stopSignal != 0) {
    sink.discard();
    dieBy(stopSignal);
  }
  if (WIFSIGNALED(st)) {
    sink.discard();
    dieBy(WTERMSIG(st));
  }
  const int code = WIFEXITED(st) ? WEXITSTATUS(st) : tftp::kExitConfine;
  if (code > 128 && isStopSignal(code - 128)) {
    sink.discard();
    dieBy(code - 128);
  }
  if (code != tftp::kExitOk) {
    sink.discard();
    meter.failed(code, a.serverText, a.local, notes.haveLast ? &notes.last : nullptr);
    return code;
  }
  if (const int err = sink.commit(); err != 0) {
    const int failed = err == ENOSPC || err == EDQUOT ? tftp::kExitDiskFull : tftp::kExitLocal;
    meter.failed(failed, a.serverText, a.local);
    return failed;
  }
  meter.fetched(a.local);
  return tftp::kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  // Whoever started us: the fetch ends with it (below), so no transfer outlives its daemon.
  const pid_t starter = getppid();
  if (argc == 2 && secCli_answer(argv[1], "tftp", kUsage)) return 0;
  Args a;
  if (const int bad = parseArguments(argc, argv, &a); bad != 0) return bad;
  // Lowering the nice value needs privilege; without it the fetch runs at ours.
  // None of root's powers the fetch does not use, from here on.
  tftp::confine::limitCapabilities();
  setpriority(PRIO_PROCESS, 0, a.priority);
  // Set after the changes of identity and capabilities, which clear it; a starter gone
  // before it was set is seen by the check after it.
  prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (getppid() != starter) dieBy(SIGKILL);

  NetworkPart np{};
  describeFetch(a, &np);
  openlog("tftp", LOG_PID, LOG_USER);
  takeSignals(&np.waitMask);
  np.sock = tftp::openFetchSocket(np.opts);
  if (np.sock < 0) return tftp::kExitSocket;
  rememberPath(&np);

  // The socket, the destination checked, the request, the file; then the network part
  // starts without privileges, and only this process, which reads nothing from the
  // network, renames.
  tftp::FileSink sink(a.local);
  // A LOCAL that can never be the file is said now, not after the whole transfer.
  tftp::MonotonicClock clock;
  const auto toStderr = [](const std::string &text) { fputs(text.c_str(), stderr); };
  if (sink.check() != 0) {
    tftp::TerminalMeter(np.tty, a.remote, clock, toStderr)
        .failed(tftp::kExitLocal, a.serverText, a.local);
    return tftp::kExitLocal;
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return tftp::kExitConfine;
  np.report = pipeFds[1];
  np.parent = getpid();
  // The request is sent from here, before the fork: a datagram of our own making, on the
  // socket this process opened; only the network part reads what comes back. A failed
  // start ends the network part at once with its status.
  tftp::UdpTransport net(np.sock);
  tftp::ReportingIo io(np.sock, np.report, np.waitMask, &stopSignal);
  tftp::Receiver rx(np.opts, np.server, net, sink, io, &np.path, np.seed);
  rx.start(np.remote);
  // The file is made while the request travels; a failure is reported where the receiver
  // asks for the file.
  sink.prepare();
  const pid_t child = fork();
  if (child < 0) return tftp::kExitConfine;
  if (child == 0) {
    close(pipeFds[0]);
    sink.closeFolder();
    runNetworkPart(np, sink, rx, io);
  }
  close(np.sock);
  close(pipeFds[1]);
  sink.readyCommit();
  tftp::PathFigures learned{};
  tftp::TerminalMeter meter(np.tty, a.remote, clock, toStderr);
  Notes notes{a.serverText, a.remote};
  const int st = superviseNetworkPart(child, pipeFds[0], np.waitMask, np.id, a.local, &learned,
                                      &meter, &notes);
  // Kept whatever became of the file, unless the fetch was stopped.
  if (learned.window != 0 && stopSignal == 0)
    tftp::savePath(tftp::kPathDir, np.server, learned, tftp::bootTimeMs());
  return endFetch(st, a, sink, meter, notes);
}
