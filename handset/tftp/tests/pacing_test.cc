// Pacing on queueing delay: many receivers sharing one slow link with a drop-tail queue,
// and one receiver alone on a lossy, jittery radio, as discrete events on a simulated
// clock. Counts and ratios only: the clock is the simulation's, never the machine's.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <queue>
#include <vector>

#include "tftp_receiver.h"

namespace tftp {
namespace {

using Us = int64_t;
using Bytes = std::vector<uint8_t>;

uint16_t Get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// One server (lock-step: resends only on its own time-out, doubling, as tftpd-hpa; or
// windowed: sends its window from any acknowledgement, as atftpd) for n receivers behind
// one link towards them: rate bytes per second (0: no limit) and a fifth of a second of
// queue, oneWay delay plus up to jitter, and radio losses of lossPpm each way.
class Fleet {
 public:
  struct Link {
    double rate = 0;
    Us oneWay = 2000, jitter = 0;
    uint32_t lossPpm = 0;
  };
  Fleet(int n, uint64_t file, bool windowed, Link link, uint32_t seed, Options opts = {})
      : file_(file), windowed_(windowed), link_(link), rnd_(seed | 1u) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(69);
    server_.sin_addr.s_addr = htonl(0x0a4d0002);
    for (int i = 0; i < n; ++i) hs_.push_back(std::make_unique<Handset>(this, i));
    for (int i = 0; i < n; ++i) {
      Handset &h = *hs_[static_cast<size_t>(i)];
      h.rx = std::make_unique<Receiver>(opts, server_, h, sink_, clock_, nullptr,
                                        static_cast<uint32_t>(i) * 2654435761u + seed);
    }
  }

  void run() {
    for (auto &h : hs_) {
      h->rx->start("f");
      arm(*h);
    }
    while (!q_.empty()) {
      Event e = q_.top();
      q_.pop();
      now_ = e.at;
      if (e.kind == kToHandset) {
        Handset &h = *hs_[static_cast<size_t>(e.who)];
        sockaddr_in from = server_;
        from.sin_port = htons(static_cast<uint16_t>(e.tag));
        h.rx->onDatagram(e.data.data(), e.data.size(), from);
        arm(h);
      } else if (e.kind == kHandsetTimer) {
        Handset &h = *hs_[static_cast<size_t>(e.who)];
        if (e.tag == h.gen) {
          h.due = -1;
          h.rx->onTimeout();
          arm(h);
        }
      } else if (e.kind == kServerTimer) {
        Transfer &t = ts_[static_cast<size_t>(e.who)];
        if (e.tag != t.gen || t.done) continue;
        if (++t.tries > 5) {
          t.done = true;
          continue;
        }
        t.wait *= 2;
        sendWindow(e.who);
      } else {
        toServer(e);
      }
    }
  }

  int whole() const {
    return static_cast<int>(std::count_if(hs_.begin(), hs_.end(), [](const auto &h) {
      return h->rx->state() == Receiver::State::kDone;
    }));
  }
  int paced() const {
    return static_cast<int>(
        std::count_if(hs_.begin(), hs_.end(), [](const auto &h) { return h->rx->paced(); }));
  }
  double lastEndS() const {
    Us last = 0;
    for (const auto &h : hs_) last = std::max(last, h->ended);
    return static_cast<double>(last) / 1e6;
  }
  double dataPerBlock() const {
    uint64_t need = 0;
    for (const auto &h : hs_) need += h->needed;
    return static_cast<double>(dataSent_) / static_cast<double>(need);
  }

