// tftpfetch: asks the fetch daemon for a file, or which server it would use, and says
// what came of it. For people at a shell and for scripts (exit status 0 only on success).
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pthread.h>
#include <time.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>

#include "fetch_client/fetch_client.h"
#include "fetch_watch.h"
#include "progress_file.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_clock.h"
#include "secd_common/sec_num.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_dump.h"
#include "secd_common/sec_cli.h"

namespace {

constexpr const char *kUsage =
    "usage: tftpfetch [options] REMOTE LOCAL\n"
    "       tftpfetch --server N\n"
    "\n"
    "Asks the handset's fetch daemon (tftpClient) to fetch REMOTE from its TFTP server\n"
    "into LOCAL, and prints the outcome.\n"
    "\n"
    "  -s, --signed       fetch the signed variant (REMOTE.sgn) and have it verified\n"
    "  -e, --encrypted    fetch the signed and encrypted variant (REMOTE.enc.sgn),\n"
    "                     verified and decrypted\n"
    "  -l, --load-server  let this fetch use the handset's load server\n"
    "  -p, --priority N   nice value of the transfer (default: our own)\n"
    "  -n, --no-wait      send the request and return at once\n"
    "      --server N     print the address of server N (0 or 1) that the daemon\n"
    "                     would use, and how its list was built\n"
    "  -h, --help         this text\n"
    "      --version      the version\n"
    "  -q, --quiet        no progress and no line on success (errors still)\n"
    "  -v, --verbose      also say what is asked of the daemon\n"
    "\n"
    "Exit status: 0 fetched (and verified, when asked) or server found; 1 the fetch or\n"
    "query failed; 2 bad arguments or no daemon running.\n";

const char *statusText(int status) {
  static char text[96];
  if (status >= 0 && status < TFTP_STATUS_TEXT_COUNT) return tftpStatusText[status];
  if (status == TFTP_EXITING) return "the fetch daemon is exiting";
  if (status > TFTP_VERIFY_BASE) {
    snprintf(text, sizeof text, "fetched, but secd's verification answered %s",
             secReq_resultName(status - TFTP_VERIFY_BASE));
    return text;
  }
  return "no text for this status";
}

// How a person brings the daemon up: on a handset its init script, on a development
// machine a whole handset around it (the daemon signals process 1 and owns fixed paths).
constexpr const char *kHowToStart =
    "start it as root with the handset's init script (S50tftpclient start), or bring up a "
    "development handset with handset-up";

// 0 when the daemon's socket is there and is root's (or ours); else says why, exit 2.
int checkDaemon() {
  struct stat st;
  if (lstat(TFTP_CLIENT_SOCK_PATH, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    fprintf(stderr, "tftpfetch: the fetch daemon is not running (no socket at %s); %s\n",
            TFTP_CLIENT_SOCK_PATH, kHowToStart);
    return 2;
  }
  if (secPeer_trusted(st.st_uid) == 0) {
    fprintf(stderr, "tftpfetch: %s belongs to uid %u, not to root: it is not the fetch daemon\n",
            TFTP_CLIENT_SOCK_PATH, static_cast<unsigned>(st.st_uid));
    return 2;
  }
  // A socket we may not write to is the daemon's refusal, not a stopped daemon.
  if (access(TFTP_CLIENT_SOCK_PATH, W_OK) != 0 && errno == EACCES) {
    fprintf(stderr, "tftpfetch: the fetch daemon's socket %s is closed to uid %u (mode %o)\n",
            TFTP_CLIENT_SOCK_PATH, static_cast<unsigned>(getuid()),
            static_cast<unsigned>(st.st_mode & 07777));
    return 2;
  }
  // A socket left behind by a daemon that has ended takes no datagrams.
  if (secPeer_answering(TFTP_CLIENT_SOCK_PATH) == 0) {
    fprintf(stderr,
            "tftpfetch: the fetch daemon is not running (%s is left from an earlier run); %s\n",
            TFTP_CLIENT_SOCK_PATH, kHowToStart);
    return 2;
  }
  return 0;
}

// The daemon cannot know our working folder: a relative LOCAL is made absolute here.
bool absoluteLocal(const char *local, char *out, size_t size) {
  if (local[0] == '/') return static_cast<size_t>(snprintf(out, size, "%s", local)) < size;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  return static_cast<size_t>(
             snprintf(out, size, "%s/%s", strcmp(cwd, "/") == 0 ? "" : cwd, local)) < size;
}

int usageError(const char *fmt, const char *arg) {
  fprintf(stderr, "tftpfetch: ");
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nTry 'tftpfetch --help'.\n");
  return 2;
}

// A platform.conf setting of the fetch daemon (a group), or "".
std::string platformGroup(const char *key) {
  FILE *f = fopen("/etc/handset/platform.conf", "re");
  std::string group;
  if (f == nullptr) return group;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    std::string l(line);
    if (const size_t hash = l.find('#'); hash != std::string::npos) l.resize(hash);
    const size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string t) {
      const size_t a = t.find_first_not_of(" \t\r\n\""), b = t.find_last_not_of(" \t\r\n\"");
      return a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
    };
    if (trim(l.substr(0, eq)) == key) group = trim(l.substr(eq + 1));
  }
  fclose(f);
  return group;
}

