// The protocol decisions of the transfer program, one table row each: the receiver with
// a recording transport and a memory sink, and the wait loop with a scripted clock. No
// sockets, no files, no sleeps; the real-server tests are the end-to-end proof.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "tftp_receiver.h"
#include "transfer_loop.h"

namespace tftp {
namespace {

using Bytes = std::vector<uint8_t>;

sockaddr_in Endpoint(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}
const sockaddr_in kServer = Endpoint(0x7f000002, 69), kTid = Endpoint(0x7f000002, 40000),
                  kStranger = Endpoint(0x7f000002, 40001);

Bytes Packet(uint16_t op, uint16_t n, const std::string &rest = "") {
  Bytes p = {static_cast<uint8_t>(op >> 8), static_cast<uint8_t>(op), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
  p.insert(p.end(), rest.begin(), rest.end());
  return p;
}
Bytes Data(uint16_t block, size_t len) {
  return Packet(kData, block, std::string(len, 'd'));
}
Bytes Oack(const std::vector<std::pair<std::string, std::string>> &opts) {
  Bytes p = {0, kOack};
  for (const auto &[k, v] : opts) {
    p.insert(p.end(), k.begin(), k.end());
    p.push_back(0);
    p.insert(p.end(), v.begin(), v.end());
    p.push_back(0);
  }
  return p;
}
Bytes Error(uint16_t code) {
  return Packet(kError, code, std::string("x") + '\0');
}

struct Sent {
  bool toStranger;
  Bytes bytes;
  uint16_t op() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
  uint16_t n() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
};

struct RecordingNet : Transport {
  std::vector<Sent> sent;
  bool send(const sockaddr_in &to, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    sent.push_back({to.sin_port == kStranger.sin_port, Bytes(p, p + len)});
    return true;
  }
};

struct MemorySink : Sink {
  int opens = 0, openError = 0;
  uint64_t free = 1 << 30, written = 0;
  int open() override {
    ++opens;
    return openError;
  }
  int write(const void *, size_t len) override {
    written += len;
    return 0;
  }
  uint64_t freeSpace() override { return free; }
};

// What arrives, and what the receiver must then have sent and be.
struct Step {
  enum From { kFromServer, kFromStranger, kTimeout } from;
  Bytes packet;
  std::vector<std::pair<uint16_t, uint16_t>> expect;  // (opcode, block or code) sent
  int exit = -1;                                      // -1: still running
};

struct Row {
  const char *what;
  Options opts;
  std::vector<Step> steps;
  uint64_t freeSpace = 1 << 30;
  int openError = 0;
};

Options Lockstep(uint64_t maxSize = 0) {
  Options o;
  o.blksize = 512;
  o.windowsize = 1;
  o.maxSize = maxSize;
  return o;
}
Options Window4() {
  Options o = Lockstep();
  o.windowsize = 4;
  return o;
}

TEST(ReceiverTable, each_protocol_decision) {
  const std::string tsize1000 = "1000";
  const Row rows[] = {
      {"a short first block ends the fetch",
       Lockstep(),
       {{Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}}},
      {"a duplicate is acknowledged once per stall",
       Lockstep(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(1, 512), {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}}}},
      {"a window is acknowledged at its end, a gap once",
       Window4(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 512), {}},
        {Step::kFromServer, Data(3, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(4, 512), {}},
        {Step::kFromServer, Data(2, 512), {}},
        {Step::kFromServer, Data(3, 512), {}},
        {Step::kFromServer, Data(4, 512), {}},
        {Step::kFromServer, Data(5, 512), {{kAck, 5}}}}},
      {"strangers get error 5, four times per period",
       Lockstep(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromStranger, Data(2, 5), {{kError, 5}}},
        {Step::kFromStranger, Data(2, 5), {{kError, 5}}},
        {Step::kFromStranger, Data(2, 5), {{kError, 5}}},
        {Step::kFromStranger, Data(2, 5), {{kError, 5}}},
        {Step::kFromStranger, Data(2, 5), {}},
        {Step::kFromStranger, Error(0), {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kFromStranger, Data(2, 5), {{kError, 5}}}}},
      {"more data than the announced tsize is exit 16",
       Lockstep(),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(2, 512), {{kError, 4}}, kExitLong}}},
      {"more than tftp.max_size is exit 4, announced or not",
       Lockstep(1024),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(2, 512), {{kAck, 2}}},
        {Step::kFromServer, Data(3, 512), {{kError, 3}}, kExitDiskFull}}},
      {"an announced size above tftp.max_size is exit 4 at once",
       Lockstep(999),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kError, 3}}, kExitDiskFull}}},
      {"an announced size above the free space is exit 4",
       Lockstep(),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kError, 3}}, kExitDiskFull}},
       999},
      {"a destination that cannot be created is 15 before free space counts",
       Lockstep(),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kError, 2}}, kExitLocal}},
       0,
       EROFS},
      {"a block longer than agreed is exit 16",
       Lockstep(),
       {{Step::kFromServer, Data(1, 513), {{kError, 4}}, kExitLong}}},
      {"an option not asked for is refused with error 8",
       Lockstep(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kError, 8}}, kExitIllegal}}},
      {"error 8 before data gets one request without options",
       Lockstep(),
       {{Step::kFromServer, Error(8), {{kRrq, 0}}}, {Step::kFromServer, Error(8), {}, 1}}},
      {"silence ends after the request and five resends",
       Lockstep(),
       {{Step::kTimeout, {}, {{kRrq, 0}}},
        {Step::kTimeout, {}, {{kRrq, 0}}},
        {Step::kTimeout, {}, {{kRrq, 0}}},
        {Step::kTimeout, {}, {{kRrq, 0}}},
        {Step::kTimeout, {}, {{kRrq, 0}}},
        {Step::kTimeout, {}, {}, kExitTimeout}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    RecordingNet net;
    MemorySink sink;
    sink.free = r.freeSpace;
    sink.openError = r.openError;
    Receiver rx(r.opts, kServer, net, sink);
    rx.start("f");
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].op(), kRrq);
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const Step &s = r.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      net.sent.clear();
      if (s.from == Step::kTimeout) {
        rx.onTimeout();
      } else {
        // A stranger: another port of the server's address, once the TID is known.
        rx.onDatagram(s.packet.data(), s.packet.size(),
                      s.from == Step::kFromServer ? kTid : kStranger);
      }
      std::vector<std::pair<uint16_t, uint16_t>> got;
      for (const Sent &p : net.sent) got.emplace_back(p.op(), p.op() == kRrq ? 0 : p.n());
      EXPECT_EQ(got, s.expect);
      if (s.exit < 0) {
        EXPECT_EQ(rx.state(), Receiver::State::kRunning);
      } else {
        EXPECT_NE(rx.state(), Receiver::State::kRunning);
        EXPECT_EQ(rx.exitStatus(), s.exit);
      }
    }
    EXPECT_LE(sink.opens, 1) << "the destination is opened once";
  }
}

