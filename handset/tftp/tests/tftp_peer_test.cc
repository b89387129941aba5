// The transfer program against a scripted peer: what real servers do not do on request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "path_record.h"
#include "tftp_fixture.h"

namespace tftptest {
namespace {

class PeerTest : public TftpTest {
 protected:
  void SetUp() override {
    TftpTest::SetUp();
    // The scripted peer times the client's resends: neither may wait for a processor.
    handset::RunAhead();
    WriteFile("/tmp/keep", "earlier copy");
  }
};

TEST_F(PeerTest, each_error_code_is_its_exit_status) {
  for (uint16_t code = 0; code <= 7; ++code) {
    SCOPED_TRACE(code);
    Peer peer("127.0.0.3", [code](Peer &p) {
      if (p.Receive()) p.Send(Error(code, "scripted"));
    });
    const auto st = Fetch("127.0.0.3", "f", "/tmp/keep");
    EXPECT_TRUE(st.exited && st.code == code + 1) << st.describe();
    EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
  }
  EXPECT_TRUE(Leftovers("/tmp").empty());
}

TEST_F(PeerTest, refused_options_are_dropped_for_one_plain_request) {
  Peer peer("127.0.0.3", [](Peer &p) {
    auto rrq = p.Receive();
    if (!rrq) return;
    EXPECT_FALSE(RequestOptions(*rrq).empty());
    p.Send(Error(8, "no options here"));
    rrq = p.Receive();
    if (!rrq) return;
    EXPECT_EQ(RequestName(*rrq), "f");
    EXPECT_TRUE(RequestOptions(*rrq).empty());
    p.Send(Data(1, "plain"));
    auto ack = p.Receive();
    EXPECT_TRUE(ack && Opcode(*ack) == 4 && Block(*ack) == 1);
  });
  const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/out"), "plain");
  EXPECT_EQ(peer.requests.load(), 2);
}

// A server whose option acknowledgement we refuse still serves the file: error 8 to its
// transfer, then one request without what it got wrong, and the rest asked as before.
TEST_F(PeerTest, a_refused_option_acknowledgement_is_followed_by_a_request_without_it) {
  using Opts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char *what;
    Opts oack;
    std::vector<std::string> dropped;  // options the second request no longer asks
  };
  const Case cases[] = {
      {"a time-out echoed as a decimal fraction", {{"timeout", "1.0"}}, {"timeout", "utimeout"}},
      {"a window of 0", {{"tsize", "5"}, {"windowsize", "0"}}, {"windowsize"}},
      {"an option never asked", {{"rollover", "0"}}, {"tsize", "blksize", "windowsize"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes refusal;
    Opts first, second;
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        auto rrq = p.Receive();
        if (!rrq) return;
        first = RequestOptions(*rrq);
        p.Send(Oack(c.oack));
        if (auto e = p.ReceiveOnTid()) refusal = *e;
        p.Send(Oack(c.oack));  // our resend: its transfer is over, so a stranger's now
        rrq = p.Receive();
        while (rrq && Opcode(*rrq) != 1) rrq = p.Receive();
        if (!rrq) return;
        second = RequestOptions(*rrq);
        // A new transfer ID; the options ignored: lawful, and the simplest answer.
        p.SendFromStranger(Data(1, "plain"));
        p.ReceiveOnStranger();
      });
      const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
      EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
      EXPECT_EQ(peer.requests.load(), 2);
    }
    EXPECT_EQ(ReadFile("/tmp/out"), "plain");
    EXPECT_EQ(Opcode(refusal), 5);
    EXPECT_EQ(Block(refusal), 8) << "error code 8";
    std::map<std::string, std::string> before(first.begin(), first.end()),
        after(second.begin(), second.end());
    for (const std::string &d : c.dropped) {
      EXPECT_TRUE(before.count(d)) << d << " was asked first";
      EXPECT_FALSE(after.count(d)) << d << " is not asked again";
      before.erase(d);
    }
    if (c.dropped.size() < 3) {
      EXPECT_EQ(before, after) << "the rest is asked as before";
    }
  }
}