bool inGroup(const std::string &served) {
  char *end = nullptr;
  gid_t g = static_cast<gid_t>(strtoul(served.c_str(), &end, 10));
  if (served.empty() || *end != '\0') {
    const group *gr = getgrnam(served.c_str());
    if (gr == nullptr) return false;
    g = gr->gr_gid;
  }
  if (getgid() == g || getegid() == g) return true;
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == g) return true;
  return false;
}

// LOCAL's folder.
void folderOf(const char *local, char *dir, size_t size) {
  const char *slash = strrchr(local, '/');
  snprintf(dir, size, "%.*s", slash == local ? 1 : static_cast<int>(slash - local), local);
}

// A folder that is missing, or is no folder, said the same way whoever asked (root's
// request fails writing, another user's is refused when the folder is opened for it).
bool missingFolder(const char *dir, char *out, size_t size) {
  struct stat st;
  if (stat(dir, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    snprintf(out, size, "the folder %s does not exist", dir);
  } else if (!S_ISDIR(st.st_mode)) {
    snprintf(out, size, "%s is not a folder", dir);
  } else {
    return false;
  }
  return true;
}

// Why the daemon refused us, from what we can see ourselves: the handset's restriction,
// or what we may not do to LOCAL's folder or file.
void refusalCause(const char *local, int secureType, char *out, size_t size) {
  const std::string group = platformGroup("tftpd.served_group");
  if (getuid() != 0 && !group.empty() && !inGroup(group)) {
    snprintf(out, size, "this handset serves only root and group %s", group.c_str());
    return;
  }
  // Decrypted contents are for root, or for the group the handset names.
  const std::string decrypting = platformGroup("tftpd.decrypt_group");
  if (getuid() != 0 && secureType == TC_SECURE_ENCRYPTED &&
      (decrypting.empty() || !inGroup(decrypting))) {
    if (decrypting.empty())
      snprintf(out, size, "decrypted files are given only to root");
    else
      snprintf(out, size, "decrypted files are given only to root and group %s",
               decrypting.c_str());
    return;
  }
  char dir[TC_DST_FILE_SIZE + 1];
  folderOf(local, dir, sizeof dir);
  struct stat st;
  if (missingFolder(dir, out, size)) return;
  if (access(dir, X_OK) != 0)
    snprintf(out, size, "you may not open the folder %s: %s", dir, strerror(errno));
  else if (access(dir, W_OK) != 0)
    snprintf(out, size, "you may not create files in %s: %s", dir, strerror(errno));
  else if (getuid() != 0 && lstat(local, &st) == 0 && st.st_uid != getuid())
    snprintf(out, size, "%s belongs to another user (uid %u)", local,
             static_cast<unsigned>(st.st_uid));
  else
    snprintf(out, size, "the daemon refused the request; its log says why");
}

// What most likely went wrong, in words a person can act on; empty when the status
// says it all.
void likelyCause(int status, const char *local, int secureType, char *out, size_t size) {
  out[0] = '\0';
  switch (status) {
    case TFTP_BAD_REQUEST:
      refusalCause(local, secureType, out, size);
      return;
    case TFTP_DISK_FULL:
      snprintf(out, size, "the disk is full and the daemon keeps trying");
      return;
    case TFTP_WRITE_FAILED: {
      char dir[TC_DST_FILE_SIZE + 1];
      folderOf(local, dir, sizeof dir);
      struct stat st;
      struct statvfs vfs;
      if (stat(local, &st) == 0 && S_ISDIR(st.st_mode))
        snprintf(out, size, "%s is a folder: name a file in it", local);
      else if (missingFolder(dir, out, size))
        return;
      else if (statvfs(dir, &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0)
        snprintf(out, size, "%s is on a read-only file system", dir);
      else
        snprintf(out, size, "the daemon could not write in %s", dir);
      return;
    }
    case TFTP_TOO_LARGE_TO_VERIFY:
      snprintf(out, size,
               "secd verifies files up to its max_file_size (secd.conf; 64 MiB by default), and "
               "nothing was kept");
      return;
    case TFTP_NO_SECURE_SERVER:
      snprintf(out, size, "no trust list names the server, so %s holds the file unverified", local);
      return;
    case TFTP_ACCESS_VIOLATION:
      snprintf(out, size, "the server refused access; %s was left as it was", local);
      return;
    case TFTP_NOT_IN_CTL:
      snprintf(out, size, "no server is configured, or the trust list names none of them");
      return;
    case TFTP_TIMED_OUT:
    case TFTP_TIMED_OUT_KERNEL:
      // The daemon has tried each of its servers in turn by the time it answers this.
      snprintf(out, size,
               "no server answered, each tried in turn: they may be down or unreachable");
      return;
    default:
      return;
  }
}

volatile sig_atomic_t interrupted = 0;
void onInterrupt(int) {
  interrupted = 1;
}

// Runs the blocking fetch call in a thread and, while it waits, shows on standard error
// how far the fetch is (percentage, bytes, rate, time left), that secd verifies a signed
// file once it has arrived, or that the daemon is busy with another request; on success
// a last line at 100 % with the time the whole took. Ctrl-C ends the wait (the daemon
// finishes what it started) and removes the call's endpoint.
template <typename Call>
int callWatched(const Call &call, const char *remote, const char *local, bool secure,
                const int *status) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old);  // the worker never sees them
  // A thread of the C library's: std::thread's would bring the C++ runtime's exceptions.
  struct Job {
    const Call &call;
    int rc = -1;
    std::atomic<bool> done{false};
  } job{call};
  pthread_t worker;
  const bool started = pthread_create(
                           &worker, nullptr,
                           [](void *arg) -> void * {
                             auto *j = static_cast<Job *>(arg);
                             j->rc = j->call();
                             j->done = true;
                             return nullptr;
                           },
                           &job) == 0;
  if (!started) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    fputs("tftpfetch: cannot start the fetch's thread\n", stderr);
    return -1;
  }
  std::atomic<bool> &done = job.done;
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;  // no SA_RESTART: the wait below ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  tftpc::FetchWatch watch(remote, local, secure, secClock_monoMs());
  const auto show = [](const std::string &text) { fputs(text.c_str(), stderr); };
  while (!done) {
    // Looked at often, so the moment a transfer ends (and secd starts) is seen.
    poll(nullptr, 0, 50);
    if (interrupted) {
      show(watch.stopped());
      char endpoint[64];
      snprintf(endpoint, sizeof endpoint, "/usr/tmp/%d", static_cast<int>(getpid()));
      secSock_unbindFixed(endpoint, nullptr);  // both of the call's names
      _exit(130);
    }
    if (done) break;
    const int64_t now = secClock_monoMs();
    // How far the daemon's transfer is, from the transfer program's progress file.
    tftp::Progress progress;
    show(watch.step(now, tftp::readProgress(&progress) ? &progress : nullptr));
  }
  pthread_join(worker, nullptr);
  const int rc = job.rc;
  show(watch.end(secClock_monoMs(), rc == 0 && *status == TFTP_OK));
  return rc;
}

