// The benchmark's yardstick: the transfer program's protocol engine (same options and
// time-outs) at a fixed window, remembering nothing, with nothing behind it. It
// acknowledges each window as it ends and writes nothing, so ours / ideal is what the
// file and the window choice cost a fetch.
//   ideal_client SERVER REMOTE [BLKSIZE] [WINDOWSIZE]    exit 0 when the file arrived
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "tftp_receiver.h"
#include "transfer_loop.h"
#include "udp_io.h"

namespace {

struct NoSink : tftp::Sink {
  int open() override { return 0; }
  int write(const void *, size_t) override { return 0; }
  uint64_t freeSpace() override { return UINT64_MAX; }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    fputs("usage: ideal_client SERVER REMOTE [BLKSIZE] [WINDOWSIZE]\n", stderr);
    return 2;
  }
  tftp::Options opts;
  if (argc > 3) opts.blksize = static_cast<unsigned>(atoi(argv[3]));
  if (argc > 4) opts.windowsize = static_cast<unsigned>(atoi(argv[4]));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(69);
  if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) return 2;
  // The transfer program's socket and loop, without its stop signals or progress.
  const int fd = tftp::openFetchSocket(opts);
  if (fd < 0) return 1;
  tftp::UdpTransport net(fd);
  tftp::UdpLoopIo io(fd, nullptr, nullptr);
  NoSink sink;
  opts.fixedWindow = true;
  tftp::Receiver rx(opts, server, net, sink, io, nullptr, 0);
  rx.start(argv[2]);
  tftp::runTransfer(rx, io);
  return rx.state() == tftp::Receiver::State::kDone ? 0 : 1;
}
