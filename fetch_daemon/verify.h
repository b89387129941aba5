// Verification of a signed download by secd, before its success is reported.
#ifndef FETCH_DAEMON_VERIFY_H
#define FETCH_DAEMON_VERIFY_H

namespace tftpd {

// The secd verification result (VFY_SUCCESS and VFY_DECR_SUCCESS mean success).
int verifyTftpFile(const char *dstFile, const char *srcFile, int secureType);

}  // namespace tftpd

#endif
