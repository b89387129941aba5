// tftp: the handset's transfer program. Fetches one file over TFTP and reports only by
// its exit status: tftp -s SERVER REMOTE LOCAL PRIORITY.
#include <arpa/inet.h>
#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/ppoll.h"
#include "file_sink.h"
#include "path_record.h"
#include "platform_conf.h"
#include "tftp_receiver.h"
#include "transfer_loop.h"

namespace {

constexpr const char *kUsage =
    "usage: tftp -s SERVER REMOTE LOCAL PRIORITY\n"
    "\n"
    "Fetches REMOTE from the TFTP server SERVER (dotted-decimal IPv4) into LOCAL and\n"
    "reports only by exit status. The arguments are positional: a REMOTE or LOCAL that\n"
    "begins with '-' is a name. PRIORITY is the nice value the fetch runs at.\n"
    "\n"
    "The file arrives in a temporary file beside LOCAL and is renamed into place when\n"
    "it is whole; a failed fetch leaves LOCAL as it was.\n"
    "\n"
    "Settings, from /etc/handset/platform.conf:\n"
    "  tftp.port        server port (69)\n"
    "  tftp.timeout_ms  longest wait before a packet is sent again; the wait and the\n"
    "                   server's time-out follow the path's round trips (1000)\n"
    "  tftp.retries     the fetch gives up after (retries + 1) x timeout_ms without\n"
    "                   progress (5)\n"
    "  tftp.blksize     block size asked for, 8..65464; 512 asks none (1468)\n"
    "  tftp.windowsize  most blocks per acknowledgement; each fetch chooses its window\n"
    "                   from what the last fetch from that server saw; 1 asks none (64)\n"
    "  tftp.max_size    largest file accepted, announced or as it arrives; 0 no limit (0)\n"
    "\n"
    "Exit status:\n"
    "  0      fetched\n"
    "  1..8   the server sent error 0..7 (4 also: the local disk is full)\n"
    "  5      also: the server's option acknowledgement was refused\n"
    "  9      wrong arguments\n"
    "  10     a socket call failed\n"
    "  11     no answer from the server, or its port is unreachable\n"
    "  14     a packet too short to be TFTP\n"
    "  15     LOCAL cannot be created or written\n"
    "  16     a data block longer than agreed\n";

volatile sig_atomic_t stopSignal = 0;
void onStop(int sig) {
  stopSignal = sig;
}

class UdpTransport : public tftp::Transport {
 public:
  explicit UdpTransport(int fd) : fd_(fd) {}
  bool send(const sockaddr_in &to, const void *data, size_t len) override {
    for (;;) {
      if (sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
        return true;
      if (errno == EINTR) continue;
      // A full send queue loses one packet, as the network may; the time-out recovers.
      return errno == EAGAIN || errno == ENOBUFS;
    }
  }

 private:
  int fd_;
};

// The real socket, clock and stop signals: SIGTERM, SIGINT and SIGHUP are let in only
// inside ppoll, so the temporary file is removed whatever we were doing.
// LOCAL as the requester named it, for the progress file: the fetch daemon passes the
// folder as a handle, /proc/self/fd/N/NAME.
std::string shownLocal(const char *local) {
  constexpr char kProcFd[] = "/proc/self/fd/";
  if (strncmp(local, kProcFd, sizeof kProcFd - 1) != 0) return local;
  const char *rest = strchr(local + sizeof kProcFd - 1, '/');
  if (rest == nullptr) return local;
  const std::string link(local, static_cast<size_t>(rest - local));
  char dir[4096];
  const ssize_t n = readlink(link.c_str(), dir, sizeof dir);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof dir) return local;
  return std::string(dir, static_cast<size_t>(n)) + rest;
}

class UdpLoopIo : public tftp::LoopIo {
 public:
  UdpLoopIo(int fd, const sigset_t &waitMask, const char *remote, const char *local)
      : fd_(fd),
        waitMask_(waitMask),
        remote_(remote),
        local_(shownLocal(local)),
        tty_(isatty(STDERR_FILENO) == 1),
        start_(nowMs()) {
    // Under the daemon (root), how far the fetch is goes to a small file in root's /run,
    // for tftpfetch to show; nobody else can plant anything there.
    if (geteuid() == 0)
      statusFd_ =
          open(tftp::kProgressFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  ~UdpLoopIo() override { endStatus(); }
  void endStatus() {
    if (statusFd_ < 0) return;
    close(statusFd_);
    statusFd_ = -1;
    unlink(tftp::kProgressFile);
  }
  // Four times a second: the status file, and on a terminal, once the fetch has lasted
  // a second, a progress line; elsewhere (under the daemon) nothing is printed.
  void progress(uint64_t bytes, uint64_t total) override {
    const int64_t now = nowMs();
    if (now - shown_ < 250) return;
    shown_ = now;
    if (statusFd_ >= 0) {
      char line[4200];
      const int n =
          snprintf(line, sizeof line, "%llu %llu %s\n", static_cast<unsigned long long>(bytes),
                   static_cast<unsigned long long>(total), local_.c_str());
      if (n > 0 && pwrite(statusFd_, line, static_cast<size_t>(n), 0) == n) {
        if (ftruncate(statusFd_, n) != 0) endStatus();
      }
    }
    if (!tty_ || now - start_ < 1000) return;
    const double kib = static_cast<double>(bytes) / 1024,
                 rate = kib * 1000 / static_cast<double>(now - start_);
    if (total > 0)
      fprintf(stderr, "\rtftp: %s: %.0f of %.0f KiB, %.1f KiB/s ", remote_, kib,
              static_cast<double>(total) / 1024, rate);
    else
      fprintf(stderr, "\rtftp: %s: %.0f KiB, %.1f KiB/s ", remote_, kib, rate);
    shownAny_ = true;
  }
  // Ends the progress line, if there was one.
  void done() {
    if (shownAny_) fputc('\n', stderr);
  }
  int64_t nowMs() override { return tftp::monotonicMs(); }
  Wait wait(int64_t ms) override {
    pollfd p{fd_, POLLIN, 0};
    const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    const int r = compat_ppoll(&p, 1, &ts, &waitMask_);
    if (stopSignal != 0) return kStop;
    if (r < 0) return errno == EINTR ? kTimeUp : kWaitFailed;
    return r == 0 ? kTimeUp : kReadable;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *refused) override {
    // ICMP errors first (IP_RECVERR queues them with who sent them and about what).
    if (icmpError(from, refused)) return kRefused;
    for (;;) {
      socklen_t fromLen = sizeof *from;
      const ssize_t n =
          recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &fromLen);
      if (n >= 0) return n;
      if (errno == EAGAIN || errno == EINTR) return kNone;
      // The pending error of an ICMP message: its details are in the error queue.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
        if (icmpError(from, refused)) return kRefused;
        continue;
      }
      return kFailed;
    }
  }

