/*
 * Defines the state the daemon's parts share, with atomics for the values such as status and
 * process id, and turns the last sender's address and IPv4 addresses into text.
 */
#include "daemon_state.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace tftpd {

std::atomic<int32_t> tftpStatus{0};
std::atomic<int32_t> tftpPid{0};
std::atomic<int32_t> srvrTimedOut[MAX_TFTP_SERVERS] = {};
std::atomic<int32_t> replyWanted{0};
std::atomic<int32_t> requestSock{-1};
SenderAddr lastSender{};
socklen_t lastSenderLen = 0;
TftpClientMsg *request = nullptr;
ssize_t receivedLen = 0;
uint32_t tftpList[MAX_TFTP_SERVERS] = {};
uint32_t loadServer = 0;
int32_t useLoadServer = 0;
NetworkSettings netSettings{};
int32_t srvrSecVal[MAX_TFTP_SERVERS] = {};
int32_t reqSecureType = 0;

SenderPath senderPath() {
  const size_t header = offsetof(sockaddr_un, sun_path);
  // Unnamed and abstract senders yield an empty path.
  if (lastSenderLen <= header || lastSender.un.sun_path[0] == '\0') return {"", 0};
  // sun_path may lack a terminator, so the received length bounds it: 12 bytes less a 2-byte
  // header leaves 10.
  const size_t max = lastSenderLen - header;
  return {lastSender.un.sun_path, static_cast<int>(strnlen(lastSender.un.sun_path, max))};
}

const char *addrText(uint32_t addr, char out[16]) {
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, out, 16);
  return out;
}

}  // namespace tftpd
