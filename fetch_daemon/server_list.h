// The daemon's TFTP server list, rebuilt for every request from one source: the load
// server (when the request allows it), then the address and name fields of the
// platform's network settings, a name resolved through DNS when it is not an address.
#ifndef FETCH_DAEMON_SERVER_LIST_H
#define FETCH_DAEMON_SERVER_LIST_H

#include <cstdint>

#include "tftp_wire/tftp_client_msg.h"
#include "platform/platform.h"

namespace tftpd {

// The list (in network byte order, 0 = empty), the load server the last build found,
// whether the last request allowed it (the next server query follows the last request),
// and the network settings read last.
extern uint32_t tftpList[MAX_TFTP_SERVERS];
extern uint32_t loadServer;
extern int32_t useLoadServer;
extern NetworkSettings netSettings;

// 0, or the resolver's error negated (-1: the name does not exist).
int buildTftpList();
void getLoadServer();
int resolveTftpServer(const char *hostName, int slot);

// Dotted-decimal text of an address in network byte order, into out[16].
const char *addrText(uint32_t addr, char out[16]);

// A server query's answer: the address of the slot it names, as text.
void answerServer(TftpClientMsg *m);

inline bool usableAddr(uint32_t a) {
  return a != 0 && a != 0xFFFFFFFFu;
}

}  // namespace tftpd

#endif
