// The capabilities the daemon keeps of root's. It works on requesters' files and
// folders and runs the transfer program, which gives up root itself before it reads the
// network; everything else root could do is dropped at start-up.
#ifndef FETCH_DAEMON_CAPABILITIES_H
#define FETCH_DAEMON_CAPABILITIES_H

#include <cstdint>

namespace tftpd {

// CAP_* bits of the set kept (bounding, permitted and effective alike):
//   CAP_CHOWN, CAP_FOWNER, CAP_DAC_OVERRIDE  files and folders of requesters: the
//       verified file given the requester's ownership and mode, staging folders in
//       folders root does not own
//   CAP_SETUID, CAP_SETGID  acting with a requester's authority, and for the transfer
//       program to give up root
//   CAP_SETPCAP  for the transfer program to empty its bounding set
//   CAP_KILL  stopping transfers and look-ups that run as other users
//   CAP_SYS_NICE  a transfer asked for at a nice value below 0
uint64_t keptCapabilities();

// Drops every other capability from the bounding, permitted, effective, inheritable
// and ambient sets and sets no_new_privs, so that nothing the daemon runs gains more.
// Logs what it could not do; the daemon goes on with what it has.
void dropCapabilities();

}  // namespace tftpd

#endif
