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

struct ManualClock : Clock {
  int64_t now = 0;
  int64_t nowMs() override { return now; }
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
  int64_t atMs = -1;  // when it arrives; -1: when the last step did (a time-out: when due)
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
      {"a window is acknowledged at its end, a gap once; the server's next window starts there",
       Window4(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 512), {}},
        {Step::kFromServer, Data(3, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(4, 512), {}},
        {Step::kFromServer, Data(2, 512), {}},
        {Step::kFromServer, Data(3, 512), {}},
        {Step::kFromServer, Data(4, 512), {}},
        {Step::kFromServer, Data(5, 512), {{kAck, 5}}}}},
      {"a duplicate within a round trip of our acknowledgement is overlap, later a loss",
       Window4(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kAck, 0}}, -1, 10},
        {Step::kFromServer, Data(1, 512), {}, -1, 20},
        {Step::kFromServer, Data(2, 512), {}, -1, 20},
        {Step::kFromServer, Data(3, 512), {}, -1, 20},
        {Step::kFromServer, Data(4, 512), {{kAck, 4}}, -1, 20},
        {Step::kFromServer, Data(3, 512), {}, -1, 25},
        {Step::kFromServer, Data(4, 512), {}, -1, 26},
        {Step::kFromServer, Data(4, 512), {{kAck, 4}}, -1, 45}}},
      {"the time-out is measured, doubles on each resend up to tftp.timeout_ms",
       Lockstep(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}, -1, 100},
        {Step::kFromServer, Data(2, 512), {{kAck, 2}}, -1, 200},
        // Round trips of 100 ms: smoothed 100, variation 37.5, so 250 ms; then 500, 1000.
        {Step::kTimeout, {}, {{kAck, 2}}, -1, 450},
        {Step::kTimeout, {}, {{kAck, 2}}, -1, 950},
        {Step::kTimeout, {}, {{kAck, 2}}, -1, 1950}}},
      {"the server's finer time-out is a tenth of ours, to the microsecond",
       Lockstep(),
       {{Step::kFromServer, Oack({{"utimeout", "100000"}, {"timeout", "1"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}}},
      {"a different utimeout is refused",
       Lockstep(),
       {{Step::kFromServer, Oack({{"utimeout", "10000"}}), {{kError, 8}}, kExitIllegal}}},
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
      {"silence ends after (retries + 1) x tftp.timeout_ms, however short the resends",
       Lockstep(),
       {{Step::kTimeout, {}, {{kRrq, 0}}, -1, 1000},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 2000},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 3000},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 4000},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 5000},
        {Step::kTimeout, {}, {}, kExitTimeout, 6000}}},
      {"after progress the measured resends are many, the silence allowed the same",
       Lockstep(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}, -1, 0},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 20},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 60},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 140},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 300},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 620},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 1260},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 2260},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 3260},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 4260},
        {Step::kTimeout, {}, {{kAck, 1}}, -1, 5260},
        {Step::kTimeout, {}, {}, kExitTimeout, 6000}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    sink.free = r.freeSpace;
    sink.openError = r.openError;
    Receiver rx(r.opts, kServer, net, sink, clock);
    rx.start("f");
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].op(), kRrq);
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const Step &s = r.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      net.sent.clear();
      if (s.from == Step::kTimeout) {
        clock.now = rx.deadlineMs();
        if (s.atMs >= 0) {
          EXPECT_EQ(clock.now, s.atMs) << "the time-out falls due then";
        }
        rx.onTimeout();
      } else {
        if (s.atMs >= 0) clock.now = s.atMs;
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
    ScriptedIo io;
    Receiver rx(o, kServer, net, sink, io);
    rx.start("f");
    io.queue.push_back({kTid, Data(1, 512)});  // progress at 2 ms, then nothing that counts
    io.flood = flood;
    EXPECT_EQ(runTransfer(rx, io), LoopEnd::kFinished);
    EXPECT_EQ(rx.exitStatus(), kExitTimeout);
    EXPECT_GE(io.now, 2 + 6 * 1000);
    EXPECT_LE(io.now, 2 + 6 * 1000 + 1) << "the deadline held";
    size_t acks = 0;
    for (const Sent &p : net.sent) acks += p.op() == kAck;
    // Block 1's acknowledgement and ten resends backing off from 20 ms to the second:
    // 22, 62, 142, 302, 622, 1262, 2262 ... 5262. Under the flood at most one answer
    // per stall besides.
    if (flood) {
      EXPECT_GT(acks, 1u + 10u);
      EXPECT_LE(acks, 1u + 10u + 11u);
    } else {
      EXPECT_EQ(acks, 1u + 10u);
    }
  }
}

// A windowed server (RFC 7440) across a link with a fixed one-way delay, as discrete
// events on a simulated clock: the server answers each acknowledgement with the window
// after it and, silent for its own second, resends the window it sent last.
class SimulatedLink : public LoopIo, public Transport {
 public:
  SimulatedLink(int64_t oneWayMs, unsigned window, unsigned blocks)
      : delay_(oneWayMs), window_(window), blocks_(blocks), windowText_(std::to_string(window)) {}
  std::vector<uint16_t> drop;  // blocks lost on their first way to us
  unsigned dataSent = 0;       // data datagrams the server sent
  int64_t now = 0;

