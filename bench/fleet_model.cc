// A model of the fleet: N handsets' transfer engines (the real Receiver, on a simulated
// clock) fetching one file each at the same moment from a server across one shared
// link, a queue of a fifth of a second before it, as a busy access point has. The
// server is lock-step and resends only on its own time-out (`utimeout`, doubling; a
// repeated acknowledgement is ignored, as tftpd-hpa does), or windowed and sends its
// window again from any acknowledgement and on its own time-out (`timeout`, in seconds:
// atftpd, which takes no `utimeout`). No sockets: it runs 10,000 handsets in seconds,
// where the real fleet (fleet.sh) stops at a few hundred.
//   fleet_model N RATE [FILE] [lockstep|windowed] [SEED]
//     N handsets, RATE bytes per second towards them, FILE bytes each (65536)
// Prints files whole / N, exit statuses, the last file's time against the link's limit,
// data datagrams sent per block needed, and where the link's time went past the files:
// idle, blocks to transfers the handsets asked again, repeats.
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
  Us busyUs = 0;  // time spent sending
  Us idleUs = 0;  // time with nothing to send, up to the last datagram
  // When a datagram of len bytes sent now arrives, or -1 when the queue is full.
  Us arrival(Us now, size_t len) {
    if (now > busyUntil) idleUs += now - busyUntil;
    const Us start = std::max(now, busyUntil);
    if (start - now > 200000) {
      ++dropped;
      return -1;
    }
    const Us took = static_cast<Us>((len + kHeaderBytes) * 1e6 / rate);
    busyUs += took;
    busyUntil = start + took;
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
  bool rewind() override { return true; }
};

struct ToServer : tftp::Transport {
  Sim *sim;
  int who;
  bool send(const sockaddr_in &to, const void *data, size_t len) override {
    const auto *p = static_cast<const uint8_t *>(data);
    sim->push(sim->now + kOneWayUs, 1, who, std::vector<uint8_t>(p, p + len), ntohs(to.sin_port));
    return true;
  }
};