constexpr int kQueryWaitS = 300;

// A server query of our own: the fetch call only knows TC_REQUEST.
int queryServer(int slot, bool quiet) {
  char path[64];
  snprintf(path, sizeof path, "/usr/tmp/%d", static_cast<int>(getpid()));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un daemon;
  const socklen_t daemonLen = secSock_address(&daemon, TFTP_CLIENT_SOCK_PATH);
  // As the fetch call binds its endpoint: by rename, owner-only, credentials first.
  const int on = 1;
  SecSockName name;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      secSock_bindFixed(fd, path, 0600, SEC_SOCK_ENDPOINT, &name) < 0) {
    fprintf(stderr, "tftpfetch: cannot bind %s: %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  char warning[512];
  if (secSock_squatterText(&name, path, warning, sizeof warning) != 0)
    syslog(LOG_WARNING, "tftpfetch: %s", warning);
  TftpClientMsg m{};
  m.msgType = TC_SERVER;
  m.wantReply = 1;
  m.serverSel = slot;
  int rc = 1;
  int64_t uid = -1;
  // Connected: only the daemon's socket can answer, and its answer must come from root.
  if (connect(fd, reinterpret_cast<sockaddr *>(&daemon), daemonLen) != 0 ||
      send(fd, &m, sizeof m, 0) < 0) {
    fprintf(stderr, "tftpfetch: cannot reach the fetch daemon: %s\n", strerror(errno));
  } else {
    pollfd p{fd, POLLIN, 0};
    // The daemon serves one request at a time: a running fetch may hold the query up,
    // and a wait that long is said at once rather than sat through in silence.
    int ready = poll(&p, 1, 1000);
    if (ready == 0) {
      if (!quiet)
        fprintf(stderr,
                "tftpfetch: the fetch daemon is busy with another request; waiting for it "
                "(at most %d s)\n",
                kQueryWaitS);
      ready = poll(&p, 1, (kQueryWaitS - 1) * 1000);
    }
    if (ready <= 0 || secPeer_recv(fd, &m, sizeof m, 0, nullptr, nullptr, &uid) < 0) {
      fprintf(stderr, "tftpfetch: no answer from the fetch daemon within %d s\n", kQueryWaitS);
    } else if (secPeer_trusted(uid) == 0) {
      fprintf(stderr,
              "tftpfetch: an answer from uid %lld, not from the fetch daemon, was refused\n",
              static_cast<long long>(uid));
    } else if (m.status == TFTP_EXITING) {
      fprintf(stderr, "tftpfetch: the fetch daemon is exiting\n");
    } else {
      m.serverAddr[sizeof m.serverAddr - 1] = '\0';
      // Success is an address: an empty slot or a failed look-up is said as a failure.
      if (m.status != TFTP_OK)
        fprintf(stderr, "tftpfetch: server %d: status %d (%s)\n", slot, m.status,
                statusText(m.status));
      else if (strcmp(m.serverAddr, "0.0.0.0") == 0)
        fprintf(stderr, "tftpfetch: server %d: none; the platform's settings name no server %d\n",
                slot, slot);
      else
        printf("server %d: %s (status %d: %s)\n", slot, m.serverAddr, m.status,
               statusText(m.status));
      rc = m.status == TFTP_OK && strcmp(m.serverAddr, "0.0.0.0") != 0 ? 0 : 1;
    }
  }
  close(fd);
  secSock_unbindFixed(path, &name);
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  static const option longOpts[] = {
      {"signed", no_argument, nullptr, 's'},
      {"encrypted", no_argument, nullptr, 'e'},
      {"load-server", no_argument, nullptr, 'l'},
      {"priority", required_argument, nullptr, 'p'},
      {"no-wait", no_argument, nullptr, 'n'},
      {"server", required_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"quiet", no_argument, nullptr, 'q'},
      {"verbose", no_argument, nullptr, 'v'},
      {nullptr, 0, nullptr, 0},
  };
  int secureType = TC_SECURE_NONE, serverSel = 0, wait = 1;
  int64_t priority = 0, slot = -1;
  bool ownPriority = true, quiet = false, verbose = false;
  opterr = 0;  // one line per mistake: ours, naming the option
  for (int c; (c = getopt_long(argc, argv, ":selp:nhqv", longOpts, nullptr)) != -1;) {
    switch (c) {
      case 'q':
        quiet = true;
        break;
      case 'v':
        verbose = true;
        break;
      case 's':
        if (secureType == TC_SECURE_ENCRYPTED)
          return usageError("%s", "--signed and --encrypted exclude each other");
        secureType = TC_SECURE_SIGNED;
        break;
      case 'e':
        if (secureType == TC_SECURE_SIGNED)
          return usageError("%s", "--signed and --encrypted exclude each other");
        secureType = TC_SECURE_ENCRYPTED;
        break;
      case 'l':
        serverSel = 1;
        break;
      case 'p':
        if (!secNum_parse(optarg, -20, 19, &priority))
          return usageError("bad priority '%s' (-20..19)", optarg);
        ownPriority = false;
        break;
      case 'n':
        wait = 0;
        break;
      case 'S':
        if (!secNum_parse(optarg, 0, MAX_TFTP_SERVERS - 1, &slot))
          return usageError("bad server '%s' (0 or 1)", optarg);
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case 'V':
        secCli_version("tftpfetch");
        return 0;
      case ':':
        return usageError("option '%s' needs a value", argv[optind - 1]);
      default:
        return usageError("unknown option '%s'", argv[optind - 1]);
    }
  }
  const int rest = argc - optind;
  if (slot >= 0) {
    if (rest != 0) return usageError("%s", "--server takes no file names");
  } else if (rest != 2) {
    return usageError("%s", rest < 2 ? "REMOTE and LOCAL are needed" : "too many arguments");
  }
  if (const int rc = checkDaemon(); rc != 0) return rc;
  if (slot >= 0) return queryServer(static_cast<int>(slot), quiet);

  const char *remote = argv[optind];
  char local[TC_DST_FILE_SIZE + 1];
  if (strlen(remote) > 254) return usageError("%s", "REMOTE is longer than 254 characters");
  if (!absoluteLocal(argv[optind + 1], local, sizeof local) || strlen(local) > 256)
    return usageError("%s", "LOCAL is longer than 256 characters (as an absolute path)");
  if (verbose)
    fprintf(stderr, "tftpfetch: asking the fetch daemon for %s (%s) into %s\n", remote,
            secureType == TC_SECURE_SIGNED      ? "signed"
            : secureType == TC_SECURE_ENCRYPTED ? "signed and encrypted"
                                                : "plain",
            local);
  int status = -1;
  const auto call = [&] {
    return ownPriority ? GetFileUsingTFTP(remote, local, wait, secureType, serverSel, &status)
                       : GetFileUsingTFTPWithPriority(remote, local, wait, secureType, serverSel,
                                                      static_cast<int>(priority), &status);
  };
  // A person at a terminal sees the wait; a script gets the outcome alone.
  const int rc = wait == 1 && !quiet && isatty(STDERR_FILENO) == 1
                     ? callWatched(call, remote, local, secureType != TC_SECURE_NONE, &status)
                     : call();
  if (wait == 0) {
    if (rc != 0) {
      fprintf(stderr, "tftpfetch: the request could not be sent\n");
      return 1;
    }
    printf("requested %s into %s\n", remote, local);
    return 0;
  }
  if (rc != 0) {
    fprintf(stderr, "tftpfetch: no answer from the fetch daemon (it may be exiting)\n");
    return 1;
  }
  if (status == TFTP_OK) {
    if (!quiet) printf("fetched %s into %s\n", remote, local);
    return 0;
  }
  // The cause first, where there is one: it is what a person acts on; the status and its
  // text after it, for the log and for scripts that match them.
  char cause[512];
  likelyCause(status, local, secureType, cause, sizeof cause);
  if (cause[0] != '\0')
    fprintf(stderr, "tftpfetch: %s: %s (status %d: %s)\n", remote, cause, status,
            statusText(status));
  else
    fprintf(stderr, "tftpfetch: %s: status %d (%s)\n", remote, status, statusText(status));
  return 1;
}
