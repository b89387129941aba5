// The fetch socket's sends: an ICMP error pending from an earlier datagram belongs to
// that datagram, not to the next send.
#include "udp_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tftp {
namespace {

// A bound loopback socket (its address in *at), or -1.
int boundLoopback(sockaddr_in *at) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  *at = sockaddr_in{};
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *at;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(at), sizeof *at) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(at), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A resend raced by the port unreachable of the one before it: the kernel hands the
// error to the next send, which used to end the fetch as a socket failure (10) instead
// of the refusal it is (11).
TEST(UdpTransport, a_pending_port_unreachable_does_not_fail_the_next_send) {
  sockaddr_in gone, live;
  const int closed = boundLoopback(&gone);
  ASSERT_GE(closed, 0);
  close(closed);  // nobody listens there now: sends to it are refused
  const int listener = boundLoopback(&live);
  ASSERT_GE(listener, 0);
  const int fd = openFetchSocket(Options{});
  ASSERT_GE(fd, 0);
  UdpTransport transport(fd);
  const char request[] = "request";
  ASSERT_TRUE(transport.send(gone, request, sizeof request));
  pollfd p{fd, 0, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1) << "no port unreachable came back";
  ASSERT_TRUE(p.revents & POLLERR);
  EXPECT_TRUE(transport.send(live, request, sizeof request));
  char got[16] = {};
  pollfd q{listener, POLLIN, 0};
  ASSERT_EQ(poll(&q, 1, 2000), 1) << "the send after the error was not sent";
  EXPECT_EQ(recv(listener, got, sizeof got, 0), static_cast<ssize_t>(sizeof request));
  close(fd);
  close(listener);
}

}  // namespace
}  // namespace tftp
