/*
 * Defines the shared atomics; -1 in requestSock means no descriptor yet.
 */
#include "daemon_state.h"

namespace tftpd {

Shared<int32_t> tftpStatus{0};
Shared<int32_t> tftpPid{0};
Shared<int32_t> srvrTimedOut[MAX_TFTP_SERVERS] = {};
Shared<int32_t> requestSock{-1};

}  // namespace tftpd
