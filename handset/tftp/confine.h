// Confinement of the transfer program's network part, the process that receives and
// parses the server's datagrams: an unprivileged identity without capabilities, no new
// privileges, and a seccomp filter that lets through only what its loop calls (the
// socket, the destination file's descriptor, the report pipe, standard error, the
// clock, the end). A fault in the parser then gives a hostile server nothing to use.
#ifndef HANDSET_TFTP_CONFINE_H
#define HANDSET_TFTP_CONFINE_H

#include <linux/filter.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tftp::confine {

// The identity a fetch started by root reads the network as: a uid and gid of its own,
// the base plus the network part's pid, so no other process on the handset has it
// (pids stay below the kernel's limit of 2^22, and nothing else is given ids from the
// range 0x70000000..0x703fffff). platform.conf may move the range (tftp.id_base) or
// name one fixed identity instead (tftp.uid, tftp.gid).
inline constexpr uint32_t kReservedIdBase = 0x70000000;
inline constexpr uint32_t kReservedIds = 1u << 22;
inline constexpr uint32_t reservedId(uint32_t base, pid_t pid) {
  return base + (static_cast<uint32_t>(pid) % kReservedIds);
}
// A user namespace that maps no id of that range (the sandbox of a user without root
// maps only the user's subordinate ids, as 1 and up) gets the pid's id from a second
// range instead, 40000 plus the pid modulo 20000, where it maps that. The initial
// namespace maps every id, so a handset never comes to it.
inline constexpr uint32_t kFallbackIdBase = 40000;
inline constexpr uint32_t kFallbackIds = 20000;
// The id of pid in a user namespace whose map (the text of /proc/self/uid_map or
// gid_map) is mapText; and in this process's own, by the map file named.
uint32_t reservedIdIn(uint32_t base, pid_t pid, const char *mapText);
uint32_t reservedIdHere(uint32_t base, pid_t pid, const char *map);

// Gives up root (when any of our user ids is 0) for uid:gid, with no supplementary
// groups, then every capability (bounding set where we may, permitted, effective,
// inheritable, ambient), and sets no_new_privs. A process that starts unprivileged keeps
// its identity. 0, or an errno value: then the caller must not go on.
int dropPrivileges(uint32_t uid, uint32_t gid);

// Keeps of root's capabilities only those the transfer program uses before and around
// its network part: CAP_DAC_OVERRIDE (LOCAL's folder, whoever owns it: it reads and
// searches folders too), CAP_SETUID, CAP_SETGID and CAP_SETPCAP (the network part's
// change of identity), CAP_KILL (passing a stop on to it), CAP_SYS_NICE (a priority
// below 0) and CAP_NET_ADMIN (a receive buffer past the system's limit), wherever it
// holds them. Under the daemon CAP_NET_ADMIN is not among them (its bounding set lacks
// it); root running the program by hand has it.
uint64_t programCapabilities();
void limitCapabilities();

// The descriptors the network part may use; -1 for none.
struct Descriptors {
  int socket = -1;  // receive from, send to, wait on
  int file = -1;    // write to, ask its free space
  int report = -1;  // write to (the pipe to the privileged part)
};

// Whether the network part may write to standard error: only in the sanitizer builds,
// whose reports go there; the transfer program's own lines are the privileged part's.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kStderrAllowed = true;
#else
inline constexpr bool kStderrAllowed = false;
#endif

// The largest filter buildFilter writes.
inline constexpr size_t kMaxFilter = 96;

// Writes the seccomp program for this build's architecture into out (kMaxFilter
// entries), emitted from the policy table in confine.cc: the count of instructions.
// Anything not allowed kills the process.
size_t buildFilter(const Descriptors &fds, sock_filter *out);

// The architecture the filter accepts (AUDIT_ARCH_*).
uint32_t filterArch();

// The second wall, for a kernel without seccomp filters as much as with one: no new
// descriptor (no file opened, no socket made), no new process, no core. The network
// part needs none of them once it holds its descriptors, and waits on one at a time. 0, or the
// errno of the limit that could not be set: then the caller must not go on.
int limitResources();

enum class FilterResult { kInstalled, kUnavailable, kFailed };
// Installs the filter (no_new_privs must already be set). kUnavailable when the kernel
// has no seccomp filters (or, under qemu-user, does not let a guest install one).
FilterResult installFilter(const Descriptors &fds);

}  // namespace tftp::confine

#endif
