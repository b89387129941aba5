// The folder of a caller's destination, opened with the caller's authority.
//
// A short-lived child takes the caller's identity, opens the folder, checks that the
// caller may put the file there (write_rule.h), and hands the folder's handle back over
// a socket pair (SCM_RIGHTS). The daemon then works relative to that handle only, so
// the kernel has judged the path exactly as for the caller, once.
#ifndef FETCH_DAEMON_FOLDER_OPENER_H
#define FETCH_DAEMON_FOLDER_OPENER_H

#include <cstddef>

#include "callers.h"

namespace tftpd {

// Opens an absolute dstFile's folder as the caller and checks that the caller could
// create or replace its last component itself: the folder's handle, or -1 with the
// reason in why[size]. Waits at most a few seconds, signals answered meanwhile.
int openFolderAs(const Caller &c, const char *folder, const char *base, char *why, size_t size);

}  // namespace tftpd

#endif
