// Verification of a signed download by secd, before its success is reported.
//
// A signed variant is fetched into a staging file beside the destination and moved into
// place only when secd has verified it, so a refused file never replaces the earlier copy
// nor stands where the requester looks for its file.
#ifndef FETCH_DAEMON_VERIFY_H
#define FETCH_DAEMON_VERIFY_H

#include <cstddef>

namespace tftpd {

// The secd verification result (VFY_SUCCESS and VFY_DECR_SUCCESS mean success).
int verifyTftpFile(const char *dstFile, const char *srcFile, int secureType);

// The staging file of an absolute dstFile: ".NAME.vfy" in its folder. False when it does
// not fit in size bytes.
bool stagingPath(const char *dstFile, char *out, size_t size);

// After a signed download that ended with status: verifies staging, moves it onto
// dstFile when it held, removes it otherwise. Returns the request's status: status
// itself when the download failed, 256 + the result for a refused file, 15 when the
// verified file could not be moved into place.
int settleSignedDownload(int status, const char *staging, const char *dstFile, const char *srcFile,
                         int secureType);

}  // namespace tftpd

#endif
