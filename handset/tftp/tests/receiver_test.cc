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
#include "tftp_test_support.h"
#include "transfer_loop.h"

namespace tftp {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes address and port in host order and stores them in network order, as the socket calls use
// them.
sockaddr_in Endpoint(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}
// The request goes to port 69 and the server answers from a port of its own, the transfer ID.
// kStranger differs from kTid in the port alone and kOtherHost in the address, so a row can show
// which of the two the receiver looks at.
const sockaddr_in kServer = Endpoint(0x7f000002, 69), kTid = Endpoint(0x7f000002, 40000),
                  kStranger = Endpoint(0x7f000002, 40001), kOtherHost = Endpoint(0x7f000009, 0);

// Sized once: growing a vector trips GCC 12's -O3 bounds warnings in the standard library.
Bytes Packet(uint16_t op, uint16_t n, const std::string &rest = "") {
  Bytes p(4 + rest.size());
  p[0] = static_cast<uint8_t>(op >> 8);
  p[1] = static_cast<uint8_t>(op);
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  std::copy(rest.begin(), rest.end(), p.begin() + 4);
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
  // Both fields are read high byte first. In a request the bytes n() reads are the start of the
  // file name, so the table compares 0 in their place.
  uint16_t op() const { return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]); }
  uint16_t n() const { return static_cast<uint16_t>(bytes[2] << 8 | bytes[3]); }
};