// One server transfer, from one request (a request sent again starts another, as
// tftpd-hpa and atftpd do), on a port of its own: options as asked (windowsize only when
// windowed), then blocks.
struct ServerSide {
  int who = 0;  // the handset
  uint16_t port = 0;
  bool done = false;
  unsigned blksize = 512, window = 1;
  uint32_t base = 1;       // the first block not acknowledged
  uint32_t blocks = 0;     // of the file
  Us timeoutUs = 1000000;  // as the handset asked
  Us wait = 0;             // the current one, doubling on each resend
  uint64_t gen = 0;
  int tries = 0;
  std::vector<uint8_t> oack;
  uint64_t delivered = 0;  // data datagrams that reached the handset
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
  const auto at = [](auto &v, int i) -> auto & {
    return v[static_cast<size_t>(i)];
  };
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
  std::vector<ServerSide> srv;  // every transfer the server started; port 1024 + index
  std::vector<uint64_t> rxGen(static_cast<size_t>(n), 0);
  std::vector<Us> rxDue(static_cast<size_t>(n), -1), endedAt(static_cast<size_t>(n), -1);
  std::vector<uint32_t> needed(static_cast<size_t>(n), 0);  // blocks of its last transfer
  uint64_t dataSent = 0, dataDelivered = 0, requests = 0;
  tftp::Options opts;
  uint32_t rnd = seed * 2654435761u + 1;
  for (int i = 0; i < n; ++i) {
    at(nets, i).sim = &sim;
    at(nets, i).who = i;
    rnd = rnd * 1103515245u + 12345u;
    rx.push_back(std::make_unique<tftp::Receiver>(opts, server, at(nets, i), sink, clock, nullptr,
                                                  rnd | 1u));
  }
  // Each handset's time-out, scheduled again whenever its deadline moves.
  const auto arm = [&](int i) {
    tftp::Receiver &r = *at(rx, i);
    if (r.state() != tftp::Receiver::State::kRunning) {
      if (at(endedAt, i) < 0) at(endedAt, i) = sim.now;
      return;
    }
    const Us due = r.deadlineMs() * 1000 + 999;
    if (due == at(rxDue, i)) return;
    at(rxDue, i) = due;
    sim.push(due, 2, i, {}, ++at(rxGen, i));
  };
  // A server transfer's datagram towards its handset, through the queue.
  const auto toHandset = [&](const ServerSide &s, std::vector<uint8_t> d) {
    if (get16(d.data()) == tftp::kData) ++dataSent;
    const Us when = link.arrival(sim.now, d.size());
    if (when >= 0) sim.push(when, 0, s.who, std::move(d), s.port);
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
  const auto sendWindow = [&](int t) {
    ServerSide &s = at(srv, t);
    if (s.base == 0) toHandset(s, s.oack);  // until it is acknowledged, nothing else
    for (uint32_t k = s.base; k > 0 && k < s.base + s.window && k <= s.blocks; ++k)
      toHandset(s, block(s, k));
    sim.push(sim.now + s.wait, 3, t, {}, ++s.gen);
  };

  // A request: a new transfer, options as a server that takes all of them answers.
  const auto startTransfer = [&](int i, const std::vector<uint8_t> &rrq) {
    ++requests;
    srv.emplace_back();
    const int t = static_cast<int>(srv.size()) - 1;
    ServerSide &s = srv.back();
    s.who = i;
    s.port = static_cast<uint16_t>(1024 + t % 60000);
    std::vector<uint8_t> oack = {0, tftp::kOack};
    const char *p = reinterpret_cast<const char *>(rrq.data()) + 2;
    const char *end = reinterpret_cast<const char *>(rrq.data()) + rrq.size();
    p += strlen(p) + 1;
    p += strlen(p) + 1;
    while (p < end) {
      const char *name = p;
      p += strlen(p) + 1;
      const char *value = p;
      p += strlen(p) + 1;
      if (strcmp(name, "windowsize") == 0 && !windowed) continue;
      if (strcmp(name, "utimeout") == 0 && windowed) continue;
      if (strcmp(name, "blksize") == 0) s.blksize = static_cast<unsigned>(atoi(value));
      if (strcmp(name, "windowsize") == 0) s.window = static_cast<unsigned>(atoi(value));
      if (strcmp(name, "utimeout") == 0) s.timeoutUs = atoi(value);
      if (strcmp(name, "timeout") == 0 && windowed) s.timeoutUs = Us{atoi(value)} * 1000000;
      char v[24];
      if (strcmp(name, "tsize") == 0) {
        snprintf(v, sizeof v, "%llu", static_cast<unsigned long long>(file));
        value = v;
      }
      oack.insert(oack.end(), name, name + strlen(name) + 1);
      oack.insert(oack.end(), value, value + strlen(value) + 1);
    }
    s.blocks = static_cast<uint32_t>(file / s.blksize + 1);
    at(needed, i) = s.blocks;
    s.wait = s.timeoutUs;
    if (oack.size() == 2) {  // no options: block 1 at once
      s.base = 1;
      sendWindow(t);
      return;
    }
    s.base = 0;  // the option acknowledgement is "block 0"
    s.oack = oack;
    sendWindow(t);
  };
  for (int i = 0; i < n; ++i) {
    at(rx, i)->start("f");
    arm(i);
  }
  // FLEET_TRACE=I: every datagram of handset I, as it arrives.
  const int traced = getenv("FLEET_TRACE") ? atoi(getenv("FLEET_TRACE")) : -1;
  // FLEET_SERIES=S: every S seconds (1, 0.2), the paced handsets' holds (10th and 90th
  // percentiles), the link's use (as queued) and idle time, the queue's drops, handsets
  // done, paced and their mean hold.
  const bool series = getenv("FLEET_SERIES") != nullptr;
  const Us step =
      series ? std::max<Us>(static_cast<Us>(atof(getenv("FLEET_SERIES")) * 1e6), 1000) : 1000000;
  Us nextSeries = step, busyBefore = 0, idleBefore = 0;
  uint64_t droppedBefore = 0;
  Event e;
  while (sim.pop(&e)) {
    while (series && sim.now >= nextSeries) {
      int done = 0, paced = 0, failed = 0;
      int64_t hold = 0;
      std::vector<int64_t> holds;
      for (const auto &r : rx) {
        if (r->paced() && r->state() == tftp::Receiver::State::kRunning)
          holds.push_back(r->holdMs());
        done += r->state() == tftp::Receiver::State::kDone;
        failed += r->state() == tftp::Receiver::State::kFailed;
        if (r->paced() && r->state() == tftp::Receiver::State::kRunning) {
          ++paced;
          hold += r->holdMs();
        }
      }
      std::sort(holds.begin(), holds.end());
      fprintf(stderr,
              "%6.1f s: hold p10 %5lld p90 %5lld, link %3.0f %%, idle %3.0f %%, dropped %6llu, "
              "done %5d, failed %5d, paced %5d, hold %5lld ms\n",
              static_cast<double>(nextSeries) / 1e6,
              static_cast<long long>(holds.empty() ? 0 : holds[holds.size() / 10]),
              static_cast<long long>(holds.empty() ? 0 : holds[holds.size() * 9 / 10]),
              static_cast<double>(link.busyUs - busyBefore) * 100 / static_cast<double>(step),
              static_cast<double>(link.idleUs - idleBefore) * 100 / static_cast<double>(step),
              static_cast<unsigned long long>(link.dropped - droppedBefore), done, failed, paced,
              static_cast<long long>(paced ? hold / paced : 0));
      busyBefore = link.busyUs;
      idleBefore = link.idleUs;
      droppedBefore = link.dropped;
      nextSeries += step;
    }
    if (e.who == traced && e.kind != 3 && !e.data.empty())
      fprintf(stderr, "%9.3f %s port %llu op %u n %u\n", static_cast<double>(sim.now) / 1e6,
              e.kind == 0 ? "<-" : "->", static_cast<unsigned long long>(e.tag),
              get16(e.data.data()), e.data.size() >= 4 ? get16(e.data.data() + 2) : 0u);
    if (e.who == traced && e.kind == 2)
      fprintf(stderr, "%9.3f time-out\n", static_cast<double>(sim.now) / 1e6);
    switch (e.kind) {
      case 0: {
        const int i = e.who;
        sockaddr_in from = server;
        from.sin_port = htons(static_cast<uint16_t>(e.tag));
        if (get16(e.data.data()) == tftp::kData) {
          ++dataDelivered;
          const int t = static_cast<int>(e.tag) - 1024;
          if (t >= 0 && t < static_cast<int>(srv.size())) ++at(srv, t).delivered;
        }
        at(rx, i)->onDatagram(e.data.data(), e.data.size(), from);
        arm(i);
        break;
      }
      case 2:
        if (e.tag == at(rxGen, e.who)) {
          at(rxDue, e.who) = -1;
          at(rx, e.who)->onTimeout();
          arm(e.who);
        }
        break;
      case 3: {
        ServerSide &s = at(srv, e.who);
        if (e.tag != s.gen || s.done) break;
        // tftpd-hpa gives up once its doubled time-out reaches 64 times the one asked.
        if (++s.tries > 5) {
          s.done = true;
          break;
        }
        s.wait *= 2;
        sendWindow(e.who);
        break;
      }
      case 1: {
        const uint16_t op = get16(e.data.data());
        if (e.tag == 69) {
          if (op == tftp::kRrq) startTransfer(e.who, e.data);
          break;
        }
        const int t = static_cast<int>(e.tag) - 1024;
        if (t < 0 || t >= static_cast<int>(srv.size())) break;
        ServerSide &s = at(srv, t);
        if (s.done || s.who != e.who) break;
        if (op == tftp::kError) {
          s.done = true;
        } else if (op == tftp::kAck) {
          // Block numbers below 65536 here: the model's files are small.
          const uint32_t acked = get16(e.data.data() + 2);
          if (acked >= s.blocks) {
            s.done = true;
          } else if (acked + 1 > s.base || (windowed && acked + 1 == s.base)) {
            // A new acknowledgement moves the window; a repeat of the last one (the one
            // before base) makes a windowed server send its window again, and a lock-step
            // one nothing (tftpd-hpa resends only on its own time-out).
            s.base = acked + 1;
            s.tries = 0;
            s.wait = s.timeoutUs;
            sendWindow(t);
          }
        }
        break;
      }
    }
  }
  int whole = 0;
  std::map<int, int> statuses;
  Us last = 0;
  uint64_t blocksNeeded = 0;
  int failedEmpty = 0, failedPartial = 0;
  for (int i = 0; i < n; ++i) {
    const tftp::Receiver &r = *at(rx, i);
    ++statuses[r.exitStatus()];
    if (r.state() == tftp::Receiver::State::kDone) ++whole;
    if (r.state() == tftp::Receiver::State::kFailed) {
      if (traced == -2 && failedEmpty + failedPartial == 0)
        fprintf(stderr, "first failed: %d\n", i);
      ++(r.bytes() == 0 ? failedEmpty : failedPartial);
    }
    last = std::max(last, at(endedAt, i));
    blocksNeeded += at(needed, i);
  }
  if (failedEmpty + failedPartial > 0)
    printf("  failed: %d before any data, %d part way\n", failedEmpty, failedPartial);
  // Where the datagrams past the files' went: to transfers the handset left (asked
  // again), and repeats within the transfer that finished.
  uint64_t toLeft = 0, repeats = 0;
  {
    std::vector<int> final(static_cast<size_t>(n), -1);
    for (size_t t = 0; t < srv.size(); ++t)
      if (at(rx, srv[t].who)->peer().sin_port == htons(srv[t].port))
        final[static_cast<size_t>(srv[t].who)] = static_cast<int>(t);
    for (size_t t = 0; t < srv.size(); ++t) {
      const int f = final[static_cast<size_t>(srv[t].who)];
      if (f == static_cast<int>(t))
        repeats += srv[t].delivered - std::min<uint64_t>(srv[t].delivered, srv[t].blocks);
      else
        toLeft += srv[t].delivered;
    }
  }
  const double limit = static_cast<double>(file) * n / rate;
  printf("%d handsets, %s server, %llu bytes each, %.0f bytes/s: files whole %d / %d; statuses", n,
         windowed ? "windowed" : "lock-step", static_cast<unsigned long long>(file), rate, whole,
         n);
  for (const auto &[st, k] : statuses) printf(" %d x%d", st, k);
  printf(
      "\n  last file after %.1f s, the link's limit %.1f s: %.2f times; %.2f data datagrams per "
      "block (%.2f delivered); %.2f requests per handset; %llu dropped at the queue\n",
      static_cast<double>(last) / 1e6, limit, static_cast<double>(last) / 1e6 / limit,
      blocksNeeded ? static_cast<double>(dataSent) / static_cast<double>(blocksNeeded) : 0.0,
      blocksNeeded ? static_cast<double>(dataDelivered) / static_cast<double>(blocksNeeded) : 0.0,
      static_cast<double>(requests) / n, static_cast<unsigned long long>(link.dropped));
  printf(
      "  the link idle %.1f s; delivered past the files: %.3f per block to transfers asked "
      "again, %.3f repeats\n",
      static_cast<double>(link.idleUs) / 1e6,
      blocksNeeded ? static_cast<double>(toLeft) / static_cast<double>(blocksNeeded) : 0.0,
      blocksNeeded ? static_cast<double>(repeats) / static_cast<double>(blocksNeeded) : 0.0);
  return 0;
}
