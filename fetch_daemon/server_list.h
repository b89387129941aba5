// The daemon's TFTP server list, rebuilt for every request from one source: the load
// server (when the request allows it), then the address and name fields of the
// platform's network settings, a name resolved through DNS when it is not an address.
#ifndef FETCH_DAEMON_SERVER_LIST_H
#define FETCH_DAEMON_SERVER_LIST_H

#include <cstdint>

namespace tftpd {

// 0, or the resolver's error negated (-1: the name does not exist).
int buildTftpList();
void getLoadServer();
int resolveTftpServer(const char *hostName, int slot);

inline bool usableAddr(uint32_t a) {
  return a != 0 && a != 0xFFFFFFFFu;
}

}  // namespace tftpd

#endif