struct RecordingNet : Transport {
  std::vector<Sent> sent;
  bool send(const sockaddr_in &to, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    // The bytes are copied because the caller's buffer need not outlive the call. Server and
    // stranger share an address, so the port tells them apart.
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
  bool canRewind = false;
  int rewinds = 0;
  bool rewind() override {
    if (!canRewind) return false;
    ++rewinds;
    written = 0;
    return true;
  }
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
  // kRefused: a port unreachable from the server's address about its own endpoint (the
  // request's before the transfer ID is known); kRefusedStray: about an answer of ours to
  // a stranger; kRefusedByOther: from another address.
  // kFromOldTid, kFromNewTid: the transfer IDs before and after a new request.
  enum From {
    kFromServer,
    kFromStranger,
    kFromOtherHost,
    kFromOldTid,
    kFromNewTid,
    kTimeout,
    kRefused,
    kRefusedStray,
    kRefusedByOther
  } from;
  Bytes packet;
  // All that the step makes the receiver send, in order; an empty list demands silence.
  std::vector<std::pair<uint16_t, uint16_t>> expect;  // (opcode, block or code) sent
  int exit = -1;                                      // -1: still running
  int64_t atMs = -1;  // when it arrives; -1: when the last step did (a time-out: when due)
};

using tftptest::Remembered;
PathFigures SlowLockStep();

// Members a row leaves out keep their defaults, so a row without figures has window 0, which means
// nothing is remembered.
struct Row {
  const char *what;
  Options opts;
  std::vector<Step> steps;
  uint64_t freeSpace = 1 << 30;
  int openError = 0;
  PathFigures remembered{};
};

PathFigures SlowLockStep() {
  PathFigures f = Remembered(16);
  f.rateBps = 3000;
  f.flags = kPathLockStep;
  return f;
}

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
Options AnyAddress() {
  Options o = Lockstep();
  o.acceptOtherAddress = true;
  return o;
}
Options Window1024() {
  Options o = Lockstep();
  o.windowsize = 1024;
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
      {"with nothing remembered the server's finer time-out is a twentieth of our silence",
       Lockstep(),
       {{Step::kFromServer, Oack({{"utimeout", "300000"}, {"timeout", "1"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}}},
      {"remembered, it fits the path, but never lets the server give up before us",
       Lockstep(),
       {{Step::kFromServer, Oack({{"utimeout", "100000"}, {"timeout", "1"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}},
       1 << 30,
       0,
       Remembered()},
      {"a lock-step server remembered as such: no window's time in it",
       Window4(),
       // 10 +- 2 ms, at 3 kB/s: one block of 512 bytes would add 170 ms, four 680.
       {{Step::kFromServer, Oack({{"utimeout", "100000"}, {"timeout", "1"}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}},
       1 << 30,
       0,
       SlowLockStep()},
      {"the first exchange waits the remembered time-out, not a second",
       Lockstep(),
       // 10 ms and four times 2: 18 ms, the shortest time-out, then twice that.
       {{Step::kTimeout, {}, {{kRrq, 0}}, -1, 20}, {Step::kTimeout, {}, {{kRrq, 0}}, -1, 60}},
       1 << 30,
       0,
       Remembered()},
      {"three port unreachables after three sends of ours, a round trip or 50 ms apart doubling, "
       "end the fetch",
       Lockstep(),
       {{Step::kRefused, {}, {}, -1, 5},
        {Step::kRefused, {}, {}, -1, 6},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 55},
        {Step::kRefused, {}, {}},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 155},
        {Step::kRefused, {}, {}, kExitTimeout}}},
      {"a refusal's own round trip spaces the resends on a slow path",
       Lockstep(),
       {{Step::kRefused, {}, {}, -1, 40},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 120},
        {Step::kRefused, {}, {}, -1, 160},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 320}}},
      {"progress between them starts the count again",
       Lockstep(),
       {{Step::kRefused, {}, {}},
        {Step::kTimeout, {}, {{kRrq, 0}}, -1, 50},
        {Step::kRefused, {}, {}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}, -1, 60},
        {Step::kRefused, {}, {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kRefused, {}, {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kRefused, {}, {}, kExitTimeout}}},
      {"from another address, or about an answer to a stray, they change nothing",
       Lockstep(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kRefusedByOther, {}, {}},
        {Step::kRefusedStray, {}, {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kRefusedByOther, {}, {}},
        {Step::kRefusedStray, {}, {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kRefusedByOther, {}, {}},
        {Step::kRefusedStray, {}, {}},
        {Step::kTimeout, {}, {{kAck, 1}}},
        {Step::kFromServer, Data(2, 10), {{kAck, 2}}, kExitOk}}},
      {"a window that comes spread out by a queue is not asked for again in its middle",
       Window4(),
       // The request's round trip is 10 ms, the first window takes 100: blocks 30 ms apart.
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kAck, 0}}, -1, 10},
        {Step::kFromServer, Data(1, 512), {}, -1, 20},
        {Step::kFromServer, Data(2, 512), {}, -1, 50},
        {Step::kFromServer, Data(3, 512), {}, -1, 80},
        {Step::kFromServer, Data(4, 512), {{kAck, 4}}, -1, 110},
        {Step::kFromServer, Data(5, 512), {}, -1, 120},
        // 30 ms without a block would be past the block's time-out (10 + 4 x 5 ms), not the
        // window's: 100 ms and four times its variation after the acknowledgement.
        {Step::kFromServer, Data(6, 512), {}, -1, 150},
        {Step::kTimeout, {}, {{kAck, 6}}, -1, 410}}},
      {"a different utimeout is refused; the request goes again without time-outs, once",
       Lockstep(),
       {{Step::kFromServer, Oack({{"utimeout", "10000"}}), {{kError, 8}, {kRrq, 0}}},
        {Step::kFromNewTid, Oack({{"utimeout", "10000"}}), {{kError, 8}}, kExitIllegal}}},
      {"after the plain request the server's transfer ID is a new one",
       Lockstep(),
       {{Step::kFromServer, Oack({{"timeout", "1.0"}}), {{kError, 8}, {kRrq, 0}}},
        // The old transfer's resend: a stranger's now.
        {Step::kFromOldTid, Oack({{"timeout", "1.0"}}), {{kError, 5}}},
        {Step::kFromNewTid, Data(1, 10), {{kAck, 1}}, kExitOk}}},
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
      {"a window above the one asked is refused, though within tftp.windowsize",
       Window1024(),
       {{Step::kFromServer, Oack({{"windowsize", "129"}}), {{kError, 8}, {kRrq, 0}}},
        {Step::kFromNewTid, Oack({{"windowsize", "129"}}), {{kError, 8}}, kExitIllegal}}},
      {"an option not asked for is refused with error 8",
       Lockstep(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kError, 8}, {kRrq, 0}}},
        {Step::kFromNewTid, Oack({{"windowsize", "4"}}), {{kError, 8}}, kExitIllegal}}},
      {"a refused acknowledgement after data is not asked again",
       Window4(),
       {{Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Oack({{"windowsize", "4"}}), {{kError, 4}}, kExitIllegal}}},
      {"a file that ends short of its announced tsize is exit 14",
       Lockstep(),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(2, 487), {{kError, 0}}, kExitShort}}},
      {"one that ends at its tsize is whole",
       Lockstep(),
       {{Step::kFromServer, Oack({{"tsize", tsize1000}}), {{kAck, 0}}},
        {Step::kFromServer, Data(1, 512), {{kAck, 1}}},
        {Step::kFromServer, Data(2, 488), {{kAck, 2}}, kExitOk}}},
      {"an answer from another address is a stranger's by default",
       Lockstep(),
       {{Step::kFromOtherHost, Data(1, 10), {{kError, 5}}},
        {Step::kFromServer, Data(1, 10), {{kAck, 1}}, kExitOk}}},
      {"with tftp.accept_other_address it is the server's",
       AnyAddress(),
       {{Step::kFromOtherHost, Data(1, 10), {{kAck, 1}}, kExitOk}}},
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
      {"a time-out whose blocks came all the same lengthens the next wait to fit them",
       Window4(),
       {{Step::kFromServer, Oack({{"windowsize", "4"}}), {{kAck, 0}}, -1, 10},
        {Step::kFromServer, Data(1, 512), {}, -1, 20},
        {Step::kFromServer, Data(2, 512), {}, -1, 20},
        {Step::kFromServer, Data(3, 512), {}, -1, 20},
        {Step::kFromServer, Data(4, 512), {{kAck, 4}}, -1, 20},
        // The next window waits in a queue for 60 ms: our time-out comes first.
        {Step::kTimeout, {}, {{kAck, 4}}, -1, 50},
        {Step::kFromServer, Data(5, 512), {}, -1, 80},
        {Step::kFromServer, Data(6, 512), {}, -1, 80},
        {Step::kFromServer, Data(7, 512), {}, -1, 80},
        {Step::kFromServer, Data(8, 512), {{kAck, 8}}, -1, 80},
        // The server's answer to our repeat: blocks we have. The 60 ms count after all,
        // at once (RFC 4015): smoothed 60, variation 30, so 180 ms after the acknowledgement
        // (an eighth of the way there, as a plain sample, would leave it near 40).
        {Step::kFromServer, Data(5, 512), {}, -1, 95},
        {Step::kFromServer, Data(6, 512), {}, -1, 95},
        {Step::kTimeout, {}, {{kAck, 8}}, -1, 260}}},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    sink.free = r.freeSpace;
    sink.openError = r.openError;
    Receiver rx(r.opts, kServer, net, sink, clock, &r.remembered);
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
      } else if (s.from >= Step::kRefused) {
        if (s.atMs >= 0) clock.now = s.atMs;
        const sockaddr_in own = rx.peerKnown() ? rx.peer() : kServer;
        rx.onRefused(s.from == Step::kRefusedByOther ? kOtherHost : kServer,
                     s.from == Step::kRefusedStray ? kStranger : own);
      } else {
        if (s.atMs >= 0) clock.now = s.atMs;
        // A stranger: another port of the server's address, once the TID is known.
        // A new transfer ID after a new request is the former stranger's port.
        const sockaddr_in from = s.from == Step::kFromServer || s.from == Step::kFromOldTid ? kTid
                                 : s.from == Step::kFromOtherHost ? kOtherHost
                                                                  : kStranger;
        rx.onDatagram(s.packet.data(), s.packet.size(), from);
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

// Block numbers are 16 bits: past 65535 the count goes on from 0, in lock-step and within
// a window, and a block from before the wrap is an old one again, never written twice.
TEST(ReceiverRollOver, block_numbers_wrap_past_65535) {
  for (const unsigned window : {1u, 4u}) {
    SCOPED_TRACE("window " + std::to_string(window));
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    // No figures are passed, so the window of 4 comes from the options alone.
    Receiver rx(window == 1 ? Lockstep() : Window4(), kServer, net, sink, clock);
    rx.start("f");
    // In lock-step no options are answered and the first data block settles the transfer ID; the
    // larger window has to be agreed first.
    if (window > 1) {
      const Bytes oack = Oack({{"windowsize", "4"}});
      rx.onDatagram(oack.data(), oack.size(), kTid);
    }
    // 65542 blocks: the 65536th travels as number 0 and the last as 6. With windows of 4 the last
    // one falls second in its window, so it must be acknowledged because it is short, not because
    // the window is full.
    constexpr uint32_t kBlocks = 65536 + 6;  // the last one short
    uint16_t lastAck = 0;
    unsigned acks = 0;
    Bytes d = Data(0, 512);  // one packet, its block number set for each block
    for (uint32_t i = 1; i <= kBlocks; ++i) {
      // The cast keeps the low 16 bits, which is the wrap as a server makes it: 65537 becomes 1.
      const uint16_t n = static_cast<uint16_t>(i);
      clock.now += 1;
      net.sent.clear();
      d[2] = static_cast<uint8_t>(n >> 8);
      d[3] = static_cast<uint8_t>(n);
      // The last block passes the same buffer with a smaller length, the 4 header bytes and 100 of
      // data.
      rx.onDatagram(d.data(), i == kBlocks ? 4 + 100 : d.size(), kTid);
      for (const Sent &p : net.sent) {
        ASSERT_EQ(p.op(), kAck) << "block " << i;
        // Nothing is lost here, so an acknowledgement must name the block that has just arrived,
        // also across the wrap.
        ASSERT_EQ(p.n(), n) << "block " << i << ": the block just in is acknowledged";
        lastAck = n;
        ++acks;
      }
      // Block 65538 travels as 2, so the old 65535 is three behind although its number is far
      // larger. A plain comparison of the numbers would take it for a new block.
      if (i == 65536 + 2) {
        const uint64_t before = sink.written;
        const Bytes old = Data(65535, 512);
        // Whether this duplicate is answered is not checked; what was sent is cleared at the next
        // turn.
        rx.onDatagram(old.data(), old.size(), kTid);
        ASSERT_EQ(sink.written, before) << "65535 again after the wrap is a duplicate";
        ASSERT_EQ(rx.state(), Receiver::State::kRunning);
      }
    }
    EXPECT_EQ(rx.state(), Receiver::State::kDone);
    EXPECT_EQ(rx.exitStatus(), kExitOk);
    // 65541 full blocks and the 100 bytes of the last, counted in 64 bits.
    EXPECT_EQ(sink.written, uint64_t{kBlocks - 1} * 512 + 100);
    EXPECT_EQ(lastAck, static_cast<uint16_t>(kBlocks)) << "the last block is acknowledged";
    // At window 4 that is at least 65542 / 4 = 16385 acknowledgements; in lock-step, one for each
    // block.
    EXPECT_GE(acks, kBlocks / window) << "a window's end is acknowledged";
  }
}

// A server that numbers the block after 65535 as 1 (a rollover option of some servers)
// is followed where nothing else can be meant: in lock-step, or within a window once its
// next window starts at 1 again, with the announced size to show a block 0 lost twice.
// Without a size a window's rollover to 1 is refused; one to 0 with block 0 lost is a gap.
TEST(ReceiverRollOver, a_rollover_to_1_is_followed_where_it_cannot_be_a_loss) {
  struct Case {
    const char *what;
    unsigned window;
    bool tsize;
    uint16_t rollTo;  // the block number after 65535
    int exit;
  };
  const Case cases[] = {
      {"lock-step, no size", 1, false, 1, kExitOk},
      {"a window, with the size", 4, true, 1, kExitOk},
      {"a window, without the size", 4, false, 1, kExitIllegal},
      {"a window to 0, block 0 lost once", 4, false, 0, kExitOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    constexpr uint32_t kBlocks = 65536 + 9;  // the last one short
    constexpr size_t kLastLen = 100;
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    Receiver rx(c.window == 1 ? Lockstep() : Window4(), kServer, net, sink, clock);
    rx.start("f");
    std::vector<std::pair<std::string, std::string>> opts;
    if (c.window > 1) opts.emplace_back("windowsize", "4");
    if (c.tsize) opts.emplace_back("tsize", std::to_string((kBlocks - 1) * 512 + kLastLen));
    if (!opts.empty()) {
      const Bytes oack = Oack(opts);
      rx.onDatagram(oack.data(), oack.size(), kTid);
    }
    // Block k of the file (from 1) as the server numbers it.
    const auto number = [&](uint32_t k) -> uint16_t {
      if (k <= 65535 || c.rollTo == 0) return static_cast<uint16_t>(k);
      return static_cast<uint16_t>((k - 65536) % 65535 + 1);
    };
    bool dropped = false;
    Bytes d = Data(0, 512);
    // The server: a window from the block after the one acknowledged.
    for (uint32_t next = 1, rounds = 0; rx.state() == Receiver::State::kRunning && rounds < 100000;
         ++rounds) {
      net.sent.clear();
      for (uint32_t k = next; k < next + c.window && k <= kBlocks; ++k) {
        clock.now += 1;
        if (c.rollTo == 0 && k == 65536 && !dropped) {
          dropped = true;
          continue;
        }
        d[2] = static_cast<uint8_t>(number(k) >> 8);
        d[3] = static_cast<uint8_t>(number(k));
        rx.onDatagram(d.data(), k == kBlocks ? 4 + kLastLen : d.size(), kTid);
      }
      if (net.sent.empty()) {
        clock.now = rx.deadlineMs();
        rx.onTimeout();
      }
      if (net.sent.empty() || net.sent.back().op() != kAck) break;
      // The acknowledged number, as the block of the file nearest the window's start.
      const uint16_t acked = net.sent.back().n();
      uint32_t k = next > c.window ? next - c.window : 0;
      while (k <= kBlocks && (k == 0 ? 0 : number(k)) != acked) ++k;
      ASSERT_LE(k, kBlocks);
      next = k + 1;
    }
    EXPECT_EQ(rx.exitStatus(), c.exit);
    if (c.exit == kExitOk) {
      EXPECT_EQ(rx.state(), Receiver::State::kDone);
      EXPECT_EQ(sink.written, uint64_t{kBlocks - 1} * 512 + kLastLen) << "every block once";
    } else {
      EXPECT_EQ(rx.state(), Receiver::State::kFailed);
      EXPECT_EQ(net.sent.back().op(), kError);
    }
  }
}

// After a refused option acknowledgement the request goes again without that option. An
// acknowledgement of it that lawfully answers the first request comes from a duplicate
// of that one: a stranger's, the fetch goes on. One that answers no request of ours is
// the server's fault, refused as the first was.
TEST(ReceiverRequests, an_answer_to_an_earlier_request_is_a_stranger_s) {
  const sockaddr_in duplicate = Endpoint(0x7f000002, 40002);
  for (bool lawful : {true, false}) {
    SCOPED_TRACE(lawful ? "answers the first request" : "answers none");
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    Receiver rx(Lockstep(), kServer, net, sink, clock);
    rx.start("f");
    const unsigned timeout = tftptest::AskedNumber(net.sent.at(0).bytes, "timeout", 0);
    ASSERT_NE(timeout, 0u);
    const Bytes bad = Oack({{"timeout", "1.0"}});
    rx.onDatagram(bad.data(), bad.size(), kTid);
    ASSERT_EQ(net.sent.size(), 3u);
    EXPECT_EQ(tftptest::AskedNumber(net.sent[2].bytes, "timeout", 0), 0u) << "asked again without";
    net.sent.clear();
    const Bytes late = Oack({{"tsize", "10"}, {"timeout", std::to_string(lawful ? timeout : 7)}});
    rx.onDatagram(late.data(), late.size(), duplicate);
    ASSERT_EQ(net.sent.size(), 1u);
    EXPECT_EQ(net.sent[0].op(), kError);
    if (!lawful) {
      EXPECT_EQ(net.sent[0].n(), 8);
      EXPECT_EQ(rx.exitStatus(), kExitIllegal);
      continue;
    }
    EXPECT_EQ(net.sent[0].n(), 5) << "Unknown transfer ID";
    EXPECT_EQ(rx.state(), Receiver::State::kRunning);
    EXPECT_FALSE(rx.peerKnown());
    const Bytes answer = Oack({{"tsize", "10"}});
    rx.onDatagram(answer.data(), answer.size(), kStranger);
    rx.onDatagram(late.data(), late.size(), duplicate);  // again: still a stranger
    const Bytes d = Data(1, 10);
    rx.onDatagram(d.data(), d.size(), kStranger);
    EXPECT_EQ(rx.state(), Receiver::State::kDone);
    EXPECT_EQ(rx.exitStatus(), kExitOk);
    EXPECT_EQ(sink.written, 10u);
  }
}

// A transfer in lock-step whose blocks stop behind a queue is ended and asked again,
// paced, after a hold. Whatever comes before the new request (a duplicate's transfer of
// the first) and from the old transfer after it answers none: error 5, and the answer to
// the new request still brings the file.
TEST(ReceiverRequests, nothing_answers_a_paced_request_but_its_own_transfer) {
  const sockaddr_in duplicate = Endpoint(0x7f000002, 40002);
  RecordingNet net;
  MemorySink sink;
  sink.canRewind = true;
  ManualClock clock;
  Receiver rx(Lockstep(), kServer, net, sink, clock);
  rx.start("f");
  const Bytes oack = Oack({{"tsize", "1000"}});
  rx.onDatagram(oack.data(), oack.size(), kTid);
  const Bytes d1 = Data(1, 512);
  rx.onDatagram(d1.data(), d1.size(), kTid);
  net.sent.clear();
  for (int i = 0; i < 20 && !rx.paced(); ++i) {
    clock.now = rx.deadlineMs();
    rx.onTimeout();
  }
  ASSERT_TRUE(rx.paced()) << "asked again, paced";
  ASSERT_FALSE(net.sent.empty());
  EXPECT_EQ(net.sent.back().op(), kError);
  EXPECT_EQ(net.sent.back().n(), 0) << "the old transfer ended";
  EXPECT_FALSE(rx.peerKnown());
  net.sent.clear();
  // Held back still: a duplicate's answer to the first request, and the old transfer.
  rx.onDatagram(oack.data(), oack.size(), duplicate);
  rx.onDatagram(d1.data(), d1.size(), kTid);
  ASSERT_EQ(net.sent.size(), 2u);
  for (const Sent &s : net.sent) EXPECT_TRUE(s.op() == kError && s.n() == 5);
  EXPECT_EQ(rx.state(), Receiver::State::kRunning);
  net.sent.clear();
  clock.now = rx.deadlineMs();
  rx.onTimeout();
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_EQ(net.sent[0].op(), kRrq) << "the paced request, after its hold";
  net.sent.clear();
  // The duplicate's transfer again, then the new request's own answer and file.
  const Bytes d2 = Data(2, 488);
  rx.onDatagram(d2.data(), d2.size(), duplicate);
  ASSERT_EQ(net.sent.size(), 1u);
  EXPECT_TRUE(net.sent[0].op() == kError && net.sent[0].n() == 5);
  rx.onDatagram(oack.data(), oack.size(), kStranger);
  rx.onDatagram(d1.data(), d1.size(), kStranger);
  rx.onDatagram(d2.data(), d2.size(), kStranger);
  EXPECT_EQ(rx.state(), Receiver::State::kDone);
  EXPECT_EQ(rx.exitStatus(), kExitOk);
  EXPECT_EQ(sink.written, 1000u);
}

// A request's blksize option, 0 when it asks none.
unsigned AskedBlksize(const Bytes &rrq) {
  return tftptest::AskedNumber(rrq, "blksize", 0);
}

// Blocks of several fragments agreed and none arriving: a path that drops fragments.
// After two time-outs the fetch asks again at the MTU's size, and remembers it.
TEST(BlockChoice, blocks_that_never_come_in_fragments_fall_back_to_the_mtu) {
  for (bool arrive : {true, false}) {
    SCOPED_TRACE(arrive ? "fragments arrive" : "fragments dropped");
    RecordingNet net;
    MemorySink sink;
    ManualClock clock;
    PathFigures lockStep = Remembered(16);
    lockStep.flags = kPathLockStep;
    Options o;  // blksize 1468, a window asked
    Receiver rx(o, kServer, net, sink, clock, &lockStep);
    rx.start("f");
    const unsigned big = AskedBlksize(net.sent.at(0).bytes);
    ASSERT_EQ(big, kLockStepFragments * 1480 - 12);
    const Bytes oack = Oack({{"blksize", std::to_string(big)}});
    rx.onDatagram(oack.data(), oack.size(), kTid);
    if (arrive) {
      const Bytes d = Packet(kData, 1, std::string(10, 'd'));
      rx.onDatagram(d.data(), d.size(), kTid);
      EXPECT_EQ(rx.state(), Receiver::State::kDone);
      EXPECT_NE(rx.learned().flags & kPathBigBlocks, 0u);
      continue;
    }
    net.sent.clear();
    for (int i = 0; i < 2; ++i) {
      clock.now = rx.deadlineMs();
      rx.onTimeout();
    }
    ASSERT_EQ(net.sent.size(), 3u) << "ACK 0 again, then the error and the new request";
    EXPECT_EQ(net.sent[1].op(), kError);
    EXPECT_EQ(net.sent[2].op(), kRrq);
    EXPECT_EQ(AskedBlksize(net.sent[2].bytes), 1468u);
    // The new transfer at the MTU's size.
    const Bytes oack2 = Oack({{"blksize", "1468"}});
    rx.onDatagram(oack2.data(), oack2.size(), kStranger);
    const Bytes d = Packet(kData, 1, std::string(10, 'd'));
    rx.onDatagram(d.data(), d.size(), kStranger);
    EXPECT_EQ(rx.state(), Receiver::State::kDone);
    EXPECT_NE(rx.learned().flags & kPathNoFragments, 0u) << "remembered";
    PathFigures next = rx.learned();
    EXPECT_EQ(chooseBlksize(1468, next), 1468u) << "the next fetch keeps to the MTU";
  }
}

// A first fetch from a lock-step server: after its first few blocks at the MTU's size,
// a long file on a path without loss or queue is asked again in blocks of several
// fragments, within what the server then accepts; anything else keeps to the MTU.
TEST(BlockChoice, a_first_fetch_from_a_lock_step_server_asks_larger_blocks_where_they_pay) {
  constexpr unsigned kBig = kLockStepFragments * 1480 - 12;
  struct Case {
    const char *what;
    uint64_t size;         // announced (0: none)
    const char *window;    // acknowledged windowsize, nullptr: none (lock-step)
    int64_t oackRtt, rtt;  // the option acknowledgement's round trip, then each block's
    int lostAt;            // a block of the first few lost (0: none)
    bool remembered, canRewind;
    unsigned grown;       // the block size asked again (0: none)
    const char *granted;  // what the server grants then (nullptr: as asked)
    bool announceAgain;   // the new answer announces the size again
    int exit;             // when the file then comes whole (or one block short)
  } const cases[] = {
      {"a long file on a clean path", 1 << 20, nullptr, 10, 10, 0, false, true, kBig, nullptr, true,
       kExitOk},
      {"the server grants less than asked", 1 << 20, nullptr, 10, 10, 0, false, true, kBig, "4000",
       true, kExitOk},
      {"a new answer without the size still fails a short file", 1 << 20, nullptr, 10, 10, 0, false,
       true, kBig, nullptr, false, kExitShort},
      {"a crowd's queue in the blocks' round trips", 1 << 20, nullptr, 10, 60, 0, false, true, 0,
       nullptr, true, kExitOk},
      {"a loss among the first blocks", 1 << 20, nullptr, 10, 10, 4, false, true, 0, nullptr, true,
       kExitOk},
      {"a short file", 12 * 1468 + 10, nullptr, 10, 10, 0, false, true, 0, nullptr, true, kExitOk},
      {"no size announced", 0, nullptr, 10, 10, 0, false, true, 0, nullptr, true, kExitOk},
      {"a windowed server", 1 << 20, "96", 10, 10, 0, false, true, 0, nullptr, true, kExitOk},
      {"the path remembered", 1 << 20, nullptr, 10, 10, 0, true, true, 0, nullptr, true, kExitOk},
      {"blocks already out of the sink's reach", 1 << 20, nullptr, 10, 10, 0, false, false, 0,
       nullptr, true, kExitOk},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    RecordingNet net;
    MemorySink sink;
    sink.canRewind = c.canRewind;
    ManualClock clock;
    Options o;  // blksize 1468, a window asked
    PathFigures windowed = Remembered(16);
    Receiver rx(o, kServer, net, sink, clock, c.remembered ? &windowed : nullptr);
    rx.start("f");
    const unsigned first = AskedBlksize(net.sent.at(0).bytes);
    ASSERT_EQ(first, 1468u);
    std::vector<std::pair<std::string, std::string>> opts = {{"blksize", "1468"}};
    if (c.size != 0) opts.push_back({"tsize", std::to_string(c.size)});
    if (c.window != nullptr) opts.push_back({"windowsize", c.window});
    clock.now += c.oackRtt;
    const Bytes oack = Oack(opts);
    rx.onDatagram(oack.data(), oack.size(), kTid);
    const unsigned perAck = c.window != nullptr ? 96 : 1;
    uint16_t block = 0;
    for (uint64_t k = 0; k <= kProbeBlocks && rx.state() == Receiver::State::kRunning; ++k) {
      net.sent.clear();
      clock.now += k % perAck == 0 ? c.rtt : 0;
      ++block;
      if (c.lostAt != 0 && block == c.lostAt) {
        clock.now = rx.deadlineMs();
        rx.onTimeout();
      }
      const Bytes d = Data(block, 1468);
      rx.onDatagram(d.data(), d.size(), kTid);
    }
    ASSERT_EQ(rx.state(), Receiver::State::kRunning);
    if (c.grown == 0) {
      EXPECT_TRUE(net.sent.empty() || net.sent.back().op() == kAck) << "the fetch goes on";
      EXPECT_EQ(sink.rewinds, 0);
      continue;
    }
    ASSERT_EQ(net.sent.size(), 2u);
    EXPECT_EQ(net.sent[0].op(), kError) << "the transfer at the MTU's size ended";
    EXPECT_EQ(net.sent[1].op(), kRrq);
    EXPECT_EQ(AskedBlksize(net.sent[1].bytes), c.grown);
    EXPECT_EQ(sink.rewinds, 1);
    EXPECT_EQ(rx.bytes(), 0u);
    // The new transfer, in what the server grants.
    const unsigned granted =
        c.granted != nullptr ? static_cast<unsigned>(atoi(c.granted)) : c.grown;
    std::vector<std::pair<std::string, std::string>> again = {{"blksize", std::to_string(granted)}};
    if (c.announceAgain) again.push_back({"tsize", std::to_string(c.size)});
    const Bytes oack2 = Oack(again);
    clock.now += c.oackRtt;
    rx.onDatagram(oack2.data(), oack2.size(), kStranger);
    ASSERT_EQ(rx.state(), Receiver::State::kRunning);
    // The whole file, or one block short where the size must show it.
    const uint64_t send = c.exit == kExitShort ? c.size - granted : c.size;
    uint64_t at = 0;
    for (uint16_t b = 1; rx.state() == Receiver::State::kRunning && at <= send; ++b) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(granted, send - at));
      clock.now += c.rtt;
      const Bytes d = Data(b, len);
      rx.onDatagram(d.data(), d.size(), kStranger);
      at += len;
      if (len < granted) break;
    }
    EXPECT_EQ(rx.exitStatus(), c.exit);
    if (c.exit == kExitOk) {
      EXPECT_EQ(rx.state(), Receiver::State::kDone);
      EXPECT_EQ(sink.written, c.size) << "every byte once, from the new transfer";
      EXPECT_NE(rx.learned().flags & kPathBigBlocks, 0u);
    }
  }
}

