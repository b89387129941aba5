#include "daemon_state.h"

namespace tftpd {

std::atomic<int32_t> tftpStatus{0};
std::atomic<int32_t> tftpPid{0};
std::atomic<int32_t> srvrTimedOut[MAX_TFTP_SERVERS] = {};
std::atomic<int32_t> requestSock{-1};

}  // namespace tftpd
