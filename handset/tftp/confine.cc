#include "confine.h"

#include <errno.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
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
// no_new_privs and no execve it can give nothing back.
void emptyBoundingSet() {
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return;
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

class Builder {
 public:
  explicit Builder(sock_filter *out) : out_(out) {}
  void put(uint16_t code, uint32_t k, uint8_t jt = 0, uint8_t jf = 0) {
    if (n_ < kMaxFilter) out_[n_] = sock_filter{code, jt, jf, k};
    ++n_;
  }
  void load(uint32_t at) { put(BPF_LD | BPF_W | BPF_ABS, at); }
  void ret(uint32_t action) { put(BPF_RET | BPF_K, action); }
  // Allows call nr outright.
  void allow(long nr) {
    put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, 1);
    ret(kAllow);
  }
  // Allows call nr only on the given descriptors (those not -1).
  void allowOn(long nr, std::initializer_list<int> fds) {
    uint8_t k = 0;
    for (int fd : fds) k = static_cast<uint8_t>(k + (fd >= 0 ? 1 : 0));
    put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), 0, static_cast<uint8_t>(2 * k + 2));
    load(kArg0At);
    for (int fd : fds) {
      if (fd < 0) continue;
      put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(fd), 0, 1);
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
  Builder b(out);
  b.load(kArchAt);
  b.put(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  b.ret(kKill);
  b.load(kNrAt);
#if defined(__x86_64__)
  // The x32 calls share the architecture value: none of them.
  b.put(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
  b.ret(kKill);
#endif
  // The loop's own calls first: they are the ones made thousands of times.
  b.allowOn(SYS_recvfrom, {fds.socket});
  // ICMP errors, from the socket's error queue.
  b.allowOn(SYS_recvmsg, {fds.socket});
#ifdef SYS_ppoll_time64
  b.allow(SYS_ppoll_time64);
#endif
  b.allow(SYS_ppoll);
  b.allowOn(SYS_sendto, {fds.socket});
#ifdef SYS_clock_gettime64
  b.allow(SYS_clock_gettime64);
#endif
  b.allow(SYS_clock_gettime);
  // The file, the report to the privileged part, and standard error (a terminal's
  // progress line, or a sanitizer's report in the test build).
  b.allowOn(SYS_write, {fds.file, fds.report, 2});
#ifdef SYS_fstatfs64
  b.allowOn(SYS_fstatfs64, {fds.file});
#endif
  b.allowOn(SYS_fstatfs, {fds.file});
  b.allow(SYS_rt_sigreturn);
#ifdef SYS_sigreturn
  b.allow(SYS_sigreturn);
#endif
  b.allow(SYS_restart_syscall);
#if defined(__SANITIZE_ADDRESS__)
  // The test build's address sanitizer asks for the signal stack (only asks: its first
  // argument is null) before each call that does not return.
  b.allowOn(SYS_sigaltstack, {0});
#endif
  b.allow(SYS_exit_group);
  b.allow(SYS_exit);
  b.ret(kKill);
  return b.size();
}

uint64_t programCapabilities() {
  uint64_t keep = 0;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_KILL, CAP_SETGID, CAP_SETUID,
                  CAP_SETPCAP, CAP_SYS_NICE, CAP_NET_ADMIN})
    keep |= 1ull << cap;
  return keep;
}

void limitCapabilities() {
  const uint64_t keep = programCapabilities();
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if ((keep >> cap & 1) == 0 && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) break;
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