// A fetch in blocks of six fragments that lost one block in twenty leaves the loss of a
// block of the MTU's size (a sixth of it), so the next fetch keeps its six fragments
// rather than reading one lost fragment as six.
TEST(BlockChoice, the_loss_left_for_the_next_fetch_is_per_mtu_block) {
  constexpr unsigned kBig = kLockStepFragments * 1480 - 12;
  RecordingNet net;
  MemorySink sink;
  ManualClock clock;
  PathFigures lockStep = Remembered(16);
  lockStep.flags = kPathLockStep;
  Options o;
  Receiver rx(o, kServer, net, sink, clock, &lockStep);
  rx.start("f");
  ASSERT_EQ(AskedBlksize(net.sent.at(0).bytes), kBig);
  clock.now += 10;
  const Bytes oack = Oack({{"blksize", std::to_string(kBig)}});
  rx.onDatagram(oack.data(), oack.size(), kTid);
  for (uint16_t b = 1; b <= 20; ++b) {
    clock.now += 10;
    if (b == 7) {  // lost: the time-out asks it again
      clock.now = rx.deadlineMs();
      rx.onTimeout();
    }
    const Bytes d = Data(b, b == 20 ? 100 : kBig);
    rx.onDatagram(d.data(), d.size(), kTid);
  }
  ASSERT_EQ(rx.state(), Receiver::State::kDone);
  const PathFigures f = rx.learned();
  EXPECT_EQ(f.lossPpm, 1000000u / 20 / kLockStepFragments);
  EXPECT_EQ(chooseBlksize(1468, f), kBig);
}

