// Daemon-wide state of the fetch daemon. The words marked shared are also read or
// written by the signal reactions (signals.h); they are lock-free atomics, so neither
// the compiler nor the reactions see half a value or a stale cached one.
#ifndef FETCH_DAEMON_DAEMON_STATE_H
#define FETCH_DAEMON_DAEMON_STATE_H

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdint>

#include "fetch_daemon/tftp_client_msg.h"
#include "platform/platform.h"

namespace tftpd {

static_assert(std::atomic<int32_t>::is_always_lock_free);

inline constexpr uint32_t kTimedOutMark = 11;

// Shared with the signal reactions.
extern std::atomic<int32_t> tftpStatus;
extern std::atomic<int32_t> tftpPid;
extern std::atomic<int32_t> srvrTimedOut[MAX_TFTP_SERVERS];
extern std::atomic<int32_t> replyWanted;
extern std::atomic<int32_t> requestSock;

// The sender of the most recent datagram, in a buffer of 112 bytes, and its length.
union SenderAddr {
  sockaddr_un un;
  char raw[112];
};
extern SenderAddr lastSender;
extern socklen_t lastSenderLen;

// The request buffer and the length in which its datagram arrived.
extern TftpClientMsg *request;
extern ssize_t receivedLen;

// Server list (in network byte order, 0 = empty) and what the build found.
extern uint32_t tftpList[MAX_TFTP_SERVERS];
extern uint32_t loadServer;
extern int32_t useLoadServer;
extern NetworkSettings netSettings;

// Trust values per slot and the secure type of the fetch in progress.
extern int32_t srvrSecVal[MAX_TFTP_SERVERS];
extern int32_t reqSecureType;

// The sender's path for log lines: empty for an unbound or abstract sender.
struct SenderPath {
  const char *text;
  int len;
};
SenderPath senderPath();

// Dotted-decimal text of an address in network byte order, into out[16].
const char *addrText(uint32_t addr, char out[16]);

}  // namespace tftpd

#endif
