// The secd client against a scripted secd bound at /tmp/secSrvrSock inside the sandbox.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "testkit.h"

namespace {

// Answers each request it receives with what the script sends back.
class ScriptedSecd {
 public:
  using Script = std::function<void(ScriptedSecd &, const unsigned char *req, ssize_t len)>;
  explicit ScriptedSecd(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, SEC_SRVR_SOCK_PATH);
    unlink(SEC_SRVR_SOCK_PATH);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSecd() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(SEC_SRVR_SOCK_PATH);
  }
  // Sends a reply of len bytes built on the request's header.
  void reply(const unsigned char *req, size_t len, const std::function<void(unsigned char *)> &fill) {
    unsigned char rep[SEC_MSG_MAX] = {};
    auto *h = reinterpret_cast<SecRepHdr *>(rep);
    const auto *q = reinterpret_cast<const SecReqHdr *>(req);
    h->req_type = q->req_type;
    h->req_id = q->req_id;
    if (fill) fill(rep);
    sendto(fd_, rep, len, 0, reinterpret_cast<sockaddr *>(&peer_), peerLen_);
  }
  std::atomic<int> requests{0};
  unsigned char last[SEC_MSG_MAX] = {};
  ssize_t lastLen = 0;

 private:
  void serve() {
    unsigned char buf[SEC_MSG_MAX];
    while (!stop_) {
      peerLen_ = sizeof peer_;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer_), &peerLen_);
      if (n <= 0) continue;
      memcpy(last, buf, static_cast<size_t>(n));
      lastLen = n;
      ++requests;
      script_(*this, buf, n);
    }
  }
  Script script_;
  int fd_ = -1;
  sockaddr_un peer_{};
  socklen_t peerLen_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Counts the waits and returns at once, so that long limits pass in no time.
struct CountingWait {
  int sleeps = 0, sleptMs = 0, emptyWaits = 0;
  static void sleep(void *ctx, unsigned ms) {
    auto *c = static_cast<CountingWait *>(ctx);
    ++c->sleeps;
    c->sleptMs += static_cast<int>(ms);
  }
  static int wait(void *ctx, int, unsigned) {
    ++static_cast<CountingWait *>(ctx)->emptyWaits;
    return 0;
  }
  SecReqWait ops() { return SecReqWait{sleep, wait, this}; }
};

class SecdClientTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("tftpcl");
  }
  void TearDown() override { secReq_setWait(nullptr); }
  static void expectLast(int code, unsigned sub, const char *desc) {
    const SecErrView *v = secErr_getLast();
    EXPECT_EQ(v->code, code);
    EXPECT_EQ(v->subcode, sub);
    EXPECT_STREQ(v->desc, desc);
  }
};

void answerLookup(int result, ScriptedSecd &s, const unsigned char *req) {
  s.reply(req, sizeof(SecLookupSrvrRep), [&](unsigned char *rep) {
    reinterpret_cast<SecLookupSrvrRep *>(rep)->lookup_result = result;
  });
}

TEST_F(SecdClientTest, lookup_sends_its_request_and_returns_the_result) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) { answerLookup(SRVR_SECURE, s, req); });
  ASSERT_EQ(secReq_initClient(), 0);
  EXPECT_TRUE(Exists("/tmp/secClnt_tftpcl"));
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", SEC_SRVR_TFTP), SRVR_SECURE);
  EXPECT_EQ(secd.lastLen, 84);
  const auto *q = reinterpret_cast<const SecLookupSrvrReq *>(secd.last);
  EXPECT_EQ(q->hdr.req_type, SEC_REQ_LOOKUP_SRVR);
  EXPECT_EQ(q->hdr.clnt_pid, getpid());
  EXPECT_EQ(q->hdr.max_sec, 120);
  EXPECT_EQ(q->hdr.req_id >> 14, getpid() & 0xffff);
  EXPECT_STREQ(q->srvr_name, "127.0.0.2");
  const int first = q->hdr.req_id & 0x3fff;
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", SEC_SRVR_TFTP), SRVR_SECURE);
  EXPECT_EQ(reinterpret_cast<const SecReqHdr *>(secd.last)->req_id & 0x3fff, first + 1);
  EXPECT_EQ(secReq_LookupSrvr("", 1), 1);
  expectLast(1, 1, "bad srvr name");
  EXPECT_EQ(secd.requests, 2) << "a bad name sends nothing";
}

TEST_F(SecdClientTest, silence_times_out_after_2440_empty_waits) {
  ScriptedSecd secd([](ScriptedSecd &, const unsigned char *, ssize_t) {});
  CountingWait w;
  const SecReqWait ops = w.ops();
  secReq_setWait(&ops);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND);
  EXPECT_EQ(w.emptyWaits, 2440);
  expectLast(1, 7, "req to secd timeout");
}