// What a fetch leaves for the next: its round trips, loss, window and rate.
TEST(PathLearned, a_fetch_records_what_it_saw) {
  // The test then plays a server by hand: ten windows of four blocks with one block lost on the
  // way, and reads the figures at the end.
  Options o = Window4();
  RecordingNet net;
  MemorySink sink;
  ManualClock clock;
  Receiver rx(o, kServer, net, sink, clock);
  rx.start("f");
  // Window 0 is the mark for nothing known, so a fetch that ended here would leave no figures to
  // start from.
  EXPECT_EQ(rx.learned().window, 0u) << "nothing measured yet";
  clock.now = 10;
  // Each temporary packet lives until the end of the call, so the pointer stays valid while the
  // receiver reads it.
  rx.onDatagram(Oack({{"windowsize", "4"}}).data(), Oack({{"windowsize", "4"}}).size(), kTid);
  uint16_t block = 0;
  for (int w = 0; w < 10; ++w) {
    for (int i = 0; i < 4; ++i) {
      // The first block of a window comes a round trip of 10 ms after the acknowledgement, the
      // others 1 ms apart, so an estimate taken from later blocks would not come out at 10.
      clock.now += i == 0 ? 10 : 1;
      ++block;
      // In the sixth window, blocks 21 to 24, block 22 is skipped. The clock and the number have
      // moved on already, as they would for a block lost on the way.
      if (w == 5 && i == 1) continue;  // lost: the next one shows the gap
      const Bytes d = Data(block, w == 9 && i == 3 ? 100 : 512);
      rx.onDatagram(d.data(), d.size(), kTid);
      // Block 23 shows the gap and the rest of the old window is dropped, as the server starts
      // afresh from the acknowledgement of 21.
      if (w == 5 && i >= 2) break;
    }
    if (w == 5) {  // the server sends again from block 22
      // One less than the first block sent again, since the loop counts up before it sends. It
      // delivers 22 to 25, so the next window begins at 26 and the fetch ends with the short block
      // 41.
      block = 21;
      for (int i = 0; i < 4; ++i) {
        clock.now += i == 0 ? 10 : 1;
        ++block;
        const Bytes d = Data(block, 512);
        rx.onDatagram(d.data(), d.size(), kTid);
      }
    }
  }
  ASSERT_EQ(rx.state(), Receiver::State::kDone);
  const PathFigures f = rx.learned();
  EXPECT_EQ(f.window, 4u);
  // Compared in whole milliseconds, which leaves room for the rounding of the smoothed value; the
  // shortest round trip is an exact measurement.
  EXPECT_EQ(f.srttUs / 1000, 10u);
  EXPECT_EQ(f.minRttUs, 10000u);
  EXPECT_GT(f.lossPpm, 0u);
  // One in 41 is about 24400 per million, well under the 10 % that would halve the next window.
  EXPECT_LT(f.lossPpm, 100000u) << "one block of about forty";
  // Ten windows are enough to judge a larger one, so the limited mark must be clear.
  EXPECT_EQ(f.flags & kPathLimited, 0u);
  EXPECT_GT(f.rateBps, 0u);
}

