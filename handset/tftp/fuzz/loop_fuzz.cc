// The transfer program's wait loop with a scripted socket and clock: arbitrary
// datagrams (from the server or a stranger), waits and stop signals, in any order and
// at any pace. Input: records of [kind][arg][len hi][len lo][bytes...]; kind 0 a
// datagram from the server, 1 from a stranger, 2 a wait that ends early after arg x 4
// ms, 3 a stop signal.
//
// Invariants: the loop ends; no stretch without progress or a resend of our own ever
// lasts past the time-out (plus the few milliseconds one datagram may take).
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "fuzz_peers.h"
#include "tftp_receiver.h"
#include "transfer_loop.h"

namespace {

constexpr unsigned kTimeoutMs = 100;
constexpr int64_t kReceiveMs = 3;  // the most one scripted receive advances the clock

struct NullNet : tftp::Transport {
  bool send(const sockaddr_in &, const void *, size_t len) override {
    return len <= tftp::kMaxDatagram;
  }
};

struct NullSink : tftp::Sink {
  int open() override { return 0; }
  int write(const void *, size_t) override { return 0; }
  uint64_t freeSpace() override { return 1 << 20; }
};

class ScriptedIo : public tftp::LoopIo {
 public:
  ScriptedIo(const uint8_t *data, size_t size, const sockaddr_in &tid, const sockaddr_in &stranger)
      : data_(data), size_(size), tid_(tid), stranger_(stranger) {}
  void watch(const tftp::Receiver *rx) { rx_ = rx; }

  int64_t nowMs() override {
    check();
    return now_;
  }
  Wait wait(int64_t ms) override {
    check();
    if (ms <= 0) __builtin_trap();  // the loop never waits past its deadline
    if (!next()) {
      now_ += ms;
      return kTimeUp;
    }
    switch (kind_ % 4) {
      case 2:
        now_ += std::min<int64_t>(ms, arg_ * 4);
        consume();
        return kTimeUp;
      case 3:
        consume();
        return kStop;
      default:
        now_ += std::min<int64_t>(ms - 1, arg_ % 50);
        return kReadable;
    }
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *) override {
    check();
    if (!next() || kind_ % 4 >= 2) return -1;
    const size_t n = std::min(len_, size);
    memcpy(buf, data_ + pos_ + 4, n);
    *from = kind_ % 4 == 0 ? tid_ : stranger_;
    now_ += arg_ % (kReceiveMs + 1);
    consume();
    return static_cast<ssize_t>(n);
  }

 private:
  bool next() {
    if (pos_ + 4 > size_) return false;
    kind_ = data_[pos_];
    arg_ = data_[pos_ + 1];
    len_ = std::min<size_t>(static_cast<size_t>(data_[pos_ + 2] << 8 | data_[pos_ + 3]),
                            size_ - pos_ - 4);
    return true;
  }
  void consume() { pos_ += 4 + len_; }
  // No silence outlasts the time-out: progress or a resend restarts it in time.
  void check() {
    if (rx_ == nullptr) return;
    if (rx_->epoch() != epoch_) {
      epoch_ = rx_->epoch();
      since_ = now_;
    }
    if (rx_->state() == tftp::Receiver::State::kRunning && now_ - since_ > kTimeoutMs + kReceiveMs)
      __builtin_trap();
  }

  const uint8_t *data_;
  size_t size_, pos_ = 0, len_ = 0;
  int kind_ = 0, arg_ = 0;
  int64_t now_ = 0, since_ = 0;
  uint64_t epoch_ = 0;
  const tftp::Receiver *rx_ = nullptr;
  sockaddr_in tid_, stranger_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const sockaddr_in &server = fuzzpeers::kServer, &tid = fuzzpeers::kTid,
                    &stranger = fuzzpeers::kStranger;
  fuzzpeers::NullNet net;
  NullSink sink;
  tftp::Options opts;
  opts.blksize = 512;
  opts.windowsize = 4;
  opts.retries = 3;
  opts.timeoutMs = kTimeoutMs;
  ScriptedIo io(data, size, tid, stranger);
  tftp::Receiver rx(opts, server, net, sink, io);
  rx.start("file");
  io.watch(&rx);
  const tftp::LoopEnd end = tftp::runTransfer(rx, io);
  if (end == tftp::LoopEnd::kFinished && rx.state() == tftp::Receiver::State::kRunning)
    __builtin_trap();
  return 0;
}