 private:
  enum Kind { kToHandset, kToServer, kHandsetTimer, kServerTimer };
  struct Event {
    Us at;
    uint64_t seq;
    Kind kind;
    int who;
    uint64_t tag;
    Bytes data;
    bool operator>(const Event &o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct SimClock : Clock {
    explicit SimClock(Fleet *fleet) : f(fleet) {}
    int64_t nowMs() override { return f->now_ / 1000; }
    Fleet *f;
  };
  struct NullSink : Sink {
    int open() override { return 0; }
    int write(const void *, size_t) override { return 0; }
    uint64_t freeSpace() override { return UINT64_MAX; }
    bool rewind() override { return true; }
  };
  struct Handset : Transport {
    Handset(Fleet *fleet, int index) : f(fleet), i(index) {}
    bool send(const sockaddr_in &to, const void *data, size_t len) override {
      const auto *p = static_cast<const uint8_t *>(data);
      if (!f->lost())
        f->push(f->now_ + f->delay(), kToServer, i, ntohs(to.sin_port), Bytes(p, p + len));
      return true;
    }
    Fleet *f;
    int i;
    std::unique_ptr<Receiver> rx;
    uint64_t gen = 0;
    Us due = -1, ended = -1;
    uint32_t needed = 0;
  };
  struct Transfer {
    int who = 0;
    bool done = false;
    unsigned blksize = 512, window = 1;
    uint32_t base = 0, blocks = 0;
    Us timeoutUs = 1000000, wait = 0;
    uint64_t gen = 0;
    int tries = 0;
    Bytes oack;
  };

  uint32_t random() {  // splitmix64: each loss independent of the others
    uint64_t z = (rnd_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
  }
  bool lost() { return link_.lossPpm > 0 && random() % 1000000 < link_.lossPpm; }
  Us delay() { return link_.oneWay + (link_.jitter > 0 ? Us{random()} % link_.jitter : 0); }
  void push(Us at, Kind kind, int who, uint64_t tag, Bytes data = {}) {
    q_.push(Event{at, seq_++, kind, who, tag, std::move(data)});
  }
  void arm(Handset &h) {
    if (h.rx->state() != Receiver::State::kRunning) {
      if (h.ended < 0) h.ended = now_;
      return;
    }
    const Us due = h.rx->deadlineMs() * 1000 + 999;
    if (due == h.due) return;
    h.due = due;
    push(due, kHandsetTimer, h.i, ++h.gen);
  }
  // Through the link's queue (a fifth of a second, drop-tail) and the radio.
  void toHandset(const Transfer &t, int index, Bytes d) {
    if (Get16(d.data()) == kData) ++dataSent_;
    Us at = now_;
    if (link_.rate > 0) {
      const Us start = std::max(now_, busyUntil_);
      if (start - now_ > 200000) return;
      busyUntil_ = start + static_cast<Us>(static_cast<double>(d.size() + 46) * 1e6 / link_.rate);
      at = busyUntil_;
    }
    if (lost()) return;
    push(at + delay(), kToHandset, t.who, 1024 + static_cast<uint64_t>(index), std::move(d));
  }
  void sendWindow(int index) {
    Transfer &t = ts_[static_cast<size_t>(index)];
    if (t.base == 0) toHandset(t, index, t.oack);
    for (uint32_t k = t.base; k > 0 && k < t.base + t.window && k <= t.blocks; ++k) {
      const uint64_t off = uint64_t{k - 1} * t.blksize;
      Bytes d(4 + static_cast<size_t>(std::min<uint64_t>(t.blksize, file_ - std::min(file_, off))));
      d[1] = kData;
      d[2] = static_cast<uint8_t>(k >> 8);
      d[3] = static_cast<uint8_t>(k);
      toHandset(t, index, std::move(d));
    }
    push(now_ + t.wait, kServerTimer, index, ++t.gen);
  }
  void toServer(const Event &e) {
    const uint16_t op = Get16(e.data.data());
    if (e.tag == 69) {
      if (op == kRrq) startTransfer(e.who, e.data);
      return;
    }
    const size_t index = static_cast<size_t>(e.tag - 1024);
    if (index >= ts_.size() || ts_[index].done || ts_[index].who != e.who) return;
    Transfer &t = ts_[index];
    if (op == kError) {
      t.done = true;
    } else if (op == kAck) {
      const uint32_t acked = Get16(e.data.data() + 2);
      if (acked >= t.blocks) {
        t.done = true;
      } else if (acked + 1 > t.base || (windowed_ && acked + 1 == t.base)) {
        t.base = acked + 1;
        t.tries = 0;
        t.wait = t.timeoutUs;
        sendWindow(static_cast<int>(index));
      }
    }
  }
  void startTransfer(int who, const Bytes &rrq) {
    ts_.emplace_back();
    Transfer &t = ts_.back();
    t.who = who;
    t.oack = {0, kOack};
    const char *p = reinterpret_cast<const char *>(rrq.data()) + 2;
    const char *end = p - 2 + rrq.size();
    p += strlen(p) + 1;
    p += strlen(p) + 1;
    while (p < end) {
      const char *name = p;
      p += strlen(p) + 1;
      std::string value = p;
      p += strlen(p) + 1;
      const std::string k = name;
      if ((k == "windowsize" && !windowed_) || (k == "utimeout" && windowed_)) continue;
      if (k == "blksize") t.blksize = static_cast<unsigned>(std::stoul(value));
      if (k == "windowsize") t.window = static_cast<unsigned>(std::stoul(value));
      if (k == "utimeout") t.timeoutUs = std::stoll(value);
      if (k == "timeout" && windowed_) t.timeoutUs = std::stoll(value) * 1000000;
      if (k == "tsize") value = std::to_string(file_);
      t.oack.insert(t.oack.end(), k.begin(), k.end() + 1);
      t.oack.insert(t.oack.end(), value.c_str(), value.c_str() + value.size() + 1);
    }
    t.blocks = static_cast<uint32_t>(file_ / t.blksize + 1);
    hs_[static_cast<size_t>(who)]->needed = t.blocks;
    t.wait = t.timeoutUs;
    sendWindow(static_cast<int>(ts_.size() - 1));
  }

  uint64_t file_;
  bool windowed_;
  Link link_;
  uint64_t rnd_;
  sockaddr_in server_{};
  SimClock clock_{this};
  NullSink sink_;
  Us now_ = 0, busyUntil_ = 0;
  uint64_t seq_ = 0, dataSent_ = 0;
  std::vector<std::unique_ptr<Handset>> hs_;
  std::vector<Transfer> ts_;
  std::priority_queue<Event, std::vector<Event>, std::greater<Event>> q_;
};

// 80 handsets on 0.1 MB/s: 800 per MB/s, where a lock-step block each outgrows the queue
// and the servers' own time-outs (or a windowed server's bursts) made every handset resend
// until most gave up. Against the same crowd without pacing (the benchmark's fixed
// window, which never paces).
TEST(Pacing, a_crowd_behind_one_queue_backs_off_on_queueing_delay) {
  for (const bool windowed : {false, true}) {
    SCOPED_TRACE(windowed ? "windowed server" : "lock-step server");
    constexpr int kN = 80;
    constexpr uint64_t kFile = 65536;
    Fleet::Link link;
    link.rate = 100000;
    Fleet paced(kN, kFile, windowed, link, 7);
    paced.run();
    Options fixed;
    fixed.fixedWindow = true;
    fixed.windowsize = windowed ? 96 : 1;
    Fleet unpaced(kN, kFile, windowed, link, 7, fixed);
    unpaced.run();
    EXPECT_EQ(unpaced.paced(), 0);
    EXPECT_GE(paced.paced(), kN / 2) << "the queue was seen";
    EXPECT_EQ(paced.whole(), kN) << "none fails";
    EXPECT_LE(unpaced.whole(), kN * 3 / 4) << "the crowd collapses unpaced";
    EXPECT_GT(paced.whole(), unpaced.whole());
    const double limit = static_cast<double>(kFile) * kN / link.rate;
    EXPECT_LE(paced.lastEndS(), 1.6 * limit);
    // A windowed server's first windows are bursts of the whole file: most are dropped at
    // the queue, so they count as sent but cost the link nothing.
    EXPECT_LE(paced.dataPerBlock(), windowed ? 6.0 : 1.3);
  }
}

// Alone on a radio that loses 3 % each way, with 20 +- 5 ms each way: losses are no
// queue, so the fetch is never paced, held back or asked again.
TEST(Pacing, a_lone_handset_on_a_lossy_link_is_not_slowed) {
  struct Radio {
    const char *what;
    Us oneWay, jitter;
    uint32_t lossPpm;
  };
  // The emulated links' profiles, each way (delay +- jitter, loss), and worse.
  const Radio radios[] = {
      {"typical", 4000, 4000, 10000}, {"poor", 17500, 5000, 30000}, {"worse", 17500, 5000, 80000}};
  for (const Radio &r : radios) {
    for (const bool windowed : {false, true}) {
      for (uint32_t seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(testing::Message()
                     << r.what << (windowed ? " windowed" : " lock-step") << " seed " << seed);
        Fleet::Link link;
        link.oneWay = r.oneWay;
        link.jitter = r.jitter;
        link.lossPpm = r.lossPpm;
        Fleet fleet(1, windowed ? 512 * 1024 : 256 * 1024, windowed, link, seed);
        fleet.run();
        EXPECT_EQ(fleet.whole(), 1);
        EXPECT_EQ(fleet.paced(), 0);
      }
    }
  }
}

}  // namespace
}  // namespace tftp
