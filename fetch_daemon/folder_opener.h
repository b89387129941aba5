// The folder of a caller's destination, opened with the caller's authority.
//
// A short-lived child takes the caller's identity, opens the folder, checks that the
// caller may put the file there (write_rule.h), and hands the folder's handle back over
// a socket pair (SCM_RIGHTS). The daemon then works relative to that handle only, so
// the kernel has judged the path exactly as for the caller, once.
#ifndef FETCH_DAEMON_FOLDER_OPENER_H
#define FETCH_DAEMON_FOLDER_OPENER_H

#include <cstddef>
#include <cstdint>

#include "callers.h"

namespace tftpd {

// Opens an absolute dstFile's folder as the caller and checks that the caller could
// create or replace its last component itself: true with the folder's handle in *dir, or
// false with *dir -1 and *why (TFTP_BAD_REQUEST and the reason). Waits at most a few
// seconds, signals answered meanwhile.
bool openFolderAs(const Caller &c, const char *folder, const char *base, int *dir, Failure *why);

// The opener child's answer: ok 1 with the folder's descriptor attached (SCM_RIGHTS), or
// 0 and the reason.
struct OpenAnswer {
  int32_t ok = 0;
  char why[200] = {};
};
static_assert(sizeof(OpenAnswer) == 204);

// Takes the one answer waiting on sock (it does not wait): the folder's handle when the
// answer is whole, says ok, and carries exactly one descriptor, a folder, in *dir; else
// false with *dir -1 and *why. Every other descriptor that came with it is closed.
bool takeOpenAnswer(int sock, int *dir, Failure *why);

}  // namespace tftpd

#endif
