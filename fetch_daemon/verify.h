// Verification of a signed download by secd, before its success is reported.
//
// A signed variant is fetched into the request's staging folder and moved into place
// only when secd has verified it, so a refused file never replaces the earlier copy nor
// stands where the requester looks for its file. What secd verified and what is moved
// are the same file: both are reached through the staging folder's handle, which only
// root can write, and before it is verified the fetched file is root's alone and shown
// to be open nowhere else (a write lease), so secd may check it in place, without a copy.
#ifndef FETCH_DAEMON_VERIFY_H
#define FETCH_DAEMON_VERIFY_H

#include "job.h"

namespace tftpd {

// The secd verification result (VFY_SUCCESS and VFY_DECR_SUCCESS mean success).
int verifyTftpFile(const char *path, const char *srcFile, int secureType);

// After the job's signed download ended with status: verifies the staged file (the
// remote name job.msg.srcFile, of type job.secureType), moves it onto the destination
// when it held. Returns the request's status: status itself when the download failed,
// 256 + the result for a refused file, 15 when the verified file could not be moved
// into place or secd ran out of space. The staging folder is left for closeDestination
// to remove.
int settleSignedDownload(int status, Job &job);

}  // namespace tftpd

#endif
