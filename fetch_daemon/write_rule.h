// Who may write where: the one rule for every file step the daemon takes for a caller.
//
// Root and the daemon's own user are acted for as themselves. Any other caller gets its
// own authority and no more: its destination's folder is opened as the caller, who must
// be able to create files there and must own whatever already stands at the name; the
// transfer program runs as the caller and writes only into the staging folder lent to
// it; before anything in that folder is verified, the folder and the fetched file are
// root's again, so nothing the caller holds can change them; and the verified file is
// installed as the caller's, never writable by group or others, by the caller's own
// authority at the moment it is moved into place.
#ifndef FETCH_DAEMON_WRITE_RULE_H
#define FETCH_DAEMON_WRITE_RULE_H

#include "callers.h"
#include "destination.h"

namespace tftpd {

// Whether the caller is acted for as itself: root is, and the daemon's own user.
bool actsAsDaemon(const Caller &c);

// Why a caller may not put a file where it asked.
enum class PutRefusal {
  kNone,          // it may
  kMayNotCreate,  // no right to create files in the folder (errno says why)
  kOthersFile,    // the name already belongs to another user
};
// As the caller, in its opener: whether the caller may create or replace base in the
// folder held at folderFd.
PutRefusal mayPut(int folderFd, const char *base, const Caller &c);

// Whose the installed file will be: the caller's, or the daemon's when it acts as itself.
void setInstalledOwner(const Caller &c, Destination *d);

// In the transfer child: the caller's identity, unless the daemon acts as itself. False
// when it could not be taken whole (the child must not go on then).
bool transferAsCaller(const Caller &c);

// For a caller other than root: the staging folder is the caller's while the transfer
// program (running as the caller) writes in it, and root's again before anything in it
// is verified.
bool lendStaging(const Destination &d);
bool takeBackStaging(const Destination &d);

// The fetched file fd, which the caller wrote: root's alone (0600) before it is verified.
bool sealFetched(int fd, const Destination &d);
// The verified file fd: the installed file's owner's, mode 0644 less the umask.
bool handOverVerified(int fd, const Destination &d);

// Moves the verified file fd (S's kStagedName) onto the destination, with the caller's
// authority at that moment; false with errno set when the caller could not.
bool installVerified(const Destination &d, int fd);

}  // namespace tftpd

#endif