// The wait loop with a clock that moves only when the loop waits or a datagram takes
// time: how long a transfer may stay silent, whatever arrives.
class ScriptedIo : public LoopIo {
 public:
  std::deque<std::pair<sockaddr_in, Bytes>> queue;  // each takes a millisecond
  bool flood = false;  // once the queue is empty, block 1 again and again
  int64_t now = 0;
  int64_t nowMs() override { return now; }
  Wait wait(int64_t ms) override {
    if (flood || !queue.empty()) {
      now += 1;
      return kReadable;
    }
    now += ms;
    return kTimeUp;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from) override {
    Bytes p = Data(1, 512);
    *from = kTid;
    if (!queue.empty()) {
      p = queue.front().second;
      *from = queue.front().first;
      queue.pop_front();
    } else if (!flood) {
      return -1;
    }
    now += 1;
    const size_t n = std::min(size, p.size());
    memcpy(buf, p.data(), n);
    return static_cast<ssize_t>(n);
  }
};

TEST(TransferLoop, silence_lasts_retries_plus_one_time_outs_whatever_arrives) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flooded with duplicates" : "silent");
    Options o = Lockstep();
    o.timeoutMs = 1000;
    o.retries = 5;
    RecordingNet net;
    MemorySink sink;
    Receiver rx(o, kServer, net, sink);
    rx.start("f");
    ScriptedIo io;
    io.queue.push_back({kTid, Data(1, 512)});  // progress at 2 ms, then nothing that counts
    io.flood = flood;
    EXPECT_EQ(runTransfer(rx, io, o.timeoutMs), LoopEnd::kFinished);
    EXPECT_EQ(rx.exitStatus(), kExitTimeout);
    EXPECT_GE(io.now, 2 + 6 * 1000);
    EXPECT_LE(io.now, 2 + 6 * 1000 + 1) << "the deadline held";
    size_t acks = 0;
    for (const Sent &p : net.sent) acks += p.op() == kAck;
    // Block 1's acknowledgement, five resends, and under the flood one answer per stall.
    EXPECT_EQ(acks, flood ? 1u + 5u + 6u : 1u + 5u);
  }
}

}  // namespace
}  // namespace tftp
