// The benchmark's yardstick: the transfer program's protocol engine (same options,
// window and time-outs) with nothing behind it. It acknowledges each window as it
// ends and writes nothing, so ours / ideal is what the file costs a fetch.
//   ideal_client SERVER REMOTE [BLKSIZE] [WINDOWSIZE]    exit 0 when the file arrived
#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "path_record.h"
#include "tftp_receiver.h"
#include "transfer_loop.h"

namespace {

struct NoSink : tftp::Sink {
  int open() override { return 0; }
  int write(const void *, size_t) override { return 0; }
  uint64_t freeSpace() override { return UINT64_MAX; }
};

constexpr const char *kIdealPathDir = "/run/tftp-ideal";

class Udp : public tftp::Transport, public tftp::LoopIo {
 public:
  explicit Udp(int fd) : fd_(fd) {}
  bool send(const sockaddr_in &to, const void *data, size_t len) override {
    return sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) >= 0;
  }
  int64_t nowMs() override { return tftp::monotonicMs(); }
  Wait wait(int64_t ms) override {
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(ms));
    return r < 0 ? kWaitFailed : r == 0 ? kTimeUp : kReadable;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *) override {
    socklen_t n = sizeof *from;
    const ssize_t r =
        recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(from), &n);
    return r >= 0 ? r : kNone;
  }

 private:
  int fd_;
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
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int rcvbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
  Udp io(fd);
  NoSink sink;
  // It remembers paths as ours does, in a folder of its own.
  tftp::PathFigures path{};
  tftp::loadPath(kIdealPathDir, server, tftp::bootTimeMs(), &path);
  uint32_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed || seed == 0) seed = 1;
  tftp::Receiver rx(opts, server, io, sink, io, &path, seed);
  rx.start(argv[2]);
  tftp::runTransfer(rx, io);
  if (const tftp::PathFigures f = rx.learned(); f.window != 0)
    tftp::savePath(kIdealPathDir, server, f, tftp::bootTimeMs());
  return rx.state() == tftp::Receiver::State::kDone ? 0 : 1;
}