// An answer from another address than the request's: a stranger's, unless
// tftp.accept_other_address says otherwise; either way the program says what happened.
TEST_F(PeerTest, an_answer_from_another_address_is_taken_only_with_the_setting) {
  for (bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "allowed" : "by default");
    WritePlatformConf(std::string("tftp.timeout_ms = 100\ntftp.retries = 2\n") +
                      (allowed ? "tftp.accept_other_address = yes\n" : ""));
    std::atomic<bool> ended{false};
    Bytes answer;
    std::string shown;
    handset::ExitStatus st;
    {
      Peer peer(
          "127.0.0.3",
          [&](Peer &p) {
            if (!p.Receive()) return;
            p.Send(Data(1, "from elsewhere"));
            while (!ended) {
              if (auto a = p.ReceiveOnTid(20); a && answer.empty()) answer = *a;
            }
          },
          "127.0.0.5");
      handset::Process fetch =
          Start({"/usr/bin/script", "-qec", "/sbin/tftp -s 127.0.0.3 f /tmp/keep 0", "/dev/null"});
      st = fetch.wait();
      shown = fetch.output() + fetch.errors();
      ended = true;
    }
    EXPECT_TRUE(st.exited) << st.describe();
    if (allowed) {
      EXPECT_EQ(ReadFile("/tmp/keep"), "from elsewhere");
      EXPECT_EQ(Opcode(answer), 4) << "acknowledged";
    } else {
      EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
      EXPECT_EQ(Opcode(answer), 5) << "a stranger's: error 5";
      EXPECT_NE(shown.find("tftp: f: no answer from 127.0.0.3; answers came from 127.0.0.5, not "
                           "127.0.0.3, and were refused (tftp.accept_other_address = yes takes "
                           "them) (exit 11)"),
                std::string::npos)
          << shown;
    }
  }
}

// Past block 65535 a server with a rollover option numbers the next block 1: followed in
// lock-step and within a window whose size was announced, the file whole.
TEST_F(PeerTest, a_rollover_to_1_is_followed) {
  struct Case {
    const char *what;
    unsigned window;
  };
  constexpr uint32_t kBlocks = 65536 + 40;  // of 8 bytes; the last one 3
  const std::string content = Pattern((kBlocks - 1) * 8 + 3, 9);
  for (const Case c : {Case{"lock-step", 1}, Case{"a window of 32, with the size", 32}}) {
    SCOPED_TRACE(c.what);
    WritePlatformConf("tftp.blksize = 8\ntftp.windowsize = " + std::to_string(c.window) + "\n");
    const auto number = [](uint32_t k) {
      return static_cast<uint16_t>(k <= 65535 ? k : (k - 65536) % 65535 + 1);
    };
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        auto rrq = p.Receive();
        if (!rrq) return;
        const unsigned window = AskedNumber(*rrq, "windowsize", 1);
        std::vector<std::pair<std::string, std::string>> reply = {{"blksize", "8"}};
        if (c.window > 1) {
          reply.emplace_back("windowsize", std::to_string(window));
          reply.emplace_back("tsize", std::to_string(content.size()));
        }
        p.Send(Oack(reply));
        uint32_t next = 1;
        for (int stalls = 0; stalls < 20;) {
          // A window from the block after the one acknowledged (the option
          // acknowledgement's ACK 0 first).
          auto a = p.ReceiveOnTid(2000);
          if (!a) {
            ++stalls;
            continue;
          }
          if (Opcode(*a) != 4) return;
          uint32_t k = next > window ? next - window : 0;
          while (k <= kBlocks && (k == 0 ? 0 : number(k)) != Block(*a)) ++k;
          if (k >= kBlocks) return;  // the last block's: done
          next = k + 1;
          for (uint32_t b = next; b < next + window && b <= kBlocks; ++b)
            p.Send(Data(number(b), std::string_view(content).substr((b - 1) * 8, 8)));
        }
      });
      const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
      EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
    }
    EXPECT_TRUE(ReadFile("/tmp/out") == content) << "whole, every block once";
  }
}

TEST_F(PeerTest, unacceptable_oack_is_refused_with_error_8) {
  using Opts = std::vector<std::pair<std::string, std::string>>;
  const Opts cases[] = {
      {{"blksize", "2000"}},    // larger than asked
      {{"blksize", "7"}},       // below the minimum
      {{"windowsize", "129"}},  // larger than asked
      {{"timeout", "9"}},       // the timeout is not the server's to change
      {{"rollover", "0"}},      // never asked
      {{"blksize", "1x"}},      // not a number
      {{"blksize", "1024"}, {"blksize", "1024"}},
  };
  // Each refused twice: once, and again after the request without what it got wrong.
  for (const Opts &o : cases) {
    SCOPED_TRACE(o[0].first + "=" + o[0].second);
    Bytes answer;
    handset::ExitStatus st;
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        if (!p.Receive()) return;
        p.Send(Oack(o));
        if (auto e = p.ReceiveOnTid()) answer = *e;
        auto rrq = p.Receive();
        while (rrq && Opcode(*rrq) != 1) rrq = p.Receive();
        if (!rrq) return;
        p.SendFromStranger(Oack(o));  // the new transfer's ID
        if (auto e = p.ReceiveOnStranger(); !e || Opcode(*e) != 5 || Block(*e) != 8)
          ADD_FAILURE() << "the second acknowledgement is refused with error 8 too";
      });
      st = Fetch("127.0.0.3", "f", "/tmp/keep");
      EXPECT_EQ(peer.requests.load(), 2);
    }  // the peer's thread has ended: its answer is complete
    EXPECT_TRUE(st.exited && st.code == 5) << st.describe();
    EXPECT_EQ(Opcode(answer), 5);
    EXPECT_EQ(Block(answer), 8) << "error code 8";
    EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
  }
}

