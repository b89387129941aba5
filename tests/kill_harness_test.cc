// SIGKILL at random moments of a fetch, with the production programs (tftpClient, the
// transfer program, tftpd-hpa and the reference secd): the daemon, secd, the transfer
// program's privileged part and its network part, each in turn, during a plain fetch
// and during a signed one that replaces a verified copy. After every kill the
// destination holds the old file or the new one byte for byte, nothing else is left once
// the killed program is back, no kill holds the daemon longer than its bound, and the
// next fetch succeeds.
//
// KILL_TRIALS (default 2) trials per victim and kind, releases of KILL_BYTES (1 MiB);
// bench/kill_harness.sh runs more and prints the figures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

using Clock = std::chrono::steady_clock;

enum class Victim { kDaemon, kSecd, kPrivileged, kNetwork };
const char *NameOf(Victim v) {
  switch (v) {
    case Victim::kDaemon:
      return "daemon";
    case Victim::kSecd:
      return "secd";
    case Victim::kPrivileged:
      return "transfer, privileged part";
    case Victim::kNetwork:
      return "transfer, network part";
  }
  return "?";
}

constexpr const char *kOut = "/tmp/out";
// Longest a kill may hold the daemon before its answer: a transfer's end is seen at its
// SIGCHLD, secd's within a quarter second; the rest is a loaded machine's margin.
constexpr int64_t kBoundMs = 5000;

struct Figures {
  int trials = 0, hit = 0, kept = 0, replaced = 0, leftovers = 0, nextOk = 0;
  int64_t longestMs = 0;
};

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Processes named "tftp" whose parent is ppid.
std::vector<pid_t> TransferChildrenOf(pid_t ppid) {
  std::vector<pid_t> pids;
  DIR *d = opendir("/proc");
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string stat = handset::HandsetTest::ReadFile(dir + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || state == 'Z') continue;
    if (parent == ppid && handset::HandsetTest::ReadFile(dir + "/comm") == "tftp\n")
      pids.push_back(atoi(e->d_name));
  }
  if (d != nullptr) closedir(d);
  return pids;
}

bool AnyTransfer() {
  DIR *d = opendir("/proc");
  bool found = false;
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr && !found;) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    found = handset::HandsetTest::ReadFile(std::string("/proc/") + e->d_name + "/comm") == "tftp\n";
  }
  if (d != nullptr) closedir(d);
  return found;
}

std::string RandomBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t at = 0; at < n;) {
    const ssize_t got = getrandom(&s[at], n - at, 0);
    if (got > 0) at += static_cast<size_t>(got);
  }
  return s;
}

class KillHarnessTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    log_setProgName("killtest");
    MakeSecdKeys();
    StartSecd();
    WritePlatformConf(
        "network.readable = yes\nnetwork.first_pair = 127.0.0.2\nwlan.mac = 00AABBCCDDEE\n");
    StartTftpd();
    Tool({"ctl", "--key", "/keys/root", "--version", "1", "--server", "127.0.0.2", "--signer",
          "/keys/signer.pub", "/srv/tftp/CTLQXN00AABBCCDDEE.tlv"});
    daemon_ = StartDaemon();
    ASSERT_EQ(secReq_CTLupdate(nullptr), CTL_UPD_OK_INITIAL);
    mkdir(kOut, 0755);
    const char *n = getenv("KILL_TRIALS");
    trials_ = n != nullptr && atoi(n) > 0 ? atoi(n) : 2;
    const char *b = getenv("KILL_BYTES");
    bytes_ = b != nullptr && atol(b) > 0 ? static_cast<size_t>(atol(b)) : 1 << 20;
  }
  void TearDown() override {
    DaemonTest::TearDown();
    secReq_closeClient();
  }
  void StartSecd(const std::vector<std::string> &env = {}) {
    secd_ = Start({SECD_BIN}, env);
    // Generous: secd's start under emulation on a busy two-core machine takes seconds.
    ASSERT_TRUE(handset::WaitUntil([] { return secReq_LookupSrvr("127.0.0.9", 1) != 1; },
                                   handset::Millis(30000)))
        << secd_.errors();
  }
  // The next release on the server: plain data.bin, or fw.bin.sgn signed as version v.
  std::string Serve(bool signedFile) {
    const std::string body = RandomBytes(bytes_) + std::to_string(++version_) + "\n";
    if (!signedFile) {
      WriteFile("/srv/tftp/data.bin", body);
      return body;
    }
    WriteFile("/tmp/in", body);
    Tool({"sign", "--key", "/keys/signer", "--version", std::to_string(version_), "--name",
          "fw.bin.sgn", "/tmp/in", "/srv/tftp/fw.bin.sgn"});
    return body;
  }
  static std::string Local(bool signedFile) {
    return std::string(kOut) + (signedFile ? "/fw.bin" : "/data.bin");
  }
  static TftpClientMsg Request(bool signedFile) {
    return FetchRequest(signedFile ? "fw.bin" : "data.bin", Local(signedFile), signedFile ? 1 : 0);
  }
  // A fetch with no kill: its status and how long it took.
  int CleanFetch(bool signedFile, int64_t *ms) {
    Requester r("/tmp/kclean");
    const auto t0 = Clock::now();
    r.Send(Request(signedFile));
    auto a = r.Receive(30000);
    *ms = MsSince(t0);
    return a ? a->status : -1;
  }
  // What a kill may leave, found: anything in kOut but the two destinations, a
  // temporary of the path records, a note of the daemon's, a transfer still running.
  static std::vector<std::string> Leftovers() {
    std::vector<std::string> found;
    for (const auto &n : handset::Entries(kOut))
      if (n != "data.bin" && n != "fw.bin") found.push_back(std::string(kOut) + "/" + n);
    for (const auto &n : handset::Entries("/run/tftp"))
      if (n[0] == '.') found.push_back("/run/tftp/" + n);
    for (const auto &n : handset::Entries("/run"))
      if (n.rfind("tftp.progress", 0) == 0) found.push_back("/run/" + n);
    for (const auto &n : handset::Entries("/etc/handset/tftpd"))
      found.push_back("/etc/handset/tftpd/" + n);
    // A part whose partner was killed ends by its death signal, a moment after the answer
    // (seconds under emulation on a busy machine): only one that stays is left behind.
    if (!handset::WaitUntil([] { return !AnyTransfer(); }, handset::Millis(10000)))
      found.push_back("a transfer program still running");
    return found;
  }
  // The victim's pid now, 0 when it is not running.
  pid_t Find(Victim v) const {
    switch (v) {
      case Victim::kDaemon:
        return daemon_.pid();
      case Victim::kSecd:
        return secd_.pid();
      case Victim::kPrivileged: {
        const auto p = TransferChildrenOf(daemon_.pid());
        return p.empty() ? 0 : p[0];
      }
      case Victim::kNetwork: {
        // The privileged part's child of an identity of its own (a sanitizer's helper is
        // a child of the same name too, and root's).
        const auto p = TransferChildrenOf(daemon_.pid());
        if (p.empty()) return 0;
        for (pid_t n : TransferChildrenOf(p[0])) {
          struct stat st;
          if (stat(("/proc/" + std::to_string(n)).c_str(), &st) == 0 && st.st_uid != 0) return n;
        }
        return 0;
      }
    }
    return 0;
  }

  // One trial: the fetch asked, victim killed after delayMs (when it runs then).
  void Trial(Victim v, bool signedFile, int64_t delayMs, Figures *f) {
    const std::string before = ReadFile(Local(signedFile));
    const std::string next = Serve(signedFile);
    ++f->trials;
    Requester r("/tmp/kreq");
    r.Send(Request(signedFile));
    const auto t0 = Clock::now();
    pid_t pid = 0;
    // The transfer's parts exist only while it runs: wait for them up to the moment, then
    // while the fetch is unanswered (one answered by then has nothing left to kill).
    std::optional<TftpClientMsg> answered;
    while (MsSince(t0) < delayMs || (pid = Find(v)) == 0) {
      const int64_t ms = MsSince(t0);
      if (ms >= delayMs + 2000 || (ms >= delayMs && (answered = r.Receive(0)))) break;
      usleep(2000);
    }
    if (pid == 0 && !answered) pid = Find(v);
    bool hit = false;
    if (pid > 0 && kill(pid, SIGKILL) == 0) {
      hit = true;
      ++f->hit;
    }
    const auto killedAt = Clock::now();
    if (v == Victim::kDaemon) {
      daemon_.wait();
      // Its transfer ends with it.
      EXPECT_TRUE(handset::WaitUntil([] { return !AnyTransfer(); }, handset::Millis(10000)))
          << "a transfer outlived its daemon";
      daemon_ = StartDaemon();
    } else {
      if (v == Victim::kSecd && hit) {
        secd_.wait();
        StartSecd();
      }
      auto a = answered ? answered : r.Receive(static_cast<int>(kBoundMs) + 125000);
      EXPECT_TRUE(a) << NameOf(v) << ": no answer";
      if (hit) f->longestMs = std::max(f->longestMs, MsSince(killedAt));
    }
    const std::string now = ReadFile(Local(signedFile));
    if (now == before) {
      ++f->kept;
    } else if (now == next) {
      ++f->replaced;
    } else {
      ADD_FAILURE() << NameOf(v) << ": the destination is neither the old file nor the new one ("
                    << now.size() << " bytes)";
    }
    const auto left = Leftovers();
    f->leftovers += static_cast<int>(left.size());
    for (const auto &l : left) ADD_FAILURE() << NameOf(v) << ": left " << l;
    int64_t ms = 0;
    const int status = CleanFetch(signedFile, &ms);
    if (status == TFTP_OK && ReadFile(Local(signedFile)) == next) ++f->nextOk;
    EXPECT_EQ(status, TFTP_OK) << NameOf(v) << ": the next fetch";
  }

  int trials_ = 2;
  size_t bytes_ = 1 << 20;  // each release's size
  int version_ = 0;
};

