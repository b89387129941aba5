// Who asks, and with what authority the daemon acts for them.
//
// Every local user may send requests; each is carried out with exactly its sender's
// authority. The sender's credentials come from the kernel (SCM_CREDENTIALS) with the
// datagram. Its groups are those its process holds when the request arrives. For a user
// other than root the destination's folder is opened by a short-lived child that has
// taken the caller's identity (folder_opener.h), and the transfer program runs as the
// caller, so the kernel itself decides what the caller may create or replace
// (write_rule.h).
#ifndef FETCH_DAEMON_CALLERS_H
#define FETCH_DAEMON_CALLERS_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "failure.h"

namespace handset {
class PlatformConf;
}

namespace tftpd {

inline constexpr int kMaxCallerGroups = 64;

struct Caller {
  int64_t uid = -1;  // -1: the kernel gave no credentials
  int64_t gid = -1;
  int32_t pid = 0;
  int groupCount = 0;
  gid_t groups[kMaxCallerGroups] = {};
};

// recvfrom that also takes the sender's credentials; descriptors a sender attaches are
// never installed. The byte count, or -1 with errno set.
ssize_t receiveFrom(int fd, void *buf, size_t len, sockaddr *from, socklen_t *fromLen,
                    Caller *caller);

// Fills in the caller's supplementary groups as its process holds them now (not as the
// user database lists them): /proc/PID/status read while a pidfd of PID is held, and
// believed only when the pidfd still names a live process afterwards (so the pid was not
// reused meanwhile) whose real uid and gid are the credentials'. False, with no groups
// besides its gid, when they cannot be had that way.
bool takeProcessGroups(Caller *c);

// Whether c holds group g, as its gid or among its groups.
bool memberOf(const Caller &c, gid_t g);

// The platform.conf key that restricts who is served: a group name or number. Only root
// and the group's members are served where it is set; everyone where it is not.
inline constexpr const char *kServedGroupKey = "tftpd.served_group";

// The platform's settings, read afresh: one buffer for every reader in the daemon, which
// has one thread.
const handset::PlatformConf &freshPlatformConf();

// Whether the handset serves this caller; false with *why (TFTP_BAD_REQUEST and the reason).
bool servedHere(const Caller &c, Failure *why);

// The platform.conf key naming the group (name or number) whose members besides root
// are given decrypted files (secure type 2); unset: root alone.
inline constexpr const char *kDecryptGroupKey = "tftpd.decrypt_group";

// Whether this caller may be given a decrypted file; false with *why (TFTP_BAD_REQUEST and
// the reason).
bool decryptsFor(const Caller &c, Failure *why);

// In a child about to run a program for the caller: takes the caller's identity. False
// when the identity could not be taken whole (the child must not go on then).
bool becomeCaller(const Caller &c);

}  // namespace tftpd

#endif
