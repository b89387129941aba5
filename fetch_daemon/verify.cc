#include "verify.h"

#include <syslog.h>

#include "fetch_daemon/tftp_client_msg.h"
#include "secd_reqApi/sec_req_api.h"

namespace tftpd {

int verifyTftpFile(const char *dstFile, const char *srcFile, int secureType) {
  const int isEncr = secureType == TC_SECURE_ENCRYPTED ? 1 : 0;
  const int r = secReq_Auth_N_Decr(dstFile, srcFile, isEncr);
  syslog(LOG_NOTICE, "authorize file = %d, isEncr = %d \n", r, isEncr);
  return r;
}

}  // namespace tftpd