TEST(PathRecordCodec, missing_stale_damaged_and_foreign_records_are_ignored) {
  // Each differs from kServer in one part alone, so address and port must both be compared.
  const sockaddr_in other = Endpoint(0x7f000003, 69), otherPort = Endpoint(0x7f000002, 6969);
  const PathFigures f = Remembered(16);
  constexpr int64_t kSaved = 1000000;
  PathRecord rec;
  encodePathRecord(kServer, f, kSaved, &rec);
  // The record as the bytes a file would hold, its padding fields included.
  const auto bytes = [&](const PathRecord &r) {
    return Bytes(reinterpret_cast<const uint8_t *>(&r),
                 reinterpret_cast<const uint8_t *>(&r) + sizeof r);
  };
  PathFigures out{};
  // The good case comes first; without it a decoder that refused everything would pass the rest of
  // the test.
  ASSERT_TRUE(decodePathRecord(&rec, sizeof rec, kServer, kSaved + 5000, &out)) << "used";
  // Comparing raw bytes is sound here because the figures are eight 32-bit values with no gaps
  // between them.
  EXPECT_EQ(memcmp(&out, &f, sizeof f), 0);
  struct Case {
    const char *what;
    Bytes data;
    sockaddr_in server;
    int64_t now;
  };
  std::vector<Case> cases = {
      {"empty", {}, kServer, kSaved},
      {"stale", bytes(rec), kServer, kSaved + kPathMaxAgeMs + 1},
      {"from the future", bytes(rec), kServer, kSaved - 1001},
      {"another server", bytes(rec), other, kSaved},
      {"another port", bytes(rec), otherPort, kSaved},
  };
  Bytes cut = bytes(rec);
  // One byte short of the fixed 64, so the length has to be compared before any field is read.
  cut.pop_back();
  cases.push_back({"cut short", cut, kServer, kSaved});
  // Steps of 7 reach offsets 0, 7, 14 and so on to 63, which touch the magic, the padding, the
  // time, the figures and the check. Byte 63 lies behind the check and is not covered by it, so
  // the decoder has to look at the last field separately.
  for (size_t i = 0; i < sizeof rec; i += 7) {
    Bytes b = bytes(rec);
    b[i] ^= 0x10;
    cases.push_back({"one bit changed", b, kServer, kSaved});
  }
  PathFigures nonsense = f;
  // More than a million lost per million. The record is encoded properly and its check matches, so
  // the range of the figures is all that can refuse it.
  nonsense.lossPpm = 2000000;
  PathRecord bad;
  encodePathRecord(kServer, nonsense, kSaved, &bad);
  cases.push_back({"figures no fetch could have", bytes(bad), kServer, kSaved});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // For the empty case data() may be null, so the length must decide before the pointer is used.
    EXPECT_FALSE(decodePathRecord(c.data.data(), c.data.size(), c.server, c.now, &out));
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
      // Time moves even while datagrams keep coming. Otherwise the flood would hold the clock
      // still and the silence would never run out.
      now += 1;
      return kReadable;
    }
    // With nothing to deliver the whole wait passes at once, so the loop wakes exactly at the
    // deadline it asked for.
    now += ms;
    return kTimeUp;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *) override {
    // The block of the flood, replaced when the queue still holds something.
    Bytes p = Data(1, 512);
    *from = kTid;
    if (!queue.empty()) {
      p = queue.front().second;
      *from = queue.front().first;
      queue.pop_front();
    } else if (!flood) {
      return -1;
    }
    // The wait has added one millisecond and this adds another, so the first datagram is in at 2
    // ms.
    now += 1;
    const size_t n = std::min(size, p.size());
    memcpy(buf, p.data(), n);
    return static_cast<ssize_t>(n);
  }
};

