#include "udp_io.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "compat/ppoll.h"
#include "secd_common/sec_peer_cred.h"

namespace tftp {

int openFetchSocket(const Options &opts) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Room for a whole window of the largest blocks: the default buffer would overflow
  // and each overflow would stall the transfer for a time-out.
  int rcvbuf = static_cast<int>(opts.windowsize * (opts.blksize + 64) * 2);
  if (rcvbuf < 256 * 1024) rcvbuf = 256 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // ICMP errors with their sender: a server whose port is unreachable is given up early.
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  return fd;
}

bool UdpTransport::send(const sockaddr_in &to, const void *data, size_t len) {
  for (int pending = 0;;) {
    if (sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0)
      return true;
    if (errno == EINTR) continue;
    // An ICMP error of an earlier datagram, handed to this send and cleared by it: the
    // error queue keeps its details for the receive, and this datagram is sent again.
    if ((errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) && ++pending <= 4)
      continue;
    // A full send queue loses one packet, as the network may; the time-out recovers.
    return errno == EAGAIN || errno == ENOBUFS;
  }
}

LoopIo::Wait UdpLoopIo::wait(int64_t ms) {
  pollfd p{fd_, POLLIN, 0};
  const timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  const int r = compat_ppoll(&p, 1, &ts, waitMask_);
  if (stop_ != nullptr && *stop_ != 0) return kStop;
  if (r < 0) return errno == EINTR ? kTimeUp : kWaitFailed;
  return r == 0 ? kTimeUp : kReadable;
}

ssize_t UdpLoopIo::receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *refused) {
  // ICMP errors first (IP_RECVERR queues them with who sent them and about what).
  if (icmpError(from, refused)) return kRefused;
  for (;;) {
    socklen_t fromLen = sizeof *from;
    const ssize_t n =
        recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &fromLen);
    if (n >= 0) return n;
    if (errno == EAGAIN || errno == EINTR) return kNone;
    // The pending error of an ICMP message: its details are in the error queue.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) {
      if (icmpError(from, refused)) return kRefused;
      continue;
    }
    return kFailed;
  }
}

// Reads the error queue until a port unreachable: its sender and the destination of the
// datagram it refused. Other ICMP errors say nothing for sure and are dropped.
bool UdpLoopIo::icmpError(sockaddr_in *from, sockaddr_in *refused) {
  for (;;) {
    alignas(cmsghdr) char control[256];
    uint8_t ignored[64];
    iovec iov{ignored, sizeof ignored};
    msghdr msg{};
    msg.msg_name = refused;
    msg.msg_namelen = sizeof *refused;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return false;
    // The error and, after it, the address of the one who reported it.
    sock_extended_err ee;
    const unsigned char *data =
        secPeer_cmsgData(&msg, IPPROTO_IP, IP_RECVERR, sizeof ee + sizeof(sockaddr_in));
    if (data == nullptr) continue;
    memcpy(&ee, data, sizeof ee);
    if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != 3 || ee.ee_code != 3) continue;
    memcpy(from, data + sizeof ee, sizeof *from);
    if (from->sin_family != AF_INET || msg.msg_namelen < sizeof *refused) continue;
    return true;
  }
}

}  // namespace tftp