TEST_F(PeerTest, a_stranger_gets_error_5_and_the_transfer_goes_on) {
  const std::string first(512, 'a');
  Bytes toStranger;
  Peer peer("127.0.0.3", [&](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Data(1, first));  // the server ignores the options
    p.Receive();             // ACK 1
    p.SendFromStranger(Data(2, "intruder"));
    if (auto e = p.ReceiveOnStranger()) toStranger = *e;
    p.Send(Data(2, "end"));
    p.Receive();
  });
  const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/out"), first + "end");
  EXPECT_EQ(Opcode(toStranger), 5);
  EXPECT_EQ(Block(toStranger), 5);
}

// More transfer IDs of the scripted server than the peer's own two: each request it
// answers, and each duplicate of one, starts a transfer on a port of its own.
class ServerPort {
 public:
  ServerPort() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  ~ServerPort() { close(fd_); }
  ServerPort(const ServerPort &) = delete;
  ServerPort &operator=(const ServerPort &) = delete;
  void Send(const Peer &p, const Bytes &b) const {
    sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&p.client()),
           sizeof p.client());
  }
  std::optional<Bytes> Receive(int ms = 3000) const {
    pollfd w{fd_, POLLIN, 0};
    if (poll(&w, 1, ms) <= 0) return std::nullopt;
    Bytes b(70000);
    const ssize_t n = recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return std::nullopt;
    b.resize(static_cast<size_t>(n));
    return b;
  }

 private:
  int fd_;
};

// A first fetch asks again in larger blocks after its first few, and again at the MTU's
// size when those never come. The transfers that answered the earlier requests (the one
// taken and a duplicate's) go on sending: whatever they send is a stranger's, answered
// with error 5, and the latest request's answer still brings the whole file.
TEST_F(PeerTest, late_datagrams_of_an_earlier_request_s_transfers_are_strangers) {
  constexpr size_t kSize = 256 * 1024;
  const std::string content = Pattern(kSize, 7);
  struct Case {
    const char *what;
    bool data;  // a stale data block, else the larger-block option acknowledgement again
  } const cases[] = {
      {"an option acknowledgement of the larger blocks again", false},
      {"a data block of the larger blocks at last", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink((std::string(tftp::kPathDir) + "/127.0.0.3-69").c_str());  // a first fetch
    unsigned grown = 0, fellBack = 0;
    std::vector<Bytes> toStale;
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        auto rrq = p.Receive();
        if (!rrq) return;
        const std::string size = std::to_string(kSize);
        const auto serve = [&](auto receive, auto send, unsigned blk, size_t from) {
          for (size_t at = from;; at += blk) {
            const size_t n = std::min<size_t>(blk, kSize - at);
            const auto block = static_cast<uint16_t>((at - from) / blk + 1);
            send(Data(block, std::string_view(content).substr(at, n)));
            auto ack = receive();
            while (ack && Opcode(*ack) != 4) ack = receive();
            if (!ack || Block(*ack) != block || n < blk) return ack;
          }
        };
        // The first transfer, at the MTU's size, until the fetch asks again.
        p.Send(Oack({{"blksize", "1468"}, {"tsize", size}}));
        if (auto ack = p.Receive(); !ack || Opcode(*ack) != 4) return;
        for (uint16_t b = 1;; ++b) {
          p.Send(Data(b, std::string_view(content).substr((b - 1) * 1468u, 1468)));
          rrq = p.Receive();
          while (rrq && Opcode(*rrq) == 5) rrq = p.Receive();
          if (!rrq || Opcode(*rrq) == 1 || b == 20) break;
        }
        if (!rrq || Opcode(*rrq) != 1) return;
        grown = AskedNumber(*rrq, "blksize", 0);
        // Its answer, twice (the request's duplicate): the larger blocks never come.
        const Bytes big = Oack({{"blksize", std::to_string(grown)}, {"tsize", size}});
        ServerPort taken, duplicate, latest;
        taken.Send(p, big);
        duplicate.Send(p, big);
        do rrq = p.Receive();
        while (rrq && Opcode(*rrq) != 1);
        if (!rrq) return;
        fellBack = AskedNumber(*rrq, "blksize", 0);
        const Bytes stale = c.data ? Data(1, std::string_view(content).substr(0, grown)) : big;
        duplicate.Send(p, stale);
        taken.Send(p, stale);
        usleep(20000);
        // The answer to the latest request, and the earlier transfers once more meanwhile.
        latest.Send(p, Oack({{"blksize", "1468"}, {"tsize", size}}));
        if (auto ack = latest.Receive(); !ack || Opcode(*ack) != 4) return;
        duplicate.Send(p, stale);
        serve([&] { return latest.Receive(); }, [&](const Bytes &b) { latest.Send(p, b); }, 1468,
              0);
        for (const ServerPort *s : {&taken, &duplicate})
          while (auto e = s->Receive(200)) toStale.push_back(*e);
      });
      const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
      EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
      EXPECT_EQ(peer.requests.load(), 3);
    }
    EXPECT_GT(grown, 1468u) << "asked again in larger blocks";
    EXPECT_EQ(fellBack, 1468u) << "then at the MTU's size";
    EXPECT_TRUE(ReadFile("/tmp/out") == content) << "whole, from the latest transfer";
    // The larger-block transfer taken got an acknowledgement, then its end; after that
    // the earlier transfers get error 5 alone, never a refusal or an acknowledgement.
    int unknown = 0;
    for (const Bytes &b : toStale) {
      if (Opcode(b) == 5 && Block(b) == 5) ++unknown;
      EXPECT_FALSE(Opcode(b) == 5 && Block(b) == 8) << "no stale answer is refused as the server's";
    }
    EXPECT_GE(unknown, 3) << "each stale datagram is a stranger's";
  }
}