// Block 1 counts as progress once. After it come either nothing or endless copies of it, and both
// must end at the same time, or repeated data could keep a dead transfer alive.
TEST(TransferLoop, silence_lasts_retries_plus_one_time_outs_whatever_arrives) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flooded with duplicates" : "silent");
    Options o = Lockstep();
    o.timeoutMs = 1000;
    o.retries = 5;
    RecordingNet net;
    MemorySink sink;
    ScriptedIo io;
    // The same object is the receiver's clock and the loop's, so deadlines and waits are on one
    // time line.
    Receiver rx(o, kServer, net, sink, io);
    rx.start("f");
    io.queue.push_back({kTid, Data(1, 512)});  // progress at 2 ms, then nothing that counts
    io.flood = flood;
    EXPECT_EQ(runTransfer(rx, io), LoopEnd::kFinished);
    EXPECT_EQ(rx.exitStatus(), kExitTimeout);
    EXPECT_GE(io.now, 2 + 6 * 1000);
    // One millisecond of slack, because a datagram taken just before the deadline moves the clock
    // by one.
    EXPECT_LE(io.now, 2 + 6 * 1000 + 1) << "the deadline held";
    size_t acks = 0;
    // Adds 1 for each acknowledgement; the request is not counted.
    for (const Sent &p : net.sent) acks += p.op() == kAck;
    // Block 1's acknowledgement and ten resends backing off from 20 ms to the second:
    // 22, 62, 142, 302, 622, 1262, 2262 ... 5262. Under the flood at most one answer
    // per stall besides.
    if (flood) {
      EXPECT_GT(acks, 1u + 10u);
      // Eleven stalls, one after the first acknowledgement and one after each of the ten resends,
      // with at most one extra answer in each: 22 in all, however many thousand copies arrive.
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
  // An entry loses one sending of its block and is then removed, so the resend gets through; a
  // number given twice would be lost twice.
  std::vector<uint16_t> drop;  // blocks lost on their first way to us
  unsigned dataSent = 0;       // data datagrams the server sent
  int64_t now = 0;

  int64_t nowMs() override { return now; }
  bool send(const sockaddr_in &, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    // The delay is fixed and the clock does not run back, so the queue stays in order of arrival
    // and its front is the next event.
    toServer_.push_back({now + delay_, Bytes(p, p + len)});
    return true;
  }
  Wait wait(int64_t ms) override {
    const int64_t until = now + ms;
    for (;;) {
      // The server runs first, so that what it answers within this wait is in the queue when the
      // next arrival is looked for.
      serve(until);
      if (!toUs_.empty() && toUs_.front().first <= until) {
        // A datagram may have arrived before now, while others were handled; the clock must not go
        // back to it.
        now = std::max(now, toUs_.front().first);
        return kReadable;
      }
      if (toServer_.empty() || toServer_.front().first > until) break;
    }
    now = until;
    return kTimeUp;
  }
  ssize_t receive(uint8_t *buf, size_t size, sockaddr_in *from, sockaddr_in *) override {
    // A datagram still on its way is not given out early, so the loop has to wait for it.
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
      // Stamped from the time the request reached the server, not from now: a request sent at 0
      // with 5 ms each way is answered at 10.
      if (op == kRrq) toUs_.push_back({at + delay_, Oack({{"windowsize", windowText_}})});
      // An acknowledgement of n asks for the blocks from n + 1: 0, the answer to the options,
      // brings block 1, and 19 brings 20 onwards, even if some of those were sent before.
      if (op == kAck) sendWindow(at, static_cast<unsigned>(p[2] << 8 | p[3]) + 1);
    }
    if (lastSent_ >= 0 && lastSent_ + 1000 <= until && next_ <= blocks_)
      sendWindow(lastSent_ + 1000, next_ - window_ > 0 ? next_ - window_ : 1);
  }
  void sendWindow(int64_t at, unsigned first) {
    // The acknowledgement of the last block asks for one past the end, and there is nothing left
    // to send.
    if (first > blocks_) return;
    unsigned b = first;
    for (; b < first + window_ && b <= blocks_; ++b) {
      // Counted before the loss is decided, so a dropped block counts as sent, and once more when
      // it is sent again.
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
    // One past the last block sent. After the final window it is beyond blocks_, the server's own
    // time-out is then off, and just our repeated acknowledgements bring blocks again.
    next_ = b;
    lastSent_ = at;
  }

  int64_t delay_;
  unsigned window_, blocks_;
  std::string windowText_;
  unsigned next_ = 1;
  // -1 until the first window has gone out, so the server's time-out cannot fire before there is
  // anything to resend.
  int64_t lastSent_ = -1;
  std::deque<std::pair<int64_t, Bytes>> toServer_, toUs_;
};

