// A model of the fleet: N handsets' transfer engines (the real Receiver, on a simulated
// clock) fetching one file each at the same moment from a server across one shared
// link, a queue of a fifth of a second before it, as a busy access point has. The
// server is lock-step and resends on a duplicate acknowledgement and on its own time-out
// (as tftpd-hpa does), or windowed (as atftpd does). No sockets: it runs 10,000 handsets
// in seconds, where the real fleet (fleet.sh) stops at a few hundred.
//   fleet_model N RATE [FILE] [lockstep|windowed] [SEED]
//     N handsets, RATE bytes per second towards them, FILE bytes each (65536)
// Prints files whole / N, exit statuses, the last file's time against the link's limit
// and data datagrams sent per block needed.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <queue>
#include <vector>

#include "tftp_receiver.h"

namespace {

using Us = int64_t;
constexpr Us kOneWayUs = 2000;  // the link's own delay, each way
constexpr size_t kHeaderBytes = 46;

struct Event {
  Us at;
  uint64_t seq;
  int kind;  // 0: a datagram reaches a handset, 1: reaches its server, 2: a handset's
             // time-out, 3: a server's time-out
  int who;
  uint64_t tag;  // time-outs: the generation they were set in
  std::vector<uint8_t> data;
  bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

class Sim {
 public:
  Us now = 0;
  void push(Us at, int kind, int who, std::vector<uint8_t> data, uint64_t tag = 0) {
    q_.push(Event{at, seq_++, kind, who, tag, std::move(data)});
  }
  bool pop(Event *e) {
    if (q_.empty()) return false;
    *e = q_.top();
    q_.pop();
    now = e->at;
    return true;
  }