TEST_F(KillHarnessTest, a_kill_of_any_process_at_any_moment_leaves_the_old_or_new_file) {
  // The verified copy each signed trial replaces, and a plain one, in place first; the
  // clean fetch's time sets the range of the kill's moment.
  std::map<bool, int64_t> spanMs;
  for (bool signedFile : {false, true}) {
    Serve(signedFile);
    ASSERT_EQ(CleanFetch(signedFile, &spanMs[signedFile]), TFTP_OK);
  }
  unsigned seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) seed = static_cast<unsigned>(getpid());
  srandom(seed);
  printf(
      "kill harness: %d trials per victim and kind, seed %u; a clean plain fetch %lld ms, a "
      "signed one %lld ms\n",
      trials_, seed, static_cast<long long>(spanMs[false]), static_cast<long long>(spanMs[true]));
  for (Victim v : {Victim::kDaemon, Victim::kSecd, Victim::kPrivileged, Victim::kNetwork}) {
    for (bool signedFile : {false, true}) {
      Figures f;
      for (int i = 0; i < trials_; ++i) {
        const int64_t span = spanMs[signedFile] + 20;
        Trial(v, signedFile, random() % span, &f);
        if (HasFatalFailure()) return;
      }
      EXPECT_LE(f.longestMs, kBoundMs) << NameOf(v) << " held the daemon";
      printf(
          "%-27s %-6s trials %3d killed %3d  old kept %3d  new in place %3d  left %d  "
          "next fetch ok %3d  longest answer after the kill %lld ms\n",
          NameOf(v), signedFile ? "signed" : "plain", f.trials, f.hit, f.kept, f.replaced,
          f.leftovers, f.nextOk, static_cast<long long>(f.longestMs));
    }
  }
}

// The order of the writes, traced (strace -ff -y on the daemon and secd, children
// followed) through one plain and one signed fetch: every rename in a process comes
// after a sync of a file in it and before a sync of a folder, before its next rename.
// /run is a memory file system, where nothing is to be made durable.
TEST_F(KillHarnessTest, every_rename_follows_a_sync_of_its_file_and_precedes_its_folders) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace (scripts/install-deps.sh)";
  // The leak check at exit traces its own process, which a traced process cannot be.
  const std::vector<std::string> untraced = {"ASAN_OPTIONS=detect_leaks=0"};
  daemon_.signal(SIGTERM);
  daemon_.wait();
  secd_.signal(SIGTERM);
  secd_.wait();
  StartSecd(untraced);
  daemon_ = StartDaemon(untraced);
  const std::string d = std::to_string(daemon_.pid()), s = std::to_string(secd_.pid());
  handset::Process tracer = Start({"/usr/bin/strace", "-ff", "-y", "-qq", "-e",
                                   "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                                   "/tmp/trace", "-p", d, "-p", s});
  const auto traced = [&] {
    const std::string st = ReadFile("/proc/" + d + "/status");
    return st.find("TracerPid:\t0\n") == std::string::npos && !st.empty();
  };
  if (!handset::WaitUntil(traced, handset::Millis(5000))) {
    tracer.signal(SIGKILL);
    tracer.wait();
    GTEST_SKIP() << "strace cannot trace here: " << tracer.errors();
  }
  for (bool signedFile : {false, true}) {
    Serve(signedFile);
    int64_t ms = 0;
    ASSERT_EQ(CleanFetch(signedFile, &ms), TFTP_OK);
  }
  tracer.signal(SIGINT);
  tracer.wait();
  int renames = 0;
  for (const auto &name : handset::Entries("/tmp")) {
    if (name.rfind("trace.", 0) != 0) continue;
    std::istringstream in(ReadFile("/tmp/" + name));
    bool fileSynced = false;
    std::string open;  // a rename still waiting for its folder's sync
    for (std::string line; std::getline(in, line);) {
      if (line.find(" = -1 ") != std::string::npos || line.find("/run/") != std::string::npos)
        continue;
      if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
        const size_t a = line.find('<'), b = line.find('>', a);
        const std::string path = a == std::string::npos ? "" : line.substr(a + 1, b - a - 1);
        // A folder now, or a staging folder (removed by now).
        struct stat st;
        const bool staging = path.find("/.tftpd.") != std::string::npos &&
                             path.find('/', path.find("/.tftpd.") + 1) == std::string::npos;
        if (staging || (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
          open.clear();
        } else {
          fileSynced = true;
        }
        continue;
      }
      if (line.rfind("rename", 0) != 0) continue;
      ++renames;
      EXPECT_TRUE(open.empty()) << name << ": the folder of " << open << " never synced";
      EXPECT_TRUE(fileSynced) << name << ": " << line << " with no file synced before it";
      fileSynced = false;
      open = line;
    }
    EXPECT_TRUE(open.empty()) << name << ": the folder of " << open << " never synced";
  }
  // The transfer's into place, the verified copy's, secd's of its copy and its version
  // record, the daemon's notes.
  EXPECT_GE(renames, 4);
  printf("%d renames traced, each between a sync of its file and one of its folder\n", renames);
}

}  // namespace
}  // namespace tftpdtest