// Runs whole fetches over the simulated link, first without loss as the measure, then with chosen
// blocks dropped, and charges the extra time to the losses.
TEST(TransferLoop, a_lost_block_costs_about_a_round_trip_and_the_measured_time_out) {
  constexpr int64_t kOneWay = 5;
  constexpr unsigned kWindow = 8, kBlocks = 80;
  const auto fetch = [&](std::vector<uint16_t> drop, unsigned *sent, int64_t *rto) {
    Options o = Lockstep();
    o.windowsize = kWindow;
    SimulatedLink link(kOneWay, kWindow, kBlocks);
    link.drop = std::move(drop);
    MemorySink sink;
    // The link is transport, clock and wait in one, so both sides of the fetch share its simulated
    // time.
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
  // 11 x 10 ms = 110 ms: blocks of a window arrive together here, so a window costs one round trip
  // whatever its size.
  EXPECT_EQ(clean, 11 * 2 * kOneWay) << "a request and ten windows, a round trip each";
  // The first sample alone gives 10 + 4 x 5 = 30 ms. With each steady one the variation shrinks by
  // about a quarter, until the sum falls below the least and 20 is used.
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
    // The extra time shared among the lost blocks, so one limit, 20 + 20 = 40 ms, serves rows with
    // one loss and with two.
    const int64_t perLoss = (took - clean) / static_cast<int64_t>(c.drop.size());
    // Our measured time-out (20 ms) and the round trip of the resend; a fixed second
    // would be 1000 ms.
    EXPECT_LE(perLoss, kMinRtoMs + 2 * 2 * kOneWay) << "took " << took << " ms";
    // For the first row the limit is 80 + 1 + 8 = 89 blocks. The spare window allows for one
    // needless resend, but a server sending a window again for every duplicate would go past it.
    EXPECT_LE(sent, cleanSent + c.resent * c.drop.size() + kWindow) << "no storm of resends";
  }
}

}  // namespace
}  // namespace tftp
