// The fetch daemon's overhead and memory, inside a handset sandbox (make bench):
//   overhead: a 1 KiB signed file through the daemon (two servers looked up, verified by
//             secd) against the same file fetched by the transfer program alone;
//   memory:   the daemon's VmRSS after start-up and after 10,000 requests, and what it
//             holds afterwards (descriptors, children).
// BENCH_SERVERS="A B" and BENCH_NETNS=NS put the two servers at A and B in network
// namespace NS (across an emulated link, bench/daemon_link_bench.sh) instead of loopback.
// It prints its figures; it does not judge them.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// Returns at once with the child's pid: run() waits on it, while main() keeps the daemon's to
// signal it and read its /proc entries. argv[0] must be a path, since execv does not search PATH.
pid_t spawn(const std::vector<std::string> &argv, bool quiet = true) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      if (freopen("/dev/null", "w", stdout) == nullptr ||
          freopen("/dev/null", "w", stderr) == nullptr)
        _exit(127);
    }
    std::vector<char *> a;
    for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    // _exit, not exit: the child holds a copy of the bench's stdio buffers and must not flush them
    // a second time. 127 follows the shell's convention for a command that could not be run.
    _exit(127);
  }
  return pid;
}

// Gives the program's own exit status, or 128 when a signal ended it, so callers need only compare
// with 0.
int run(const std::vector<std::string> &argv) {
  int st = 0;
  waitpid(spawn(argv), &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

// Ends the whole bench with status 2 at the first failed step, so no median includes a failed
// fetch.
void must(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "daemon_bench: %s\n", what);
    exit(2);
  }
}

// Reads to end of file rather than asking for the size, which /proc reports as 0. A file that
// cannot be opened gives an empty string, which callers treat as "nothing found".
std::string readFile(const std::string &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line looks like "VmRSS:     1234 kB": atol starts after the six characters of the label,
// skips the blanks and stops at the unit, giving 1234. Without such a line, as for a process that
// has gone, the result is -1.
long vmRssKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  return -1;
}

int openFds(pid_t pid) {
  int n = 0;
  DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) n += e->d_name[0] != '.';
  if (d != nullptr) closedir(d);
  return n;
}

// Finds children by scanning every process for a matching parent pid. A child that has exited but
// was not reaped still has its stat entry, so it counts too.
int children(pid_t pid) {
  int n = 0;
  DIR *d = opendir("/proc");
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = readFile(std::string("/proc/") + e->d_name + "/stat");
    // The command name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. In "42 (a) b) S 7", close + 2 lands on "S 7": state S, parent
    // 7.
    const size_t close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos &&
        sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid)
      ++n;
  }
  if (d != nullptr) closedir(d);
  return n;
}

// Sorts its own copy, so the caller's samples keep their order. v must not be empty. With 61
// samples it takes index 30, which has 30 on either side; an even count would give the upper of
// the middle two.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A server query on a socket of our own; true when answered.
bool query(int fd, const sockaddr_un &daemon, socklen_t len) {
  TftpClientMsg m{};
  m.msgType = TC_SERVER;
  m.wantReply = 1;
  // The socket is not connected, so fd must already be bound: its bound address is where the reply
  // goes.
  if (sendto(fd, &m, sizeof m, 0, reinterpret_cast<const sockaddr *>(&daemon), len) < 0)
    return false;
  // Waits up to five seconds. The reply overwrites the request in m, and only its size is checked,
  // not its contents.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1 && recv(fd, &m, sizeof m, 0) == static_cast<ssize_t>(sizeof m);
}

}  // namespace