TEST_F(PeerTest, duplicates_and_reordered_blocks_are_written_once) {
  WritePlatformConf("tftp.blksize = 512\ntftp.windowsize = 4\n");
  auto blk = [](int n) { return std::string(512, static_cast<char>('a' + n)); };
  std::vector<Bytes> acks;
  Peer peer("127.0.0.3", [&](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Oack({{"windowsize", "4"}, {"tsize", "2051"}}));
    p.Receive();  // ACK 0
    // Window 1..4 arrives as 1 2 2 4 3: the duplicate is answered with ACK 2, the rest is
    // taken as it comes.
    for (int b : {1, 2, 2, 4}) p.Send(Data(static_cast<uint16_t>(b), blk(b)));
    if (auto a = p.ReceiveOnTid()) acks.push_back(*a);
    p.Send(Data(3, blk(3)));
    p.Send(Data(4, blk(4)));
    p.Send(Data(5, "xyz"));
    for (int i = 0; i < 3; ++i) {
      auto a = p.ReceiveOnTid(500);
      if (!a) break;
      acks.push_back(*a);
      if (Block(*a) == 5) break;  // the last block's: the client is done
    }
  });
  const auto st = Fetch("127.0.0.3", "f", "/tmp/out");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_TRUE(ReadFile("/tmp/out") == blk(1) + blk(2) + blk(3) + blk(4) + "xyz");
  ASSERT_GE(acks.size(), 2u);
  EXPECT_EQ(Block(acks[0]), 2) << "the duplicate is answered with the last block in order";
  EXPECT_EQ(Block(acks.back()), 5);
}

TEST_F(PeerTest, malformed_data_ends_the_fetch) {
  struct Case {
    Bytes packet;
    int exit;
  };
  const Case cases[] = {
      {Data(1, std::string(513, 'L')), 16},  // longer than the 512 agreed by silence
      {Bytes{0, 3}, 14},                     // two bytes
      {Bytes{0, 9, 0, 1}, 5},                // no such opcode
  };
  for (const Case &c : cases) {
    Peer peer("127.0.0.3", [&](Peer &p) {
      if (p.Receive()) p.Send(c.packet);
      p.Receive(500);
    });
    const auto st = Fetch("127.0.0.3", "f", "/tmp/keep");
    EXPECT_TRUE(st.exited && st.code == c.exit) << st.describe();
    EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
    EXPECT_TRUE(Leftovers("/tmp").empty());
  }
}

TEST_F(PeerTest, silence_ends_with_11_after_the_configured_tries) {
  WritePlatformConf("tftp.timeout_ms = 50\ntftp.retries = 3\n");
  EXPECT_EQ(RequestsToASilentServer("/tmp/keep"), 4) << "the request and three resends";
}

