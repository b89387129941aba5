#include "confine.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <initializer_list>

namespace tftp::confine {

namespace {

bool anyRoot() {
  uid_t r = 0, e = 0, s = 0;
  return getresuid(&r, &e, &s) != 0 || r == 0 || e == 0 || s == 0;
}

int noCapabilities() {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capset, &head, data) != 0) return errno;
  // Ambient capabilities came with Linux 4.3; without them there are none to clear.
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return errno;
  // Check rather than trust: every set reads empty.
  if (syscall(SYS_capget, &head, data) != 0) return errno;
  for (const auto &d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) return EPERM;
  }
  return 0;
}

// Empties the bounding set where we hold CAP_SETPCAP; without it the set stays, and with
// no_new_privs and no execve it can give nothing back. One call per capability: the
// drop itself fails past the last one (EINVAL).
void emptyBoundingSet() {
  for (int cap = 0; prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0; ++cap) {
  }
}

constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kKill = SECCOMP_RET_KILL_PROCESS;  // older kernels read it as KILL_THREAD

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__arm__) && defined(__ARM_EABI__)
constexpr uint32_t kArch = AUDIT_ARCH_ARM;
#else
#error "no seccomp filter for this architecture"
#endif

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "argument words read little-endian");
constexpr uint32_t kNrAt = offsetof(seccomp_data, nr);
constexpr uint32_t kArchAt = offsetof(seccomp_data, arch);
// The low 32 bits of the first argument: descriptors are ints, the kernel reads no more.
constexpr uint32_t kArg0At = offsetof(seccomp_data, args);

// The network part's system-call policy, one rule a line: a call, and the descriptors
// (by role) its first argument may name; a rule without roles allows the call outright.
// Anything not listed kills the process. The loop's own calls come first: they are the
// ones made thousands of times, and the filter tests the rules in this order.
enum Role : uint8_t {
  kNoRole = 0,
  kSocket,  // the server's socket
  kFile,    // the file being written
  kReport,  // the pipe to the privileged part
  kStderr,  // standard error: a sanitizer's report, in its builds only
  kNull,    // 0: a null pointer (the sanitizer's question for the signal stack)
};
struct Rule {
  long nr;
  Role on[3];
};

constexpr Role kStderrRole = kStderrAllowed ? kStderr : kNoRole;

constexpr Rule kPolicy[] = {
    {SYS_recvfrom, {kSocket}},
    {SYS_recvmsg, {kSocket}},  // ICMP errors, from the socket's error queue
#ifdef SYS_ppoll_time64
    {SYS_ppoll_time64, {}},
#endif
    {SYS_ppoll, {}},
    {SYS_sendto, {kSocket}},
#ifdef SYS_clock_gettime64
    {SYS_clock_gettime64, {}},
#endif
    {SYS_clock_gettime, {}},
    {SYS_write, {kFile, kReport, kStderrRole}},
#ifdef SYS_fstatfs64
    {SYS_fstatfs64, {kFile}},
#endif
    {SYS_fstatfs, {kFile}},
    {SYS_rt_sigreturn, {}},
#ifdef SYS_sigreturn
    {SYS_sigreturn, {}},
#endif
    {SYS_restart_syscall, {}},
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer asks for the signal stack (only asks: its first argument is
    // null) before each call that does not return.
    {SYS_sigaltstack, {kNull}},
#endif
    {SYS_exit_group, {}},
    {SYS_exit, {}},
};

// The descriptor a role stands for here; -1 for none.
int fdOf(Role r, const Descriptors &fds) {
  switch (r) {
    case kSocket:
      return fds.socket;
    case kFile:
      return fds.file;
    case kReport:
      return fds.report;
    case kStderr:
      return 2;
    case kNull:
      return 0;
    case kNoRole:
      break;
  }
  return -1;
}

// Emits the policy as classic BPF.
class Emitter {
 public:
  explicit Emitter(sock_filter *out) : out_(out) {}
  void put(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    if (n_ < kMaxFilter) out_[n_] = sock_filter{code, jt, jf, k};
    ++n_;
  }
  void load(uint32_t at) { put(BPF_LD | BPF_W | BPF_ABS, at); }
  void ret(uint32_t action) { put(BPF_RET | BPF_K, action); }
  // A rule: the call outright, or only on the descriptors its roles stand for (any other
  // first argument kills; a rule whose roles stand for none kills the call).
  void rule(const Rule &r, const Descriptors &fds) {
    bool any = true;
    int on[3], k = 0;
    for (Role role : r.on) {
      if (role == kNoRole) continue;
      any = false;
      if (const int fd = fdOf(role, fds); fd >= 0) on[k++] = fd;
    }
    const auto nr = static_cast<uint32_t>(r.nr);
    if (any) {
      put(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
      ret(kAllow);
      return;
    }
    put(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, static_cast<uint8_t>(2 * k + 2));
    load(kArg0At);
    for (int i = 0; i < k; ++i) {
      put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(on[i]), 0, 1);
      ret(kAllow);
    }
    ret(kKill);
  }
  size_t size() const { return n_; }

 private:
  sock_filter *out_;
  size_t n_ = 0;
};

}  // namespace