int main(int argc, char **argv) {
  // The set-up below writes to /etc, /srv and /keys and starts servers on port 69, hence the
  // insistence on the sandbox.
  if (argc != 2 || getenv("HANDSET_SANDBOX") == nullptr) {
    fprintf(stderr, "usage: daemon_bench BUILD_DIR   (inside handset-sandbox)\n");
    return 2;
  }
  const std::string b = argv[1];
  std::string first = "127.0.0.2", second = "127.0.0.3", netns;
  if (const char *s = getenv("BENCH_SERVERS")) {
    std::istringstream in(s);
    in >> first >> second;
  }
  if (const char *n = getenv("BENCH_NETNS")) netns = n;
  const bool memory = netns.empty();  // the memory run is the same on any link
  const std::string tool = b + "/handset/secd/secd-tool";
  // Results are ignored because the directories may already exist; if one is really missing, a
  // later step that needs it fails.
  mkdir("/srv", 0755);
  mkdir("/srv/tftp", 0755);
  mkdir("/etc/handset", 0755);
  mkdir("/keys", 0700);
  must(run({tool, "genkey", "/keys/root"}) == 0 && run({tool, "genkey", "/keys/signer"}) == 0,
       "keys");
  {
    // The block closes the stream, and so writes the file out, before secd-tool reads it.
    std::ofstream f("/tmp/small.bin");
    f << std::string(1024, 'x');
  }
  must(run({tool, "sign", "--key", "/keys/signer", "/tmp/small.bin", "/srv/tftp/small.bin.sgn"}) ==
           0,
       "sign");
  must(run({tool, "ctl", "--key", "/keys/root", "--version", "1", "--server", first, "--server",
            second, "--signer", "/keys/signer.pub", "/srv/tftp/CTLQXN000000000000.tlv"}) == 0,
       "ctl");
  // The servers run as nobody, so both files must be readable by everyone whatever the umask was.
  chmod("/srv/tftp/small.bin.sgn", 0644);
  chmod("/srv/tftp/CTLQXN000000000000.tlv", 0644);
  std::ofstream("/etc/handset/secd.conf") << "root_key = /keys/root.pub\nstate_dir = /tmp/secd\n";
  std::ofstream("/etc/handset/platform.conf")
      << "network.readable = yes\nnetwork.first_pair = " << first << " " << second
      << "\nsyslog.trace_level = 3\n";
  for (const std::string &addr : {first, second}) {
    std::vector<std::string> server = {
        "/usr/sbin/in.tftpd", "-L", "-a", addr + ":69", "-s", "-u", "nobody", "/srv/tftp"};
    // nsenter goes in front of the command and becomes the program spawn() executes. Only the
    // servers enter the namespace; secd and the daemon stay in the bench's own.
    if (!netns.empty())
      server.insert(server.begin(), {"/usr/bin/nsenter", "--net=/run/netns/" + netns});
    spawn(server);
  }
  spawn({b + "/handset/secd/secd"});
  const pid_t daemon = spawn({b + "/fetch_daemon/tftpClient"});
  // Polls for up to 5 s (100 times 50 ms) until the log names the daemon's pid. Running out of
  // time is not an error here.
  for (int i = 0;
       i < 100 && readFile("/var/log/init.log").find("SIGCONT from " + std::to_string(daemon)) ==
                      std::string::npos;
       ++i)
    usleep(50000);
  usleep(200000);
  log_setProgName("bench");
  int tftperr = 0;
  // Only CTL_UPD_OK_INITIAL passes; any other status ends the bench.
  must(secReq_CTLupdate(&tftperr) == CTL_UPD_OK_INITIAL, "CTL update");
  // The baseline is read after the CTL update but before any fetch, so the overhead loops' fetches
  // also lie between it and the final reading.
  const long rssStart = vmRssKiB(daemon);
  const int fdsStart = openFds(daemon);

  // Overhead, alternating so that both see the same machine.
  constexpr int kRuns = 61;
  std::vector<double> viaDaemon, direct;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    // Starts at -1 so that a status never filled in fails the check below.
    int st = -1;
    must(GetFileUsingTFTP("small.bin", "/tmp/a.bin", 1, 1, 0, &st) == 0 && st == 0,
         "signed fetch through the daemon");
    viaDaemon.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    // This time includes starting the program and waiting for it to exit, which the daemon's side
    // does not pay in the bench's process.
    must(run({"/sbin/tftp", "-s", first, "small.bin.sgn", "/tmp/b.bin", "0"}) == 0, "direct fetch");
    direct.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::vector<double> plain;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    int st = -1;
    must(GetFileUsingTFTP("small.bin.sgn", "/tmp/c.bin", 1, 0, 0, &st) == 0 && st == 0,
         "plain fetch through the daemon");
    plain.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // What a person at a shell gets: tftpfetch's plain fetch, against the program alone.
  std::vector<double> shell, alone;
  // The direct fetch is measured afresh, so both sides of this ratio come from the same stretch of
  // time, and both include starting a program.
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    must(run({b + "/fetch_client/tftpfetch", "-q", "small.bin.sgn", "/tmp/d.bin"}) == 0,
         "tftpfetch");
    shell.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    must(run({"/sbin/tftp", "-s", first, "small.bin.sgn", "/tmp/e.bin", "0"}) == 0, "direct fetch");
    alone.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double md = median(viaDaemon), mt = median(direct);
  printf("servers %s and %s%s%s\n", first.c_str(), second.c_str(),
         netns.empty() ? "" : " in namespace ", netns.c_str());
  printf("overhead: 1 KiB signed file, %d runs each, medians\n", kRuns);
  printf("  through the daemon (2 look-ups, fetch, verification): %8.2f ms\n", md);
  printf("  the same as a plain fetch through the daemon:          %8.2f ms\n", median(plain));
  printf("  transfer program alone:                               %8.2f ms\n", mt);
  printf("  ratio:                                                %8.2f\n", md / mt);
  printf("  tftpfetch, 1 KiB plain file:                          %8.2f ms\n", median(shell));
  printf("  transfer program alone, alternating with it:          %8.2f ms\n", median(alone));
  printf("  ratio:                                                %8.2f\n",
         median(shell) / median(alone));
  if (!memory) {
    kill(daemon, SIGTERM);
    return 0;
  }

  // Memory over 10,000 requests: server queries, and every 50th a signed fetch.
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un me, to;
  const socklen_t meLen = secSock_address(&me, "/tmp/bench-requester");
  const socklen_t toLen = secSock_address(&to, TFTP_CLIENT_SOCK_PATH);
  must(bind(fd, reinterpret_cast<sockaddr *>(&me), meLen) == 0, "bind");
  const auto t0 = Clock::now();
  for (int i = 0; i < 10000; ++i) {
    // Of the 10,000 requests, 200 are fetches (i = 0, 50, ... 9950) and 9,800 are queries, each
    // answered before the next is sent.
    if (i % 50 == 0) {
      int st = -1;
      must(GetFileUsingTFTP("small.bin", "/tmp/a.bin", 1, 1, 0, &st) == 0 && st == 0, "fetch");
    } else {
      must(query(fd, to, toLen), "server query");
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  usleep(100000);
  printf("memory: the daemon's VmRSS\n");
  printf("  after start-up:          %6ld KiB (%d descriptors)\n", rssStart, fdsStart);
  printf("  after 10,000 requests:   %6ld KiB (%d descriptors, %d children left), %.1f s\n",
         vmRssKiB(daemon), openFds(daemon), children(daemon), secs);
  // Comes after the last readings: once the daemon exits, its VmRSS and descriptors can no longer
  // be read.
  kill(daemon, SIGTERM);
  return 0;
}
