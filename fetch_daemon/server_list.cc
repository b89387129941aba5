#include "server_list.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "resolver.h"

namespace tftpd {

uint32_t tftpList[MAX_TFTP_SERVERS] = {};
uint32_t loadServer = 0;
int32_t useLoadServer = 0;
NetworkSettings netSettings{};

namespace {

// A name field, terminated within its 64 bytes whatever the platform left there.
struct Name {
  char text[NS_NAME_SIZE + 1];
};
Name nameOf(const char (&field)[NS_NAME_SIZE]) {
  Name n;
  memcpy(n.text, field, NS_NAME_SIZE);
  n.text[NS_NAME_SIZE] = '\0';
  return n;
}

int fromName(const char *name) {
  const uint32_t a = inet_addr(name);
  // inet_addr gives 0xFFFFFFFF for text that is no address; usableAddr rejects that and 0, so such
  // a name goes to DNS.
  if (usableAddr(a)) {
    tftpList[0] = a;
    return 0;
  }
  return resolveTftpServer(name, 0);
}

}  // namespace

const char *addrText(uint32_t addr, char out[16]) {
  // Dotted decimal, network order, as inet_ntop writes it.
  const auto *b = reinterpret_cast<const unsigned char *>(&addr);
  snprintf(out, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return out;
}

void answerServer(TftpClientMsg *m) {
  // A slot outside the list reads as an empty one.
  const uint32_t addr =
      m->serverSel >= 0 && m->serverSel < MAX_TFTP_SERVERS ? tftpList[m->serverSel] : 0;
  memset(m->serverAddr, 0, sizeof m->serverAddr);
  addrText(addr, m->serverAddr);
}

void getLoadServer() {
  if (useLoadServer == 0) {
    loadServer = 0;
    return;
  }
  StatusInfo info;
  memset(&info, 0, sizeof info);
  // Non-zero is success here, the reverse of getNetworkSettings.
  loadServer = getStatusInfo(&info) != 0 ? info.loadServer : 0;
}

int resolveTftpServer(const char *hostName, int slot) {
  NameAnswer a;
  lookUpName(hostName, &a);
  if (a.herr != 0) {
    syslog(LOG_INFO, "resolve --- error, h_errno = %d \n", a.herr);
    return -a.herr;
  }
  if (a.ipv4 == 0) return slot;
  const int n = std::clamp<int>(a.count, 0, static_cast<int>(sizeof a.addrs / sizeof a.addrs[0]));
  for (int i = 0; i < n; ++i) {
    if (usableAddr(a.addrs[i])) {
      tftpList[slot] = a.addrs[i];
      break;
    }
  }
  return slot;
}

int buildTftpList() {
  NetworkSettings fresh;
  memset(&fresh, 0, sizeof fresh);
  if (getNetworkSettings(&fresh) != 0) {
    // No handler for SIGALRM: the daemon ends in 15 s and its supervisor restarts it.
    alarm(15);
    return 0;
  }
  getLoadServer();
  netSettings = fresh;
  const NetworkSettings &ns = netSettings;
  // Both are cleared so that a source with one address leaves no older second one behind.
  tftpList[0] = tftpList[1] = 0;
  if (loadServer != 0) {
    char text[16];
    syslog(LOG_NOTICE, "trying to use load server %s  for this request",
           addrText(loadServer, text));
    tftpList[0] = loadServer;
    return 0;
  }
  if (ns.firstPair[0] != 0) {
    tftpList[0] = ns.firstPair[0];
    tftpList[1] = ns.firstPair[1];
    return 0;
  }
  // With this flag set, the list stays empty and the later sources are not tried.
  if (ns.flags & NS_FLAG_NO_FALLBACK) return 0;
  if (ns.secondPair[0] != 0) {
    tftpList[0] = ns.secondPair[0];
    if (ns.secondPair[1] != 0) tftpList[1] = ns.secondPair[1];
    return 0;
  }
  if (ns.firstName[0] != '\0') return fromName(nameOf(ns.firstName).text);
  if (ns.singleAddr != 0) {
    tftpList[0] = ns.singleAddr;
    return 0;
  }
  if (ns.secondName[0] != '\0') return fromName(nameOf(ns.secondName).text);
  return 0;
}

}  // namespace tftpd