uint32_t filterArch() {
  return kArch;
}

size_t buildFilter(const Descriptors &fds, sock_filter *out) {
  Emitter e(out);
  e.load(kArchAt);
  e.put(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  e.ret(kKill);
  e.load(kNrAt);
#if defined(__x86_64__)
  // The x32 calls share the architecture value: none of them.
  e.put(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  e.ret(kKill);
#endif
  for (const Rule &r : kPolicy) e.rule(r, fds);
  e.ret(kKill);
  return e.size();
}

uint64_t programCapabilities() {
  uint64_t keep = 0;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SETPCAP, CAP_SYS_NICE,
                  CAP_NET_ADMIN})
    keep |= 1ull << cap;
  return keep;
}

void limitCapabilities() {
  const uint64_t keep = programCapabilities();
  // One call per capability, on every start: a drop fails past the last one (EINVAL), as
  // a read does for a kept one.
  for (int cap = 0;; ++cap) {
    if ((keep >> cap & 1) != 0 ? prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0
                               : prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
      break;
  }
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) return;
  for (int i = 0; i < 2; ++i) {
    const auto word = static_cast<uint32_t>(keep >> (32 * i));
    data[i].permitted &= word;
    data[i].effective &= word;
    data[i].inheritable = 0;
  }
  // Only ever less: this cannot fail for want of privilege.
  if (syscall(SYS_capset, &head, data) != 0) return;
}

uint32_t reservedIdIn(uint32_t base, pid_t pid, const char *mapText) {
  const uint32_t id = reservedId(base, pid);
  const uint32_t fallback = kFallbackIdBase + static_cast<uint32_t>(pid) % kFallbackIds;
  bool idMapped = false, fallbackMapped = false;
  unsigned long inside = 0, outside = 0, count = 0;
  int used = 0;
  for (const char *p = mapText; sscanf(p, "%lu %lu %lu%n", &inside, &outside, &count, &used) == 3;
       p += used) {
    idMapped = idMapped || (id >= inside && id - inside < count);
    fallbackMapped = fallbackMapped || (fallback >= inside && fallback - inside < count);
  }
  return !idMapped && fallbackMapped ? fallback : id;
}

uint32_t reservedIdHere(uint32_t base, pid_t pid, const char *map) {
  char text[4096] = {};
  FILE *f = fopen(map, "re");
  if (f == nullptr) return reservedId(base, pid);  // no user namespaces: every id is there
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = '\0';
  return reservedIdIn(base, pid, text);
}

int dropPrivileges(uint32_t uid, uint32_t gid) {
  if (anyRoot()) {
    if (uid == 0 || gid == 0) return EINVAL;
    emptyBoundingSet();
    if (setgroups(0, nullptr) != 0) return errno;
    if (setresgid(gid, gid, gid) != 0) return errno;
    if (setresuid(uid, uid, uid) != 0) return errno;
    // No way back to root, whatever the capabilities said.
    if (anyRoot() || setuid(0) == 0) return EPERM;
    // The change of identity made us undumpable already; say so outright, so no process
    // of the new ids can ever read or trace us.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return errno;
  }
  if (const int err = noCapabilities(); err != 0) return err;
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  return 0;
}

int limitResources() {
  // ppoll takes no more descriptors than this limit, and the loop waits on one: a limit
  // of 1, with descriptor 0 held (by /dev/null when nothing held it), leaves no number
  // free below it.
  if (fcntl(0, F_GETFD) < 0 && open("/dev/null", O_RDONLY) != 0) return errno != 0 ? errno : EBADF;
  const rlimit one{1, 1};
  if (setrlimit(RLIMIT_NOFILE, &one) != 0) return errno;
  for (int resource : {RLIMIT_NPROC, RLIMIT_CORE, RLIMIT_MEMLOCK, RLIMIT_MSGQUEUE}) {
    const rlimit none{0, 0};
    if (setrlimit(resource, &none) != 0) return errno;
  }
  return 0;
}

FilterResult installFilter(const Descriptors &fds) {
  sock_filter code[kMaxFilter];
  const size_t n = buildFilter(fds, code);
  if (n > kMaxFilter) return FilterResult::kFailed;
  const sock_fprog prog{static_cast<unsigned short>(n), code};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0) return FilterResult::kInstalled;
  // EINVAL: a kernel built without seccomp filters (qemu-user answers so too).
  return errno == EINVAL ? FilterResult::kUnavailable : FilterResult::kFailed;
}

}  // namespace tftp::confine