 private:
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> q_;
  uint64_t seq_ = 0;
};

// Towards the handsets: a rate and a drop-tail queue of a fifth of a second.
struct Bottleneck {
  double rate;       // bytes per second
  Us busyUntil = 0;  // when the last queued datagram has left
  uint64_t dropped = 0;
  // When a datagram of len bytes sent now arrives, or -1 when the queue is full.
  Us arrival(Us now, size_t len) {
    const Us start = std::max(now, busyUntil);
    if (start - now > 200000) {
      ++dropped;
      return -1;
    }
    busyUntil = start + static_cast<Us>((len + kHeaderBytes) * 1e6 / rate);
    return busyUntil + kOneWayUs;
  }
};

uint16_t get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

struct SimClock : tftp::Clock {
  Sim *sim;
  int64_t nowMs() override { return sim->now / 1000; }
};

struct NullSink : tftp::Sink {
  int open() override { return 0; }
  int write(const void *, size_t) override { return 0; }
  uint64_t freeSpace() override { return UINT64_MAX; }
};

struct ToServer : tftp::Transport {
  Sim *sim;
  int who;
  bool send(const sockaddr_in &, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    sim->push(sim->now + kOneWayUs, 1, who, std::vector<uint8_t>(p, p + len));
    return true;
  }
};

// One server transfer: options as asked (windowsize only when windowed), then blocks.
struct ServerSide {
  bool started = false, done = false;
  unsigned blksize = 512, window = 1;
  uint32_t base = 1;       // the first block not acknowledged
  uint32_t blocks = 0;     // of the file
  Us timeoutUs = 1000000;  // as the handset asked
  Us wait = 0;             // the current one, doubling on each resend
  uint64_t gen = 0;
  int tries = 0;
  std::vector<uint8_t> oack;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fputs("usage: fleet_model N RATE [FILE] [lockstep|windowed] [SEED]\n", stderr);
    return 2;
  }
  const int n = atoi(argv[1]);
  const double rate = atof(argv[2]);
  const uint64_t file = argc > 3 ? strtoull(argv[3], nullptr, 10) : 65536;
  const bool windowed = argc > 4 && strcmp(argv[4], "windowed") == 0;
  const uint32_t seed = argc > 5 ? static_cast<uint32_t>(atoi(argv[5])) : 1;
  Sim sim;
  Bottleneck link{rate};
  SimClock clock;
  clock.sim = &sim;
  NullSink sink;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(69);
  server.sin_addr.s_addr = htonl(0x0a4d0002);
  std::vector<ToServer> nets(static_cast<size_t>(n));
  std::vector<std::unique_ptr<tftp::Receiver>> rx;
  std::vector<ServerSide> srv(static_cast<size_t>(n));
  std::vector<uint64_t> rxGen(static_cast<size_t>(n), 0);
  std::vector<Us> rxDue(static_cast<size_t>(n), -1), endedAt(static_cast<size_t>(n), -1);
  uint64_t dataSent = 0, blocksNeeded = 0;
  tftp::Options opts;
  uint32_t rnd = seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    nets[static_cast<size_t>(i)].sim = &sim;
    nets[static_cast<size_t>(i)].who = i;
    rnd = rnd * 1103515245u + 12345u;
    rx.push_back(std::make_unique<tftp::Receiver>(opts, server, nets[static_cast<size_t>(i)], sink,
                                                  clock, nullptr, rnd | 1u));
  }
  // Each handset's time-out, scheduled again whenever its deadline moves.
  const auto arm = [&](int i) {
    tftp::Receiver &r = *rx[static_cast<size_t>(i)];
    if (r.state() != tftp::Receiver::State::kRunning) {
      if (endedAt[static_cast<size_t>(i)] < 0) endedAt[static_cast<size_t>(i)] = sim.now;
      return;
    }
    const Us due = r.deadlineMs() * 1000 + 999;
    if (due == rxDue[static_cast<size_t>(i)]) return;
    rxDue[static_cast<size_t>(i)] = due;
    sim.push(due, 2, i, {}, ++rxGen[static_cast<size_t>(i)]);
  };
  // A server's datagram towards handset i, through the queue.
  const auto toHandset = [&](int i, std::vector<uint8_t> d) {
    if (get16(d.data()) == tftp::kData) ++dataSent;
    const Us at = link.arrival(sim.now, d.size());
    if (at >= 0) sim.push(at, 0, i, std::move(d));
  };
  const auto block = [&](ServerSide &s, uint32_t k) {
    const uint64_t off = uint64_t{k - 1} * s.blksize;
    const size_t len =
        static_cast<size_t>(std::min<uint64_t>(s.blksize, file - std::min(file, off)));
    std::vector<uint8_t> d(4 + len, 'd');
    d[0] = 0;
    d[1] = tftp::kData;
    d[2] = static_cast<uint8_t>(k >> 8);
    d[3] = static_cast<uint8_t>(k);
    return d;
  };
  const auto sendWindow = [&](int i) {
    ServerSide &s = srv[static_cast<size_t>(i)];
    if (s.base == 0) toHandset(i, s.oack);
    for (uint32_t k = std::max<uint32_t>(s.base, 1); k < s.base + s.window && k <= s.blocks; ++k)
      toHandset(i, block(s, k));
    sim.push(sim.now + s.wait, 3, i, {}, ++s.gen);
  };
  for (int i = 0; i < n; ++i) {
    rx[static_cast<size_t>(i)]->start("f");
    arm(i);
  }
  Event e;
  while (sim.pop(&e)) {
    const int i = e.who;
    ServerSide &s = srv[static_cast<size_t>(i)];
    tftp::Receiver &r = *rx[static_cast<size_t>(i)];
    switch (e.kind) {
      case 0:
        r.onDatagram(e.data.data(), e.data.size(), server);
        arm(i);
        break;
      case 2:
        if (e.tag == rxGen[static_cast<size_t>(i)]) {
          rxDue[static_cast<size_t>(i)] = -1;
          r.onTimeout();
          arm(i);
        }
        break;
      case 3:
        if (e.tag != s.gen || s.done) break;
        if (++s.tries > 6) {
          s.done = true;
          break;
        }
        s.wait *= 2;
        sendWindow(i);
        break;
      case 1: {
        const uint16_t op = get16(e.data.data());
        if (op == tftp::kRrq && !s.started) {
          s.started = true;
          // Options as a server that takes all of them answers.
          std::vector<uint8_t> oack = {0, tftp::kOack};
          const char *p = reinterpret_cast<const char *>(e.data.data()) + 2;
          const char *end = reinterpret_cast<const char *>(e.data.data()) + e.data.size();
          p += strlen(p) + 1;
          p += strlen(p) + 1;
          while (p < end) {
            const char *name = p;
            p += strlen(p) + 1;
            const char *value = p;
            p += strlen(p) + 1;
            if (strcmp(name, "windowsize") == 0 && !windowed) continue;
            if (strcmp(name, "blksize") == 0) s.blksize = static_cast<unsigned>(atoi(value));
            if (strcmp(name, "windowsize") == 0) s.window = static_cast<unsigned>(atoi(value));
            if (strcmp(name, "utimeout") == 0) s.timeoutUs = atoi(value);
            char v[24];
            if (strcmp(name, "tsize") == 0) {
              snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(file));
              value = v;
            }
            oack.insert(oack.end(), name, name + strlen(name) + 1);
            oack.insert(oack.end(), value, value + strlen(value) + 1);
          }
          s.blocks = static_cast<uint32_t>(file / s.blksize + 1);
          blocksNeeded += s.blocks;
          s.base = 0;  // the option acknowledgement is "block 0"
          s.wait = s.timeoutUs;
          s.oack = oack;
          toHandset(i, oack);
          sim.push(sim.now + s.wait, 3, i, {}, ++s.gen);
        } else if (op == tftp::kAck && s.started && !s.done) {
          // Block numbers below 65536 here: the model's files are small.
          const uint32_t acked = get16(e.data.data() + 2);
          const uint32_t first = std::max<uint32_t>(s.base, 1);
          if (acked >= s.blocks) {
            s.done = true;
          } else if (acked + 1 >= first) {
            // A new acknowledgement moves the window; a repeat of the last one (the one
            // before base) makes a lock-step server resend, as tftpd-hpa does.
            s.base = acked + 1;
            s.tries = 0;
            s.wait = s.timeoutUs;
            sendWindow(i);
          }
        }
        break;
      }
    }
  }
  int whole = 0;
  std::map<int, int> statuses;
  Us last = 0;
  for (int i = 0; i < n; ++i) {
    const tftp::Receiver &r = *rx[static_cast<size_t>(i)];
    ++statuses[r.exitStatus()];
    if (r.state() == tftp::Receiver::State::kDone) ++whole;
    last = std::max(last, endedAt[static_cast<size_t>(i)]);
  }
  int failedEmpty = 0, failedPartial = 0;
  for (int i = 0; i < n; ++i) {
    const tftp::Receiver &r = *rx[static_cast<size_t>(i)];
    if (r.state() == tftp::Receiver::State::kFailed)
      ++(r.bytes() == 0 ? failedEmpty : failedPartial);
  }
  if (failedEmpty + failedPartial > 0)
    printf("  failed: %d before any data, %d part way\n", failedEmpty, failedPartial);
  const double limit = static_cast<double>(file) * n / rate;
  printf("%d handsets, %s server, %llu bytes each, %.0f bytes/s: files whole %d / %d; statuses", n,
         windowed ? "windowed" : "lock-step", static_cast<unsigned long long>(file), rate, whole,
         n);
  for (const auto &[st, k] : statuses) printf(" %d x%d", st, k);
  printf(
      "\n  last file after %.1f s, the link's limit %.1f s: %.2f times; %.2f data datagrams per "
      "block; %llu dropped at the queue\n",
      static_cast<double>(last) / 1e6, limit, static_cast<double>(last) / 1e6 / limit,
      blocksNeeded ? static_cast<double>(dataSent) / static_cast<double>(blocksNeeded) : 0.0,
      static_cast<unsigned long long>(link.dropped));
  return 0;
}