  int64_t nowMs() override { return now; }
  bool send(const sockaddr_in &, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    toServer_.push_back({now + delay_, Bytes(p, p + len)});
    return true;
  }
  Wait wait(int64_t ms) override {
    const int64_t until = now + ms;
    for (;;) {
      serve(until);
      if (!toUs_.empty() && toUs_.front().first <= until) {
        now = std::max(now, toUs_.front().first);
        return kReadable;
      }
      if (toServer_.empty() || toServer_.front().first > until) break;
    }
    now = until;
    return kTimeUp;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from) override {
    if (toUs_.empty() || toUs_.front().first > now) return -1;
    const Bytes p = toUs_.front().second;
    toUs_.pop_front();
    *from = kTid;
    memcpy(buf, p.data(), std::min(size, p.size()));
    return static_cast<ssize_t>(std::min(size, p.size()));
  }

 private:
  // Runs the server up to time `until`: what reached it, and its own time-out.
  void serve(int64_t until) {
    while (!toServer_.empty() && toServer_.front().first <= until) {
      const auto [at, p] = toServer_.front();
      toServer_.pop_front();
      const uint16_t op = static_cast<uint16_t>(p[0] << 8 | p[1]);
      if (op == kRrq) toUs_.push_back({at + delay_, Oack({{"windowsize", windowText_}})});
      if (op == kAck) sendWindow(at, static_cast<unsigned>(p[2] << 8 | p[3]) + 1);
    }
    if (lastSent_ >= 0 && lastSent_ + 1000 <= until && next_ <= blocks_)
      sendWindow(lastSent_ + 1000, next_ - window_ > 0 ? next_ - window_ : 1);
  }
  void sendWindow(int64_t at, unsigned first) {
    if (first > blocks_) return;
    unsigned b = first;
    for (; b < first + window_ && b <= blocks_; ++b) {
      ++dataSent;
      const auto lost = std::find(drop.begin(), drop.end(), b);
      if (lost != drop.end()) {
        drop.erase(lost);
        continue;
      }
      // Blocks of one window arrive in order, a tenth of a millisecond apart at most.
      const int64_t arrive = std::max(at + delay_, toUs_.empty() ? 0 : toUs_.back().first);
      toUs_.push_back({arrive, Data(static_cast<uint16_t>(b), b == blocks_ ? 100 : 512)});
    }
    next_ = b;
    lastSent_ = at;
  }

  int64_t delay_;
  unsigned window_, blocks_;
  std::string windowText_;
  unsigned next_ = 1;
  int64_t lastSent_ = -1;
  std::deque<std::pair<int64_t, Bytes>> toServer_, toUs_;
};

TEST(TransferLoop, a_lost_block_costs_about_a_round_trip_and_the_measured_time_out) {
  constexpr int64_t kOneWay = 5;
  constexpr unsigned kWindow = 8, kBlocks = 80;
  const auto fetch = [&](std::vector<uint16_t> drop, unsigned *sent, int64_t *rto) {
    Options o = Lockstep();
    o.windowsize = kWindow;
    SimulatedLink link(kOneWay, kWindow, kBlocks);
    link.drop = std::move(drop);
    MemorySink sink;
    Receiver rx(o, kServer, link, sink, link);
    rx.start("f");
    EXPECT_EQ(runTransfer(rx, link), LoopEnd::kFinished);
    EXPECT_EQ(rx.exitStatus(), kExitOk);
    EXPECT_EQ(sink.written, (kBlocks - 1) * 512u + 100u);
    *sent = link.dataSent;
    *rto = rx.rtt().rtoMs();
    return link.now;
  };
  unsigned cleanSent = 0, sent = 0;
  int64_t rto = 0;
  const int64_t clean = fetch({}, &cleanSent, &rto);
  EXPECT_EQ(cleanSent, kBlocks);
  EXPECT_EQ(clean, 11 * 2 * kOneWay) << "a request and ten windows, a round trip each";
  EXPECT_EQ(rto, kMinRtoMs) << "a steady 10 ms round trip gives the shortest time-out";
  struct Case {
    const char *what;
    std::vector<uint16_t> drop;
    unsigned resent;  // data blocks the server sends again
  };
  const Case cases[] = {
      {"the last block of a window", {24}, 1},
      {"a block inside a window", {20}, kWindow - 4},
      {"the last block of two windows", {16, 48}, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t took = fetch(c.drop, &sent, &rto);
    const int64_t perLoss = (took - clean) / static_cast<int64_t>(c.drop.size());
    // Our measured time-out (20 ms) and the round trip of the resend; a fixed second
    // would be 1000 ms.
    EXPECT_LE(perLoss, kMinRtoMs + 2 * 2 * kOneWay) << "took " << took << " ms";
    EXPECT_LE(sent, cleanSent + c.resent * c.drop.size() + kWindow) << "no storm of resends";
  }
}

}  // namespace
}  // namespace tftp