TEST_F(SecdClientTest, missing_secd_socket_is_checked_8_times) {
  CountingWait w;
  const SecReqWait ops = w.ops();
  secReq_setWait(&ops);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), 1);
  EXPECT_EQ(w.sleeps, 8);
  EXPECT_EQ(w.sleptMs, 1600);
  expectLast(1, 13, "secd not running");
}

TEST_F(SecdClientTest, stray_replies_are_skipped_up_to_three) {
  for (int strays : {3, 4}) {
    SCOPED_TRACE(strays);
    ScriptedSecd secd([strays](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      for (int i = 0; i < strays; ++i)
        s.reply(req, 84, [](unsigned char *rep) { reinterpret_cast<SecRepHdr *>(rep)->req_id += 1; });
      answerLookup(SRVR_NONSECURE, s, req);
    });
    const int r = secReq_LookupSrvr("127.0.0.2", 1);
    if (strays == 3) {
      EXPECT_EQ(r, SRVR_NONSECURE);
    } else {
      EXPECT_EQ(r, SRVR_NOT_FOUND);
      expectLast(1, 6, "wrong reply");
    }
  }
}

TEST_F(SecdClientTest, short_reply_and_reply_status_paths) {
  struct Case {
    size_t len;
    int status, result;
  };
  for (const Case c : {Case{83, 0, SRVR_NOT_FOUND}, Case{84, 0, 0}, Case{156, 1, SRVR_NOT_FOUND}}) {
    ScriptedSecd secd([c](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      s.reply(req, c.len, [&](unsigned char *rep) {
        reinterpret_cast<SecRepHdr *>(rep)->status = static_cast<uint8_t>(c.status);
        reinterpret_cast<SecRepHdr *>(rep)->errcode = 9;
        if (c.len >= 156) reinterpret_cast<SecLookupSrvrRep *>(rep)->lookup_result = SRVR_SECURE;
      });
    });
    EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), c.result) << c.len;
  }
}

TEST_F(SecdClientTest, reply_from_another_user_is_refused) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    // The reply comes from a process that has given up root (and may write to the client).
    chmod("/tmp/secClnt_tftpcl", 0666);
    const pid_t pid = fork();
    if (pid == 0) {
      if (setuid(65534) != 0) _exit(1);
      answerLookup(SRVR_SECURE, s, req);
      _exit(0);
    }
    waitpid(pid, nullptr, 0);
  });
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND);
  expectLast(1, 14, "reply not from secd");
}

TEST_F(SecdClientTest, secd_socket_of_another_user_is_refused) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) { answerLookup(SRVR_SECURE, s, req); });
  ASSERT_EQ(lchown(SEC_SRVR_SOCK_PATH, 65534, 65534), 0);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), 1);
  expectLast(1, 14, "secd sock not trusted");
  EXPECT_EQ(secd.requests, 0);
}

TEST_F(SecdClientTest, file_is_not_writable_by_others_while_verified) {
  WriteFile("/tmp/fw.sgn", "payload", 0640);
  mode_t during = 0;
  ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    struct stat st;
    stat("/tmp/fw.sgn", &st);
    during = st.st_mode & 07777;
    s.reply(req, sizeof(SecVerifyFileRep), [](unsigned char *rep) {
      reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = VFY_DECR_SUCCESS;
    });
  });
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.sgn", "fw.enc.sgn", 1), VFY_DECR_SUCCESS);
  EXPECT_EQ(during, 0644u);
  struct stat st;
  stat("/tmp/fw.sgn", &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto *q = reinterpret_cast<const SecVerifyFileReq *>(secd.last);
  EXPECT_EQ(secd.lastLen, 276);
  EXPECT_STREQ(q->file_path, "/tmp/fw.sgn");
  EXPECT_STREQ(q->expected_name, "fw.enc.sgn");
  EXPECT_EQ(q->expect_encr, 1);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/missing", "x.sgn", 0), 1);
  expectLast(2, ENOENT, "specified file not found");
}

TEST_F(SecdClientTest, ctl_item_copies_the_entry_and_checks_its_index) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    s.reply(req, sizeof(SecCtlItemRep), [](unsigned char *rep) {
      auto *r = reinterpret_cast<SecCtlItemRep *>(rep);
      r->item.item_index = 100;
      r->item.has_item = 1;
      r->item.item_type = 3;
      strcpy(r->item.ip_address, "127.0.0.2");
    });
  });
  CtlItem item;
  memset(&item, 0x55, sizeof item);
  EXPECT_EQ(secReq_getCTLItem(101, &item), 1);
  expectLast(1, 1, "invalid index");
  EXPECT_EQ(item.item_type, 0x55555555) << "left untouched";
  EXPECT_EQ(secReq_getCTLItem(static_cast<unsigned>(-1), &item), 1);
  EXPECT_EQ(secReq_getCTLItem(100, &item), 0);
  EXPECT_EQ(item.item_type, 3);
  EXPECT_STREQ(item.ip_address, "127.0.0.2");
  EXPECT_EQ(secd.lastLen, 20);
}

}  // namespace