 private:
  // Reads the error queue until a port unreachable: its sender and the destination of
  // the datagram it refused. Other ICMP errors say nothing for sure and are dropped.
  bool icmpError(sockaddr_in *from, sockaddr_in *refused) {
    for (;;) {
      alignas(cmsghdr) char control[256];
      uint8_t ignored[64];
      iovec iov{ignored, sizeof ignored};
      msghdr msg{};
      msg.msg_name = refused;
      msg.msg_namelen = sizeof *refused;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err ee;
        memcpy(&ee, CMSG_DATA(c), sizeof ee);
        if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != 3 || ee.ee_code != 3) continue;
        const auto *offender = reinterpret_cast<const uint8_t *>(CMSG_DATA(c)) + sizeof ee;
        if (c->cmsg_len < CMSG_LEN(sizeof ee + sizeof(sockaddr_in))) continue;
        memcpy(from, offender, sizeof *from);
        if (from->sin_family != AF_INET || msg.msg_namelen < sizeof *refused) continue;
        return true;
      }
    }
  }

  int fd_;
  sigset_t waitMask_;
  const char *remote_;
  std::string local_;
  bool tty_;
  int statusFd_ = -1;
  int64_t start_, shown_ = 0;
  bool shownAny_ = false;
};

bool parseInt(const char *s, long lo, long hi, long *out) {
  errno = 0;
  char *end = nullptr;
  const long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

void loadOptions(tftp::Options *o, uint16_t *port) {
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
}

// Ends by the signal that stopped us, so the parent sees what happened.
[[noreturn]] void dieBy(int sig) {
  signal(sig, SIG_DFL);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, sig);
  sigprocmask(SIG_UNBLOCK, &s, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("tftp %s\n", TFTPC_VERSION);
    return 0;
  }
  // One line naming what is wrong; exit 9, which the daemon reads as "wrong arguments".
  const auto bad = [](const char *what, const char *arg) {
    fprintf(stderr, "tftp: %s%s%s%s\nTry 'tftp --help'.\n", what, arg != nullptr ? " '" : "",
            arg != nullptr ? arg : "", arg != nullptr ? "'" : "");
    return tftp::kExitArgs;
  };
  if (argc >= 2 && strcmp(argv[1], "-s") != 0)
    return bad("the first argument must be -s, not", argv[1]);
  if (argc < 6) return bad("SERVER, REMOTE, LOCAL and PRIORITY are needed after -s", nullptr);
  if (argc > 6) return bad("too many arguments, from", argv[6]);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  long priority = 0;
  if (inet_pton(AF_INET, argv[2], &server.sin_addr) != 1)
    return bad("SERVER is not a dotted-decimal address:", argv[2]);
  if (argv[3][0] == '\0') return bad("REMOTE is empty", nullptr);
  if (argv[4][0] == '\0') return bad("LOCAL is empty", nullptr);
  if (!parseInt(argv[5], -20, 19, &priority))
    return bad("PRIORITY is not a nice value from -20 to 19:", argv[5]);
  // Lowering the nice value needs privilege; without it the fetch runs at ours.
  setpriority(PRIO_PROCESS, 0, static_cast<int>(priority));

  tftp::Options opts;
  uint16_t port = 69;
  loadOptions(&opts, &port);
  server.sin_port = htons(port);

  sigset_t stopSet, waitMask;
  sigemptyset(&stopSet);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSet, sig);
  sigprocmask(SIG_BLOCK, &stopSet, &waitMask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waitMask, sig);
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tftp::kExitSocket;
  // Room for a whole window of the largest blocks: the default buffer would overflow
  // and each overflow would stall the transfer for a time-out.
  int rcvbuf = static_cast<int>(opts.windowsize * (opts.blksize + 64) * 2);
  if (rcvbuf < 256 * 1024) rcvbuf = 256 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // ICMP errors with their sender: a server whose port is unreachable is given up early.
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);

  // What the last fetch from this server learned of the path.
  tftp::PathFigures path{};
  tftp::loadPath(tftp::kPathDir, server, tftp::bootTimeMs(), &path);
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed || seed == 0)
    seed = static_cast<uint32_t>(getpid()) | 1u;

  UdpTransport net(fd);
  tftp::FileSink sink(argv[4]);
  UdpLoopIo io(fd, waitMask, argv[3], argv[4]);
  tftp::Receiver rx(opts, server, net, sink, io, &path, seed);
  rx.start(argv[3]);
  const tftp::LoopEnd end = tftp::runTransfer(rx, io);
  io.done();
  io.endStatus();
  if (const tftp::PathFigures learned = rx.learned();
      learned.window != 0 && end != tftp::LoopEnd::kStopped)
    tftp::savePath(tftp::kPathDir, server, learned, tftp::bootTimeMs());
  switch (end) {
    case tftp::LoopEnd::kStopped:
      sink.discard();
      io.endStatus();
      rx.sendError(0, "Transfer stopped");
      dieBy(stopSignal);
    case tftp::LoopEnd::kSocketFailed:
      return tftp::kExitSocket;
    case tftp::LoopEnd::kFinished:
      break;
  }
  if (rx.state() == tftp::Receiver::State::kFailed) return rx.exitStatus();
  if (const int err = sink.commit(); err != 0)
    return err == ENOSPC || err == EDQUOT ? tftp::kExitDiskFull : tftp::kExitLocal;
  return tftp::kExitOk;
}