TEST_F(PeerTest, silence_after_data_resends_the_acknowledgement_backing_off_to_the_bound) {
  // (retries + 1) x timeout_ms = 300 ms of silence allowed after the last progress.
  WritePlatformConf(
      "tftp.timeout_ms = 100\ntftp.retries = 2\ntftp.blksize = 512\ntftp.windowsize = 1\n");
  using Clock = std::chrono::steady_clock;
  std::vector<int64_t> at;  // ms after block 1 was sent, of each acknowledgement of it
  {
    std::atomic<bool> ended{false};
    Peer peer("127.0.0.3", [&](Peer &p) {
      if (!p.Receive()) return;
      const auto t0 = Clock::now();
      p.Send(Data(1, std::string(512, 'd')));
      // Until the fetch has ended, and then whatever it sent before.
      for (bool last = false; !last;) {
        last = ended;
        while (auto a = p.ReceiveOnTid(last ? 0 : 20)) {
          if (Opcode(*a) == 4 && Block(*a) == 1)
            at.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        }
      }
    });
    const auto st = Fetch("127.0.0.3", "f", "/tmp/keep");
    ended = true;
    EXPECT_TRUE(st.exited && st.code == 11) << st.describe();
  }
  // The acknowledgement, then resends from the measured time-out (20 ms on loopback)
  // doubling to the 100 ms bound: about 20, 60, 140 and 240 ms, and the end at 300.
  ASSERT_GE(at.size(), 4u) << "the first resends come long before timeout_ms";
  EXPECT_LE(at.size(), 1u + 4u);
  EXPECT_LT(at[1] - at[0], 80) << "the first resend waits the measured time-out";
  for (size_t i = 1; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 100 + 30) << "the bound";
  EXPECT_LE(at.back(), 300 + 100) << "given up after the silence allowed";
  EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
  EXPECT_TRUE(Leftovers("/tmp").empty());
}

// Drops every third datagram in each direction between the client and tftpd-hpa.
class LossyProxy {
 public:
  LossyProxy(const char *addr, const char *serverAddr) {
    listen_ = bound(addr, 69);
    client_ = bound(addr, 0);
    server_ = bound(addr, 0);
    inet_pton(AF_INET, serverAddr, &serverListen_.sin_addr);
    serverListen_.sin_family = AF_INET;
    serverListen_.sin_port = htons(69);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyProxy() {
    stop_ = true;
    thread_.join();
    close(listen_);
    close(client_);
    close(server_);
  }
  std::atomic<int> dropped{0};

 private:
  static int bound(const char *addr, int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
  }
  void run() {
    sockaddr_in clientAddr{}, serverTid{};
    bool haveTid = false;
    int toClient = 0, toServer = 0;
    uint8_t buf[70000];
    while (!stop_) {
      pollfd p[3] = {{listen_, POLLIN, 0}, {client_, POLLIN, 0}, {server_, POLLIN, 0}};
      if (poll(p, 3, 100) <= 0) continue;
      for (int i = 0; i < 3; ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) continue;
        if (i == 0) {  // a request: forward as is
          clientAddr = from;
          haveTid = false;
          sendto(server_, buf, static_cast<size_t>(n), 0,
                 reinterpret_cast<sockaddr *>(&serverListen_), sizeof serverListen_);
        } else if (i == 2) {  // from the server
          serverTid = from;
          haveTid = true;
          if (++toClient % 3 == 0) {
            ++dropped;
            continue;
          }
          sendto(client_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&clientAddr),
                 sizeof clientAddr);
        } else if (haveTid) {  // from the client
          if (++toServer % 3 == 0) {
            ++dropped;
            continue;
          }
          sendto(server_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&serverTid),
                 sizeof serverTid);
        }
      }
    }
  }
  int listen_ = -1, client_ = -1, server_ = -1;
  sockaddr_in serverListen_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(PeerTest, every_third_packet_lost_still_arrives_whole) {
  // At the defaults: the client asks the server for its own time-out of 1 s, so each
  // lost packet costs about a second whichever side resends. Five blocks of 1468: the
  // option acknowledgement's, the blocks' and the one resent make at least seven
  // packets to the server, of which the third and the sixth are lost.
  handset::Process server = StartHpa("127.0.0.2");
  const std::string content = Pattern(6000, 5);
  Serve("lossy", content);
  LossyProxy proxy("127.0.0.4", "127.0.0.2");
  const auto st = Fetch("127.0.0.4", "lossy", "/tmp/lossy", "0", handset::Millis(60000));
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_TRUE(ReadFile("/tmp/lossy") == content);
  EXPECT_GE(proxy.dropped.load(), 2);
}

}  // namespace
}  // namespace tftptest
