// The transfer program against a hostile server: floods that must not hold a dead
// transfer open, and sizes that lie. The production binary, a scripted peer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "tftp_fixture.h"

namespace tftptest {
namespace {

using Clock = std::chrono::steady_clock;

class HostileTest : public TftpTest {
 protected:
  void SetUp() override {
    TftpTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteFile("/tmp/keep", "earlier copy");
  }
};

// Lock-step blocks of 512 from the transfer ID until the client answers with an error
// (or stops answering); the number of data blocks sent.
int SendUntilRefused(Peer &p, uint16_t first, size_t blocks, Bytes *error) {
  int sent = 0;
  for (size_t i = 0; i < blocks; ++i) {
    p.Send(Data(static_cast<uint16_t>(first + i), std::string(512, 'x')));
    ++sent;
    auto a = p.ReceiveOnTid(2000);
    if (!a) break;
    if (Opcode(*a) == 5) {
      *error = *a;
      break;
    }
  }
  return sent;
}

TEST_F(HostileTest, a_flood_that_makes_no_progress_ends_at_the_configured_silence) {
  // (retries + 1) x timeout = 600 ms of silence allowed.
  WritePlatformConf(
      "tftp.timeout_ms = 200\ntftp.retries = 2\ntftp.blksize = 512\ntftp.windowsize = 1\n");
  struct Case {
    const char *what;
    bool fromStranger;
  };
  for (const Case c : {Case{"the same block from the server's port", false},
                       Case{"junk from another port", true}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    int answers = 0;
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        if (!p.Receive()) return;
        p.Send(Data(1, std::string(512, 'a')));
        p.ReceiveOnTid();  // ACK 1; then the flood, bounded to 5 s
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!stop && Clock::now() < until) {
          for (int i = 0; i < 50; ++i) {
            if (c.fromStranger)
              p.SendFromStranger(Data(2, "junk"));
            else
              p.Send(Data(1, std::string(512, 'a')));
          }
          while ((c.fromStranger ? p.ReceiveOnStranger(1) : p.ReceiveOnTid(1))) ++answers;
        }
      });
      const auto t0 = Clock::now();
      const auto st = Fetch("127.0.0.3", "f", "/tmp/keep");
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
      stop = true;
      EXPECT_TRUE(st.exited && st.code == 11) << st.describe();
      EXPECT_LT(ms, 1500) << "a flood must not extend the silence";
    }
    // Answers are bounded per time-out period, whatever the flood: never amplified.
    // Our resends back off from the measured time-out (20 ms on loopback) to 200 ms:
    // at 20, 60, 140, 300 and 500 ms, six periods of silence in all. Per period: four
    // error 5s to a stranger, or one re-acknowledgement; plus the five resends.
    EXPECT_LE(answers, c.fromStranger ? 4 * 6 : 6 + 5) << "answers to the flood";
    EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
    EXPECT_TRUE(Leftovers("/tmp").empty());
  }
}

TEST_F(HostileTest, bytes_are_limited_as_they_arrive) {
  struct Case {
    const char *what;
    std::string conf;
    const char *tsize;  // announced in an option acknowledgement, or null: none
    size_t blocks;      // full blocks offered before the short last one
    int exit;
    uint16_t error;  // the error code the client sends, when it refuses
  };
  const Case cases[] = {
      {"more than the announced tsize", "", "1000", 8192, 16, 4},
      {"no tsize, more than tftp.max_size", "tftp.max_size = 65536\n", nullptr, 8192, 4, 3},
      {"a small tsize, more than tftp.max_size", "tftp.max_size = 65536\n", "1000", 8192, 16, 4},
      {"less than the announced tsize", "", "4194304", 1, 14, 0},
      {"no more than the announced tsize", "", "515", 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WritePlatformConf("tftp.blksize = 512\ntftp.windowsize = 1\n" + c.conf);
    Bytes error;
    int sent = 0;
    {
      Peer peer("127.0.0.3", [&](Peer &p) {
        if (!p.Receive()) return;
        uint16_t first = 1;
        if (c.tsize != nullptr) {
          p.Send(Oack({{"tsize", c.tsize}}));
          p.ReceiveOnTid();  // ACK 0
        }
        sent = SendUntilRefused(p, first, c.blocks, &error);
        if (error.empty()) {
          p.Send(Data(static_cast<uint16_t>(first + c.blocks), "end"));
          // A short file's refusal answers its last block.
          if (auto a = p.ReceiveOnTid(); a && Opcode(*a) == 5) error = *a;
        }
      });
      const auto st = Fetch("127.0.0.3", "f", "/tmp/keep");
      EXPECT_TRUE(st.exited && st.code == c.exit) << st.describe();
    }
    if (c.exit != 0) {
      EXPECT_EQ(Opcode(error), 5);
      EXPECT_EQ(Block(error), c.error) << "the error code";
      EXPECT_LE(sent, 130) << "refused as soon as the limit is passed";
      EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy") << "nothing kept";
    } else {
      EXPECT_EQ(ReadFile("/tmp/keep"), std::string(512, 'x') + "end");
    }
    EXPECT_TRUE(Leftovers("/tmp").empty());
  }
}

}  // namespace
}  // namespace tftptest
