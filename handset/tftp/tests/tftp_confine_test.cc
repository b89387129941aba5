// The transfer program's network part: who it runs as, what its filter lets through, and
// the progress file that the privileged part keeps in root's /run.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "confine.h"
#include "progress_file.h"
#include "tftp_receiver.h"
#include "tftp_fixture.h"

namespace tftptest {
namespace {

namespace confine = tftp::confine;

#ifdef SYS_mmap2
constexpr long SYS_mmap2_or_mmap = SYS_mmap2;
#else
constexpr long SYS_mmap2_or_mmap = SYS_mmap;
#endif

using handset::ChildOf;
using handset::Entries;
using handset::ProcStatus;

// The transfer program logs as "tftp[PID]".
bool IsTransferProgram(const handset::SyslogLine &l) {
  return l.ident.rfind("tftp[", 0) == 0;
}

bool Unfiltered(const handset::HandsetTest &t) {
  for (const auto &l : t.Syslog())
    if (IsTransferProgram(l) &&
        l.text.find("no seccomp filters in this kernel") != std::string::npos)
      return true;
  return false;
}

// A server that sends one block and then waits, until released.
struct SlowServer {
  std::atomic<bool> sent{false}, release{false};
  Peer peer;
  SlowServer()
      : peer("127.0.0.3", [this](Peer &p) {
          if (!p.Receive()) return;
          p.Send(Data(1, std::string(512, 's')));
          if (p.ReceiveOnTid()) sent = true;
          handset::WaitUntil([this] { return release.load(); }, handset::Millis(8000));
          p.Send(Data(2, "end"));
          p.ReceiveOnTid();
        }) {}
};

// Starts /sbin/tftp as uid:gid (0: as root), with no supplementary groups.
pid_t StartAs(uid_t uid, const std::string &local) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                     setresuid(uid, uid, uid) != 0))
      _exit(126);
    execl("/sbin/tftp", "/sbin/tftp", "-s", "127.0.0.3", "f", local.c_str(), "0",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

handset::ExitStatus Reap(pid_t pid) {
  handset::ExitStatus st;
  int s = 0;
  for (int i = 0; i < 1000; ++i) {
    if (waitpid(pid, &s, WNOHANG) == pid) {
      st.exited = WIFEXITED(s);
      st.code = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
      st.signal = WIFSIGNALED(s) ? WTERMSIG(s) : 0;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &s, 0);
  st.timedOut = true;
  return st;
}

class ConfineTest : public TftpTest {};

// While the fetch waits on a slow server, the process that reads its datagrams has no
// root, no capabilities, no way to gain any, and the filter; the privileged part that
// renames holds no network socket. For a fetch root starts and for a user's.
TEST_F(ConfineTest, the_network_part_runs_unprivileged_and_filtered) {
  mkdir("/tmp/user", 0755);
  ASSERT_EQ(chown("/tmp/user", 65534, 65534), 0);
  struct Case {
    const char *who;
    uid_t startAs;
    const char *local;
  } const cases[] = {{"started by root", 0, "/tmp/f"}, {"started by a user", 65534, "/tmp/user/f"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    SlowServer server;
    const pid_t fetch = StartAs(c.startAs, c.local);
    ASSERT_TRUE(handset::WaitUntil([&] { return server.sent.load(); }, handset::Millis(3000)));
    const pid_t net = ChildOf(fetch);
    ASSERT_NE(net, 0);
    auto st = ProcStatus(net);
    // Root's fetch reads the network as an identity of its own; a user's as the user.
    const std::string id =
        std::to_string(c.startAs == 0 ? confine::reservedIdHere(confine::kReservedIdBase, net,
                                                                "/proc/self/uid_map")
                                      : c.startAs);
    const std::string ids = id + "\t" + id + "\t" + id + "\t" + id;
    EXPECT_EQ(st["Uid"], ids);
    EXPECT_EQ(st["Gid"], ids);
    EXPECT_EQ(st["Groups"], "");
    EXPECT_EQ(st["NoNewPrivs"], "1");
    for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
      EXPECT_EQ(st[set], "0000000000000000") << set;
    // Root's fetch also empties the bounding set; a user's has nothing to drop it with,
    // and without execve and with no_new_privs it can give nothing back.
    if (c.startAs == 0) {
      EXPECT_EQ(st["CapBnd"], "0000000000000000");
    }
    // Where this kernel lets a process install a filter, a missing one is a fault;
    // elsewhere (qemu-user keeps seccomp from its guests) the program must say so.
    const bool filtered = st["Seccomp"] == "2";
    EXPECT_TRUE(filtered || !handset::SeccompAvailable()) << "Seccomp: " << st["Seccomp"];
    if (!filtered) {
      EXPECT_TRUE(Unfiltered(*this)) << "no filter, and the log does not say so";
    }
    // The privileged part keeps the file, not the network socket (a syslog socket may
    // be there, under qemu).
    const std::string udp = ReadFile("/proc/net/udp");
    const std::string fds = "/proc/" + std::to_string(fetch) + "/fd";
    DIR *d = opendir(fds.c_str());
    ASSERT_NE(d, nullptr);
    int sockets = 0;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
      char target[256] = {};
      if (readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
      const std::string t = target;
      if (t.rfind("socket:[", 0) != 0) continue;
      ++sockets;
      std::string inode = " ";  // built in place: GCC 12 -O3 warns of overlap in "x" + string
      inode.append(t, 8, t.size() - 9).push_back(' ');
      EXPECT_EQ(udp.find(inode), std::string::npos) << "a UDP socket: " << e->d_name;
    }
    closedir(d);
    EXPECT_NE(udp.find(" 0300007F:0045 "), std::string::npos) << "the server's socket is listed";
    EXPECT_LE(sockets, 1);
    server.release = true;
    const auto end = Reap(fetch);
    EXPECT_TRUE(end.exited && end.code == 0) << end.describe();
    EXPECT_EQ(ReadFile(c.local), std::string(512, 's') + "end");
    if (!filtered) GTEST_SKIP() << "no seccomp here (qemu-user keeps it from its guests)";
  }
}

// Runs fn in a child under the network part's filter; how the child ended.
template <typename Fn>
handset::ExitStatus UnderFilter(const confine::Descriptors &fds, Fn fn, bool *available) {
  int ready[2];
  EXPECT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    char r = 'n';
    // The pipe that says whether the filter is on stands for the report pipe.
    confine::Descriptors with = fds;
    with.report = ready[1];
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
        confine::installFilter(with) == confine::FilterResult::kInstalled)
      r = 'y';
    // Raw calls from here on: the filter refuses the C library's and sanitizers' extras.
    syscall(SYS_write, ready[1], &r, 1);
    if (r != 'y') syscall(SYS_exit_group, 0);
    fn();
    syscall(SYS_exit_group, 0);
  }
  close(ready[1]);
  char r = 'n';
  *available = read(ready[0], &r, 1) == 1 && r == 'y';
  close(ready[0]);
  return Reap(pid);
}

// The filter lets the loop's calls through on its own descriptors and kills the process
// at anything else: another program, another file, another descriptor, a new socket.
TEST_F(ConfineTest, the_filter_kills_any_call_outside_the_loop) {
  int sv[2], file[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  ASSERT_EQ(pipe(file), 0);
  const confine::Descriptors fds{sv[0], file[1], -1};
  bool available = false;
  const auto allowed = UnderFilter(
      fds,
      [&] {
        timespec ts;
        syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
        syscall(SYS_write, file[1], "x", 1);
        syscall(SYS_sendto, sv[0], "d", 1, 0, nullptr, 0);
        if (confine::kStderrAllowed) syscall(SYS_write, 2, "", 0);
      },
      &available);
  ASSERT_TRUE(available || !handset::SeccompAvailable()) << "the filter could not be installed";
  if (!available) GTEST_SKIP() << "no seccomp here (qemu-user keeps it from its guests)";
  EXPECT_TRUE(allowed.exited && allowed.code == 0) << allowed.describe();

  static const char *const kArgv[] = {"/bin/true", nullptr};
  struct Case {
    const char *what;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"execve", [] { syscall(SYS_execve, "/bin/true", kArgv, nullptr); }},
      {"openat", [] { syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY); }},
      {"write to another descriptor", [] { syscall(SYS_write, 1, "x", 1); }},
      {"send on another descriptor", [&] { syscall(SYS_sendto, sv[1], "d", 1, 0, nullptr, 0); }},
      {"socket", [] { syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0); }},
      {"kill", [] { syscall(SYS_kill, 1, SIGCONT); }},
      {"setuid", [] { syscall(SYS_setuid, 0); }},
      {"unlink", [] { syscall(SYS_unlinkat, AT_FDCWD, "/tmp/x", 0); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto st = UnderFilter(fds, c.call, &available);
    EXPECT_EQ(st.signal, SIGSYS) << st.describe();
  }
}

// The filter's program as the kernel reads it: for this build's architecture (x86_64 or
// 32-bit ARM EABI), the loop's calls on its own descriptors pass, anything else, any
// other architecture (and x32) is killed. Run through a small classic-BPF reader, so the
// ARM half checks the ARM program under qemu too.
uint32_t RunFilter(const sock_filter *prog, size_t n, const seccomp_data &d) {
  uint32_t a = 0;
  for (size_t pc = 0; pc < n; ++pc) {
    const sock_filter &i = prog[pc];
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS: {
        uint32_t v;
        memcpy(&v, reinterpret_cast<const uint8_t *>(&d) + i.k, sizeof v);
        a = v;
        break;
      }
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == i.k ? i.jt : i.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= i.k ? i.jt : i.jf;
        break;
      case BPF_RET | BPF_K:
        return i.k;
      default:
        ADD_FAILURE() << "instruction " << i.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the program runs off its end";
  return 0;
}

// Root's network part takes the reserved id of its pid wherever the user namespace maps
// it, the second range's only where it maps that alone (a normal user's sandbox).
TEST(ConfineIdentity, the_reserved_id_is_the_one_the_namespace_maps) {
  const struct {
    const char *what, *map;
    pid_t pid;
    uint32_t id;
  } cases[] = {
      {"the initial namespace", "         0          0 4294967295\n", 123, 0x70000000u + 123},
      {"a normal user's sandbox", "0 1000 1\n1 100000 65535\n", 123, 40123},
      {"a normal user's sandbox, a large pid", "0 1000 1\n1 100000 65535\n", 25000, 45000},
      {"a map with the range", "0 0 65536\n1879048192 200000 4194304\n", 77, 0x70000000u + 77},
      {"root alone: neither, so the drop fails", "0 1000 1\n", 5, 0x70000000u + 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(confine::reservedIdIn(confine::kReservedIdBase, c.pid, c.map), c.id);
  }
}

TEST(ConfineFilter, the_program_passes_the_loops_calls_only) {
  sock_filter prog[confine::kMaxFilter];
  const confine::Descriptors fds{3, 4, 5};
  const size_t n = confine::buildFilter(fds, prog);
  ASSERT_LE(n, confine::kMaxFilter);
  const auto verdict = [&](long nr, uint64_t arg0, uint32_t arch = confine::filterArch()) {
    seccomp_data d{};
    d.nr = static_cast<int>(nr);
    d.arch = arch;
    d.args[0] = arg0;
    return RunFilter(prog, n, d) & SECCOMP_RET_ACTION_FULL;
  };
  struct Case {
    const char *what;
    long nr;
    uint64_t arg0;
    bool allowed;
  };
  const Case cases[] = {
      {"recvfrom on the socket", SYS_recvfrom, 3, true},
      {"recvmsg on the socket", SYS_recvmsg, 3, true},
      {"sendto on the socket", SYS_sendto, 3, true},
      {"sendto elsewhere", SYS_sendto, 4, false},
      {"ppoll", SYS_ppoll, 0, true},
#ifdef SYS_ppoll_time64
      {"ppoll_time64", SYS_ppoll_time64, 0, true},
      {"clock_gettime64", SYS_clock_gettime64, 0, true},
      {"fstatfs64 on the file", SYS_fstatfs64, 4, true},
#endif
      {"clock_gettime", SYS_clock_gettime, 0, true},
      {"write to the file", SYS_write, 4, true},
      {"write to the report", SYS_write, 5, true},
      {"write to standard error (sanitizer builds only)", SYS_write, 2, confine::kStderrAllowed},
      {"write to standard output", SYS_write, 1, false},
      {"write to the socket", SYS_write, 3, false},
      {"fstatfs on the file", SYS_fstatfs, 4, true},
      {"fstatfs elsewhere", SYS_fstatfs, 3, false},
      {"exit_group", SYS_exit_group, 0, true},
      {"rt_sigreturn", SYS_rt_sigreturn, 0, true},
      {"execve", SYS_execve, 0, false},
      {"openat", SYS_openat, 0, false},
      {"socket", SYS_socket, 0, false},
      {"connect", SYS_connect, 3, false},
      {"mmap", SYS_mmap2_or_mmap, 0, false},
      {"mprotect", SYS_mprotect, 0, false},
      {"ptrace", SYS_ptrace, 0, false},
      {"kill", SYS_kill, 0, false},
      {"setuid", SYS_setuid, 0, false},
      {"read", SYS_read, 3, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(verdict(c.nr, c.arg0), c.allowed ? SECCOMP_RET_ALLOW : SECCOMP_RET_KILL_PROCESS)
        << c.what;
  }
  // The descriptor's low word counts, as the kernel reads an int.
  EXPECT_EQ(verdict(SYS_write, 4 | (1ull << 32)), SECCOMP_RET_ALLOW);
  // Another architecture's numbers mean other calls.
  const uint32_t other =
      confine::filterArch() == AUDIT_ARCH_ARM ? AUDIT_ARCH_X86_64 : AUDIT_ARCH_I386;
  EXPECT_EQ(verdict(SYS_write, 4, other), SECCOMP_RET_KILL_PROCESS);
#if defined(__x86_64__)
  EXPECT_EQ(verdict(0x40000000 | SYS_write, 4), SECCOMP_RET_KILL_PROCESS) << "x32";
#endif
}

// The second wall holds without a filter: once limited, an unprivileged process opens
// no file, makes no socket and starts no process.
TEST_F(ConfineTest, limited_resources_allow_no_new_descriptor_or_process) {
  const int result = handset::RunAsNobody([] {
    if (confine::limitResources() != 0) return 1;
    if (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0 || errno != EMFILE) return 2;
    if (socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) >= 0 || errno != EMFILE) return 3;
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid > 0 || errno != EAGAIN) return 4;
    return 0;
  });
  EXPECT_EQ(result, 0) << "1: not limited, 2: a file opened, 3: a socket made, 4: a process";
}

// On a kernel without seccomp filters (here: under a filter that answers as such a
// kernel does) the fetch still runs, as the unprivileged identity, and the log says so
// once.
TEST_F(ConfineTest, without_seccomp_the_fetch_runs_unprivileged_and_says_so_once) {
  WriteFile("/tmp/old", "old");
  Peer peer("127.0.0.3", [](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Data(1, "new"));
    p.ReceiveOnTid();
  });
  const pid_t pid = fork();
  if (pid == 0) {
    // prctl(PR_SET_SECCOMP, ...) and seccomp() fail with EINVAL; all else passes.
    sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_prctl, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_SECCOMP, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog prog{static_cast<unsigned short>(sizeof f / sizeof f[0]), f};
    // Under qemu-user this fails, and the program finds no seccomp all the same.
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
    execl("/sbin/tftp", "/sbin/tftp", "-s", "127.0.0.3", "f", "/tmp/old", "0",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  const auto st = Reap(pid);
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/old"), "new");
  int said = 0;
  ASSERT_TRUE(WaitForSyslog(IsTransferProgram));
  for (const auto &l : Syslog()) {
    if (!IsTransferProgram(l)) continue;
    // Root started it: the uid is the network part's reserved one.
    constexpr std::string_view
        kHead = "no seccomp filters in this kernel: the network part runs as uid ",
        kTail = " without a system-call filter";
    ASSERT_TRUE(l.text.size() > kHead.size() + kTail.size() && l.text.starts_with(kHead) &&
                l.text.ends_with(kTail))
        << l.text;
    const unsigned long uid = std::stoul(l.text.substr(kHead.size()));
    // A user's sandbox may map only the second range.
    const bool reserved =
        (uid >= confine::kReservedIdBase &&
         uid < confine::kReservedIdBase + confine::kReservedIds) ||
        (uid >= confine::kFallbackIdBase && uid < confine::kFallbackIdBase + confine::kFallbackIds);
    EXPECT_TRUE(reserved) << uid;
    EXPECT_EQ(l.priority, LOG_WARNING);
    ++said;
  }
  EXPECT_EQ(said, 1);
}

// /run may be writable by others: whatever stands at the progress file's name (a FIFO
// that would block an open, a link to a file of root's, another user's file, a folder)
// never blocks the fetch and is never written through.
TEST_F(ConfineTest, squatters_at_the_progress_file_are_replaced_not_opened) {
  WritePlatformConf("tftp.blksize = 512\ntftp.windowsize = 1\n");
  WriteFile("/tmp/victim", "root's own", 0600);
  struct Case {
    const char *what;
    std::function<void()> plant;
    bool replaced;  // a folder cannot be renamed over: there is no progress file then
  };
  const char *kProgress = tftp::kProgressFile;
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(kProgress, 0666), 0); }, true},
      {"a link to root's file", [&] { ASSERT_EQ(symlink("/tmp/victim", kProgress), 0); }, true},
      {"another user's file",
       [&] {
         WriteFile(kProgress, "planted", 0666);
         ASSERT_EQ(chown(kProgress, 65534, 65534), 0);
       },
       true},
      {"a folder", [&] { ASSERT_EQ(mkdir(kProgress, 0777), 0); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // About a second of transfer, the time for a few updates; cut short once the test
    // has seen the file replaced.
    std::atomic<bool> seen{false};
    Peer peer("127.0.0.3", [&](Peer &p) {
      if (!p.Receive()) return;
      p.Send(Oack({{"tsize", std::to_string(40 * 512 + 3)}}));
      p.ReceiveOnTid();
      for (uint16_t b = 1; b <= 40; ++b) {
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        p.Send(Data(b, std::string(512, 'p')));
        p.ReceiveOnTid();
      }
      p.Send(Data(41, "end"));
      p.ReceiveOnTid();
    });
    const pid_t fetch = StartAs(0, "/tmp/slow");
    if (c.replaced) {
      std::string shown;
      EXPECT_TRUE(handset::WaitUntil(
          [&] {
            struct stat s;
            return lstat(kProgress, &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == 0 &&
                   (s.st_mode & 07777) == 0644 &&
                   (shown = ReadFile(kProgress)).find(" 20483 /tmp/slow\n") != std::string::npos;
          },
          handset::Millis(3000)))
          << shown;
      seen = true;
    }
    const auto st = Reap(fetch);
    EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
    EXPECT_EQ(ReadFile("/tmp/victim"), "root's own");
    struct stat s;
    ASSERT_EQ(stat("/tmp/victim", &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0600u);
    if (c.replaced) {
      EXPECT_NE(lstat(kProgress, &s), 0) << "removed when the fetch ends";
    } else {
      EXPECT_EQ(lstat(kProgress, &s), 0);
      EXPECT_TRUE(S_ISDIR(s.st_mode));
      rmdir(kProgress);
    }
    for (const std::string &name : Entries("/run"))
      EXPECT_NE(name.rfind("tftp.progress.", 0), 0u) << "a temporary left behind: " << name;
  }
}

}  // namespace
}  // namespace tftptest
