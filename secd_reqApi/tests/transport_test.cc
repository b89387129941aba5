// The secd client against a scripted secd bound at /tmp/secSrvrSock inside the sandbox.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <functional>
#include <syslog.h>
#include <thread>
#include <vector>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_reqApi/sec_req_api.h"
#include "secd_reqApi/sec_req_dump.h"
#include "scripted_secd.h"
#include "testkit.h"

namespace {

using scripted::answerLookup;
using scripted::ScriptedSecd;

// Counts the waits and returns at once, so that long limits pass in no time.
struct CountingWait {
  // sleep() feeds the first two counters and wait() the third; a test reads them once the request
  // has returned.
  int sleeps = 0, sleptMs = 0, emptyWaits = 0;
  // Static because SecReqWait takes plain function pointers; ctx carries the object back in.
  static void sleep(void *ctx, unsigned ms) {
    auto *c = static_cast<CountingWait *>(ctx);
    ++c->sleeps;
    c->sleptMs += static_cast<int>(ms);
  }
  // Always reports that nothing arrived, without looking at the descriptor or the time, so a test
  // using it cannot receive a reply.
  static int wait(void *ctx, int, unsigned) {
    ++static_cast<CountingWait *>(ctx)->emptyWaits;
    return 0;
  }
  // The result points at this object, which therefore has to outlive the requests that wait
  // through it.
  SecReqWait ops() { return SecReqWait{sleep, wait, this}; }
};

// Runs the client in the test's own thread against a ScriptedSecd answering from another. A script
// stores what it saw before it replies, so a test may read those values once the client call has
// returned with that reply. The program name set in SetUp is what makes the client's endpoint
// /tmp/secClnt_tftpcl, the path that many tests use literally.
class SecdClientTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("tftpcl");
  }
  // Removes the wait hooks a test may have installed, since they point to locals of the finished
  // test body.
  void TearDown() override { secReq_setWait(nullptr); }
  // Call it straight after the call under test, because a later failure may replace the recorded
  // error.
  static void expectLast(int code, unsigned sub, const char *desc) {
    const SecErrView *v = secErr_getLast();
    EXPECT_EQ(v->code, code);
    EXPECT_EQ(v->subcode, sub);
    EXPECT_STREQ(v->desc, desc);
  }
};

TEST_F(SecdClientTest, lookup_sends_its_request_and_returns_the_result) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    answerLookup(SRVR_SECURE, s, req);
  });
  ASSERT_EQ(secReq_initClient(), 0);
  // The endpoint appears with secReq_initClient() alone, before a request is sent.
  EXPECT_TRUE(Exists("/tmp/secClnt_tftpcl"));
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", SEC_SRVR_TFTP), SRVR_SECURE);
  EXPECT_EQ(secd.lastLen, 84);
  const auto *q = reinterpret_cast<const SecLookupSrvrReq *>(secd.last);
  EXPECT_EQ(q->hdr.req_type, SEC_REQ_LOOKUP_SRVR);
  EXPECT_EQ(q->hdr.clnt_pid, getpid());
  EXPECT_EQ(q->hdr.max_sec, 120);
  // The id holds the low 16 bits of the pid above a 14-bit sequence number, which is why the lines
  // below mask it with 0x3fff.
  EXPECT_EQ(q->hdr.req_id >> 14, getpid() & 0xffff);
  EXPECT_STREQ(q->srvr_name, "127.0.0.2");
  const int first = q->hdr.req_id & 0x3fff;
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", SEC_SRVR_TFTP), SRVR_SECURE);
  EXPECT_EQ(reinterpret_cast<const SecReqHdr *>(secd.last)->req_id & 0x3fff, first + 1);
  // Refused by the client itself, which returns 1; the request count below stays at 2.
  EXPECT_EQ(secReq_LookupSrvr("", 1), 1);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "bad srvr name");
  EXPECT_EQ(secd.requests, 2) << "a bad name sends nothing";
}

TEST_F(SecdClientTest, silence_times_out_after_2440_empty_waits) {
  ScriptedSecd secd([](ScriptedSecd &, const unsigned char *, ssize_t) {});
  CountingWait w;
  const SecReqWait ops = w.ops();
  secReq_setWait(&ops);
  // Running out of time gives the lookup result SRVR_NOT_FOUND and not 1; the last error is what
  // tells the two meanings apart.
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND);
  // CountingWait returns at once, so this shows that the client ends its wait by counting empty
  // waits and not by reading a clock.
  EXPECT_EQ(w.emptyWaits, 2440);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_TIMEOUT, "req to secd timeout");
}

TEST_F(SecdClientTest, missing_secd_socket_is_checked_8_times) {
  CountingWait w;
  const SecReqWait ops = w.ops();
  secReq_setWait(&ops);
  // No secd is created in this test, so the socket file does not exist. Nothing could be sent, and
  // the result is 1 where an unanswered request gives SRVR_NOT_FOUND.
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), 1);
  EXPECT_EQ(w.sleeps, 8);
  // Eight sleeps adding up to 1600 ms, an average of 200 ms per check.
  EXPECT_EQ(w.sleptMs, 1600);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_NO_SERVICE, "secd not running");
}

TEST_F(SecdClientTest, stray_replies_are_skipped_up_to_three) {
  for (int strays : {3, 4}) {
    SCOPED_TRACE(strays);
    ScriptedSecd secd([strays](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      // These replies have a valid size and differ only in the id, which is one too high. After
      // three of them the fourth datagram, the real answer, is still accepted; with four the last
      // stray ends the exchange before the answer is read.
      for (int i = 0; i < strays; ++i)
        s.reply(req, 84,
                [](unsigned char *rep) { reinterpret_cast<SecRepHdr *>(rep)->req_id += 1; });
      answerLookup(SRVR_NONSECURE, s, req);
    });
    const int r = secReq_LookupSrvr("127.0.0.2", 1);
    if (strays == 3) {
      EXPECT_EQ(r, SRVR_NONSECURE);
    } else {
      EXPECT_EQ(r, SRVR_NOT_FOUND);
      expectLast(SEC_ERR_INTERNAL, SEC_INT_WRONG_REP, "wrong reply");
    }
  }
}

TEST_F(SecdClientTest, short_reply_and_reply_status_paths) {
  struct Case {
    size_t len;
    int status, result;
  };
  // 83 bytes are one short of the reply header. 84 bytes with status 0 are accepted although they
  // carry no lookup result, which then reads as 0. In the 156-byte case status 1 overrules the
  // SRVR_SECURE in the body.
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

TEST_F(SecdClientTest, request_length_outside_the_slot_is_refused_unsent) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    answerLookup(SRVR_SECURE, s, req);
  });
  ASSERT_EQ(secReq_initClient(), 0);
  struct Case {
    int len, result;
  };
  // SEC_MSG_MAX itself is the largest length that goes out; one more, zero and a negative length
  // are refused.
  for (const Case c :
       {Case{0, 1}, Case{-4, 1}, Case{SEC_MSG_MAX + 1, 1}, Case{5000, 1}, Case{SEC_MSG_MAX, 0}}) {
    SCOPED_TRACE(c.len);
    const int before = secd.requests;
    SecReq *r = allocSecReq();
    ASSERT_NE(r, nullptr);
    // Set directly on the request, because the public calls choose their own lengths and could not
    // reach these values.
    r->req_len = c.len;
    EXPECT_EQ(sendSecReq(r, SEC_REQ_LOOKUP_SRVR, 1), c.result);
    if (c.result != 0) {
      // A refused request also leaves status 1 in its reply buffer, so a caller that looks only
      // there sees the failure.
      EXPECT_EQ(reinterpret_cast<const SecRepHdr *>(r->rep)->status, 1);
      expectLast(SEC_ERR_INTERNAL, SEC_INT_BAD_REQ, "invalid req");
      // The scripted secd counts in its own thread, so the test gives it 50 ms in which a wrongly
      // sent request would show up.
      EXPECT_FALSE(handset::WaitUntil([&] { return secd.requests != before; }, handset::Millis(50)))
          << "nothing sent";
    } else {
      // sendSecReq can return before the other thread has read the datagram. That thread stores
      // lastLen before it raises requests, so the length is ready once the count has changed.
      EXPECT_TRUE(
          handset::WaitUntil([&] { return secd.requests != before; }, handset::kDefaultWait));
      EXPECT_EQ(secd.lastLen, SEC_MSG_MAX);
      // Takes the answer off the socket, so that it is not left queued for a later exchange.
      EXPECT_EQ(recvSecRep(r), 0);
    }
    freeSecReq(r);
  }
}

// secd sees its client at "/tmp/secClnt" and the program name, whatever stood at that
// path: what an earlier run left goes without a word, another user's things are put out
// of the way (and said so) and never receive the answer.
TEST_F(SecdClientTest, secd_sees_the_endpoint_at_its_fixed_path) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    answerLookup(SRVR_SECURE, s, req);
  });
  constexpr const char *kPath = "/tmp/secClnt_tftpcl";
  struct Case {
    const char *what;
    std::function<void()> plant;
    const char *warning;  // after "PATH: " in the log line, or "" for none
  };
  const Case cases[] = {
      {"nothing", [] {}, ""},
      {"a socket an earlier run left", [] { close(handset::BoundUnixSocket(kPath)); }, ""},
      {"a file an earlier run left", [] { WriteFile(kPath, "x"); }, ""},
      {"a socket of uid 65534",
       [] { handset::RunAsNobody([] { return close(handset::BoundUnixSocket(kPath)); }); },
       "a socket of uid 65534 stood there, not a socket of ours: replaced"},
      {"a folder of uid 65534", [] { handset::RunAsNobody([] { return mkdir(kPath, 0777); }); },
       "a folder of uid 65534 stood there, not a socket of ours: moved aside to "
       "/tmp/.secClnt_tftpcl.moved."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Closing first makes the next lookup create its endpoint afresh, on top of whatever plant()
    // has put at the path.
    secReq_closeClient();
    c.plant();
    EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
    // Checked from secd's side: whatever stood there before, the address it answers to is the
    // fixed path.
    EXPECT_EQ(secd.lastPeer(), kPath);
    const struct stat st = handset::Lstat(kPath);
    EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == 0u && (st.st_mode & 0777) == 0600u);
    const auto warnings = WarningsSinceLastCall(kPath);
    ASSERT_TRUE(warnings);
    if (c.warning[0] == '\0') {
      EXPECT_TRUE(warnings->empty()) << (*warnings)[0];
    } else {
      ASSERT_EQ(warnings->size(), 1u);
      // Compared as a prefix, since the name of a folder moved aside goes on after "moved." with a
      // part that the test does not fix.
      EXPECT_EQ((*warnings)[0].rfind(std::string(kPath) + ": " + c.warning, 0), 0u)
          << (*warnings)[0];
    }
  }
}

// A burst of garbage from a misbehaving secd spoils its own exchange, never the next.
TEST_F(SecdClientTest, stale_datagrams_are_dropped_before_the_next_request) {
  std::atomic<int> served{0};
  std::atomic<bool> burstSent{false};
  ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    if (served++ == 0) {
      // Ten bytes are too few for a reply header. The first datagram ends the exchange with "bad
      // reply size" and the other four stay in the client's queue.
      for (int i = 0; i < 5; ++i) s.reply(req, 10, nullptr);
      burstSent = true;
    } else {
      answerLookup(SRVR_SECURE, s, req);
    }
  });
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_BAD_REP, "bad reply size");
  // All five must have been sent before the next request, or the count of four dropped datagrams
  // expected below could come out lower.
  ASSERT_TRUE(handset::WaitUntil([&] { return burstSent.load(); }, handset::kDefaultWait));
  handset::FdCapture err(1);  // the log goes to standard output here
  // The first round has to drain the leftovers; the other two show that the exchanges stay in step
  // afterwards.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE) << "exchange " << i;
  EXPECT_NE(
      err.text().find("WARN:sendSecReq: dropped 4 stale datagram(s) queued before the request"),
      std::string::npos);
}

// A process that holds secd's socket but is not root is not secd: its answer is dropped
// and the real one, after it, still counts.
TEST_F(SecdClientTest, reply_from_another_user_is_dropped) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    chmod("/tmp/secClnt_tftpcl", 0666);  // so that the other user's answer arrives
    // The child inherits secd's bound socket, so its answer comes from the right address with the
    // right id. Only the uid of the sender differs, and that is what the client has to check.
    const pid_t pid = fork();
    if (pid == 0) {
      // _exit keeps the child from running the destructors and test code it inherited, which would
      // remove the parent's socket file.
      if (setuid(65534) != 0) _exit(1);
      answerLookup(SRVR_NONSECURE, s, req);
      _exit(0);
    }
    // Waiting for the child fixes the order: the foreign answer is queued before the real one, so
    // the client has to get past it.
    waitpid(pid, nullptr, 0);
    answerLookup(SRVR_SECURE, s, req);
  });
  handset::FdCapture out(1);  // the log goes to standard output here
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  EXPECT_NE(out.text().find("WARN:recvSecRep: dropped a datagram from uid 65534, not from secd"),
            std::string::npos);
}

// Another user's datagrams never reach the endpoint: it is the caller's alone, and once
// connected to secd it takes datagrams from secd's socket only.
TEST_F(SecdClientTest, nobody_else_can_send_to_the_endpoint) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    answerLookup(SRVR_SECURE, s, req);
  });
  // With an empty mask the 0600 seen below must come from the client itself and not from the
  // environment.
  const mode_t mask = umask(0);
  ASSERT_EQ(secReq_initClient(), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(lstat("/tmp/secClnt_tftpcl", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Sends 84 bytes to the endpoint as uid 65534 from a child process, and brings back 0 or the
  // errno of the failed send through the exit status.
  const auto inject = [] {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setuid(65534) != 0) _exit(1);
      const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      sockaddr_un to;
      const socklen_t len = secSock_address(&to, "/tmp/secClnt_tftpcl");
      const char junk[84] = {};
      const ssize_t n = sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), len);
      _exit(n < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
  };
  EXPECT_EQ(inject(), EACCES) << "owner-only";
  // Opening the mode takes the first barrier away, so the sends below test what the connection
  // alone does.
  ASSERT_EQ(chmod("/tmp/secClnt_tftpcl", 0666), 0);  // as a careless hand would
  EXPECT_EQ(inject(), 0) << "queued before the endpoint is connected";
  // This lookup connects the endpoint and has to discard the datagram just injected; otherwise the
  // junk would be taken for its reply.
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE) << "drained once connected";
  // On Linux a datagram socket connected to one peer refuses others with EPERM, whatever the mode
  // of its file.
  EXPECT_EQ(inject(), EPERM) << "connected to secd";
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
}

TEST_F(SecdClientTest, secd_socket_of_another_user_is_refused) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    answerLookup(SRVR_SECURE, s, req);
  });
  // The scripted secd still listens and would answer SRVR_SECURE; only the owner of the socket
  // file has changed, and that is enough for a refusal before anything is sent.
  ASSERT_EQ(lchown(SEC_SRVR_SOCK_PATH, 65534, 65534), 0);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), 1);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_NOT_ALLOWED, "secd sock not trusted");
  EXPECT_EQ(secd.requests, 0);
}

TEST_F(SecdClientTest, file_is_not_writable_by_others_while_verified) {
  WriteFile("/tmp/fw.sgn", "payload", 0640);
  mode_t during = 0;
  ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    struct stat st;
    stat("/tmp/fw.sgn", &st);
    // Taken inside the script, while the client is waiting for its reply, which is the span the
    // temporary mode has to cover.
    during = st.st_mode & 07777;
    s.reply(req, sizeof(SecVerifyFileRep), [](unsigned char *rep) {
      reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = VFY_DECR_SUCCESS;
    });
  });
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.sgn", "fw.enc.sgn", 1), VFY_DECR_SUCCESS);
  // 0640 became 0644: others may read the file during the check, but neither they nor the group
  // may write it. Afterwards the mode is 0640 again.
  EXPECT_EQ(during, 0644u);
  struct stat st;
  stat("/tmp/fw.sgn", &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  const auto *q = reinterpret_cast<const SecVerifyFileReq *>(secd.last);
  EXPECT_EQ(secd.lastLen, 276);
  EXPECT_STREQ(q->file_path, "/tmp/fw.sgn");
  EXPECT_STREQ(q->expected_name, "fw.enc.sgn");
  EXPECT_EQ(q->expect_encr, 1);
  // A file that cannot be found fails in the client, with 1 as the result and the errno as the
  // subcode.
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/missing", "x.sgn", 0), 1);
  expectLast(SEC_ERR_SYS, ENOENT, "specified file not found");
}

// A path too long for secd's 128-byte field is never cut: secd gets the same file through
// the folder this process holds open, and the mode is put back on the copy it left there.
TEST_F(SecdClientTest, a_long_path_reaches_secd_through_the_folder_handle) {
  // 4 characters of "/tmp", twice 61 for the folders and 7 for "/fw.sgn" make 133, more than the
  // 128-byte field holds.
  std::string dir = "/tmp";
  for (int i = 0; i < 2; ++i) {
    dir += "/" + std::string(60, 'd');
    mkdir(dir.c_str(), 0755);
  }
  const std::string file = dir + "/fw.sgn";
  ASSERT_GE(file.size(), 128u);
  WriteFile(file, "payload", 0640);
  std::string asked;
  mode_t during = 0;
  ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    asked = reinterpret_cast<const SecVerifyFileReq *>(req)->file_path;
    struct stat st;
    // Opening the path through /proc works here as it would for another process, for as long as
    // the client keeps the folder open.
    stat(asked.c_str(), &st);
    during = st.st_mode & 07777;
    // secd's checked copy replaces the file, as the reference secd does.
    WriteFile(dir + "/copy", "checked", 0600);
    // The rename puts a new file with mode 0600 at the path, so the client has to set the saved
    // mode on that file and not just on the one it opened.
    rename((dir + "/copy").c_str(), file.c_str());
    s.reply(req, sizeof(SecVerifyFileRep), [](unsigned char *rep) {
      reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = VFY_SUCCESS;
    });
  });
  EXPECT_EQ(secReq_Auth_N_Decr(file.c_str(), "fw.sgn", 0), VFY_SUCCESS);
  const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
  EXPECT_EQ(asked.rfind(prefix, 0), 0u) << asked;
  // The last seven characters are the file's own name; only the folder part has been replaced by
  // the handle.
  EXPECT_EQ(asked.substr(asked.size() - 7), "/fw.sgn") << asked;
  EXPECT_EQ(during, 0644u);
  EXPECT_EQ(ReadFile(file), "checked");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the saved mode, on secd's copy";

  // A last component that does not fit even so: refused, nothing asked.
  const std::string longName = "/tmp/" + std::string(130, 'n');
  WriteFile(longName, "payload");
  const int before = secd.requests;
  EXPECT_EQ(secReq_Auth_N_Decr(longName.c_str(), "n.sgn", 0), 1);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "file path too long");
  EXPECT_EQ(secd.requests, before);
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
  // A fill pattern that a reply would not leave behind: an int that nobody wrote still reads
  // 0x55555555.
  memset(&item, 0x55, sizeof item);
  EXPECT_EQ(secReq_getCTLItem(101, &item), 1);
  expectLast(SEC_ERR_INTERNAL, SEC_INT_BAD_ARG, "invalid index");
  EXPECT_EQ(item.item_type, 0x55555555) << "left untouched";
  // As an unsigned value -1 becomes 4294967295, so the same upper bound refuses it.
  EXPECT_EQ(secReq_getCTLItem(static_cast<unsigned>(-1), &item), 1);
  EXPECT_EQ(secReq_getCTLItem(100, &item), 0);
  EXPECT_EQ(item.item_type, 3);
  EXPECT_STREQ(item.ip_address, "127.0.0.2");
  // The 16-byte request header and four more bytes; the refused calls before it did not leave a
  // larger request behind.
  EXPECT_EQ(secd.lastLen, 20);
}

// A fetch daemon that answers one request with the given status.
class ScriptedFetchDaemon {
 public:
  // Binds before the thread starts, so a request sent after construction finds the socket. The
  // thread serves a single message and ends, so a test needs a new object for each fetch.
  explicit ScriptedFetchDaemon(int status) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    const socklen_t aLen = secSock_address(&a, TFTP_CLIENT_SOCK_PATH);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), aLen), 0);
    thread_ = std::thread([this, status] {
      sockaddr_un from{};
      socklen_t len = sizeof from;
      // Also the way out when no request came: the shutdown in the destructor ends the blocked
      // call.
      if (recvfrom(fd_, &seen, sizeof seen, 0, reinterpret_cast<sockaddr *>(&from), &len) <= 0)
        return;
      // The reply is the request itself with the status filled in, so the other fields go back as
      // they were received.
      TftpClientMsg m = seen;
      m.status = status;
      sendto(fd_, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&from), len);
    });
  }
  ~ScriptedFetchDaemon() {
    // Wakes a thread still blocked in recvfrom; the descriptor is closed only after join, when
    // nobody uses it any more.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(TFTP_CLIENT_SOCK_PATH);
  }
  // Written by the thread before it replies, so a test reads it after the client has had its
  // answer.
  TftpClientMsg seen{};

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(SecdClientTest, ctl_update_fetches_then_asks_secd) {
  struct Case {
    int fetchStatus;
    int status, errcode, errsubcode, updateResult;
    int result, tftperr;
  };
  // Fetch statuses 2 and 11 come back through tftperr beside the update result. In the last row
  // the reply's status 1 wins over its CTL_UPD_OK and the call returns 1, with tftperr 0 because
  // the fetch itself went well.
  const Case cases[] = {
      {0, 0, 0, 0, CTL_UPD_OK_INITIAL, CTL_UPD_OK_INITIAL, 0},
      {0, 0, 0, 0, CTL_UPD_UPDATED, CTL_UPD_UPDATED, 0},
      {2, 0, SEC_ERR_TFTP, 2, CTL_UPD_FAILED, CTL_UPD_FAILED, 2},
      {11, 0, SEC_ERR_TFTP, 11, CTL_UPD_FAILED_NO_CTL, CTL_UPD_FAILED_NO_CTL, 11},
      {0, 1, SEC_ERR_CTL, 3, CTL_UPD_OK, 1, 0},
  };
  // These twelve digits turn up in the name of the file asked for, CTLQXN00AABBCCDDEE.tlv.
  WritePlatformConf("wlan.mac = 00AABBCCDDEE\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.updateResult);
    WriteFile("/usr/tmp/CTLFile.tlv", "old");
    ScriptedFetchDaemon fetchd(c.fetchStatus);
    ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      s.reply(req, sizeof(SecCtlUpdateRep), [&](unsigned char *rep) {
        auto *r = reinterpret_cast<SecCtlUpdateRep *>(rep);
        r->hdr.status = static_cast<uint8_t>(c.status);
        r->hdr.errcode = c.errcode;
        r->hdr.errsubcode = c.errsubcode;
        r->update_result = c.updateResult;
      });
    });
    // A value that no case expects, so an untouched tftperr shows up even where 0 is right.
    int tftperr = -7;
    EXPECT_EQ(secReq_CTLupdate(&tftperr), c.result);
    EXPECT_EQ(tftperr, c.tftperr);
    EXPECT_FALSE(Exists("/usr/tmp/CTLFile.tlv")) << "the old copy is removed before the fetch";
    EXPECT_STREQ(fetchd.seen.srcFile, "CTLQXN00AABBCCDDEE.tlv");
    EXPECT_STREQ(fetchd.seen.dstFile, "/usr/tmp/CTLFile.tlv");
    EXPECT_EQ(fetchd.seen.wantReply, 1);
    EXPECT_EQ(fetchd.seen.secureType, 0);
    // The request is just the 16-byte header; it does not name the fetched file.
    EXPECT_EQ(secd.lastLen, 16);
    EXPECT_EQ(reinterpret_cast<const SecReqHdr *>(secd.last)->max_sec, 0) << "waits without limit";
    EXPECT_TRUE(
        WaitForSyslog("secReq_CTLupdate tftp file download st=" + std::to_string(c.fetchStatus)));
    if (c.errcode == SEC_ERR_TFTP) {
      EXPECT_TRUE(WaitForSyslog("TFTP operation failed during CTL Update, tftperr=" +
                                std::to_string(c.errsubcode)));
    }
  }
  // Belongs to the last row of the table, the one with status 1, SEC_ERR_CTL and subcode 3.
  auto line = WaitForSyslog(" CTLUPdate Req response, st=1,errcode=7 and errsubcode=3\n");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->priority, LOG_DEBUG);
}

// Its own process (each case runs in one): the CTL file name is built once per process.
TEST_F(SecdClientTest, ctl_update_with_an_unreadable_mac_fetches_and_sends_nothing) {
  WritePlatformConf("wlan.readable = no\n");
  WriteFile("/usr/tmp/CTLFile.tlv", "old");
  ScriptedSecd secd([](ScriptedSecd &, const unsigned char *, ssize_t) {});
  int tftperr = 0;
  EXPECT_EQ(secReq_CTLupdate(&tftperr), 1);
  // No fetch daemon runs in this test, so the value is set by the client itself.
  EXPECT_EQ(tftperr, 21);
  // The old copy goes even though the update stops early, so a failed update does not leave it
  // lying there.
  EXPECT_FALSE(Exists("/usr/tmp/CTLFile.tlv"));
  EXPECT_EQ(secd.requests, 0);
  EXPECT_STREQ(secErr_getLast()->desc, "Error reading WLAN macaddress");
}

TEST_F(SecdClientTest, ctl_delete_passes_the_reply_status_on) {
  // 3 is there to show that the status comes back unchanged and is not folded into success or
  // failure.
  for (int status : {0, 1, 3}) {
    ScriptedSecd secd([status](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      s.reply(req, 84, [&](unsigned char *rep) {
        reinterpret_cast<SecRepHdr *>(rep)->status = static_cast<uint8_t>(status);
      });
    });
    EXPECT_EQ(secReq_CTLdelete(), status);
    EXPECT_EQ(secd.lastLen, 16);
    EXPECT_EQ(reinterpret_cast<const SecReqHdr *>(secd.last)->max_sec, 120);
  }
}

TEST_F(SecdClientTest, auth_file_maps_results_and_encryption_suffix) {
  struct Case {
    const char *expected;
    int vfy;
    int isEncr, result, rc;
  };
  // Both success results become VFY_SUCCESS with rc 0, and the named failures become VFY_FAILED
  // with rc -1. An unlisted 42 is passed on as it is, also with rc -1. The encryption flag follows
  // the suffix: ".ENCR.SGN" and ".encr.sgn" set it, while the mixed ".Encr.Sgn" and the shorter
  // ".enc.sgn" do not.
  const Case cases[] = {
      {"fw.ENCR.SGN", VFY_DECR_SUCCESS, 1, VFY_SUCCESS, 0},
      {"fw.encr.sgn", VFY_SUCCESS, 1, VFY_SUCCESS, 0},
      {"fw.Encr.Sgn", VFY_SUCCESS, 0, VFY_SUCCESS, 0},
      {"fw.enc.sgn", PKEY_MISMATCH, 0, VFY_FAILED, -1},
      {"fw.sgn", DECR_FAILED, 0, VFY_FAILED, -1},
      {"fw.sgn", 42, 0, 42, -1},
  };
  WriteFile("/tmp/fw", "x", 0600);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      s.reply(req, sizeof(SecVerifyFileRep), [&](unsigned char *rep) {
        reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = c.vfy;
      });
    });
    int rc = 5;
    EXPECT_EQ(secReq_AuthFile("/tmp/fw", c.expected, &rc), c.result);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(reinterpret_cast<const SecVerifyFileReq *>(secd.last)->expect_encr, c.isEncr);
  }
  int rc = 5;
  // The file does not exist, so the call itself fails with 1, and rc still has to be set to -1.
  EXPECT_EQ(secReq_AuthFile("/tmp/none", "x.sgn", &rc), 1);
  EXPECT_EQ(rc, -1);
}

// Whoever owns the file's folder swaps things in while secd works; the mode changes
// land on the file that was verified, or on secd's own checked copy, never elsewhere.
TEST_F(SecdClientTest, verify_changes_modes_only_on_the_file_it_opened) {
  struct Case {
    const char *what;
    std::function<void()> swap;  // what happens at the path while secd works
    mode_t fileMode;             // then the mode of what is at /tmp/fw.sgn (0: a link)
  };
  // Renames a finished file over the path, so the path never stands empty and then names a new
  // file with mode 0600.
  const auto replaceWith = [](const char *content) {
    WriteFile("/tmp/.copy", content, 0600);
    ASSERT_EQ(rename("/tmp/.copy", "/tmp/fw.sgn"), 0);
  };
  // The hard link is the case to watch: the path then names the victim itself, a regular file, and
  // must still show 0600. The checked copy is the one replacement that gets the saved 0640.
  const Case cases[] = {
      {"moved away, a link put in its place",
       [] {
         ASSERT_EQ(rename("/tmp/fw.sgn", "/tmp/moved"), 0);
         ASSERT_EQ(symlink("/tmp/victim", "/tmp/fw.sgn"), 0);
       },
       0},
      {"removed, a link put in its place",
       [] {
         ASSERT_EQ(unlink("/tmp/fw.sgn"), 0);
         ASSERT_EQ(symlink("/tmp/victim", "/tmp/fw.sgn"), 0);
       },
       0},
      {"removed, a hard link to the victim put in its place",
       [] {
         ASSERT_EQ(unlink("/tmp/fw.sgn"), 0);
         ASSERT_EQ(link("/tmp/victim", "/tmp/fw.sgn"), 0);
       },
       0600},
      {"replaced by secd's checked copy", [&] { replaceWith("payload"); }, 0640},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink("/tmp/fw.sgn");
    unlink("/tmp/moved");
    WriteFile("/tmp/victim", "root only", 0600);
    WriteFile("/tmp/fw.sgn", "payload", 0640);
    ScriptedSecd secd([&](ScriptedSecd &s, const unsigned char *req, ssize_t) {
      // Runs after the client has opened the file and sent its request, and before it puts the
      // mode back.
      c.swap();
      s.reply(req, sizeof(SecVerifyFileRep), [](unsigned char *rep) {
        reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = VFY_SUCCESS;
      });
    });
    EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.sgn", "fw.sgn", 0), VFY_SUCCESS);
    struct stat st;
    ASSERT_EQ(lstat("/tmp/victim", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the victim is untouched";
    // lstat looks at the link itself; stat would follow it and report on the victim.
    ASSERT_EQ(lstat("/tmp/fw.sgn", &st), 0);
    if (c.fileMode != 0) {
      EXPECT_EQ(st.st_mode & 07777, c.fileMode);
    }
    // Only the first case leaves this file behind; the mode has to be restored on it through the
    // open file, since the path leads elsewhere by then.
    if (stat("/tmp/moved", &st) == 0) {
      EXPECT_EQ(st.st_mode & 07777, 0640u) << "the file opened got its mode back";
    }
  }
  unlink("/tmp/fw.sgn");
  // Handed a link or a FIFO to begin with: refused, nothing changed, nothing sent.
  ScriptedSecd secd([](ScriptedSecd &, const unsigned char *, ssize_t) {});
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/fw.sgn"), 0);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.sgn", "fw.sgn", 0), 1);
  // A link in the last component is refused with ELOOP and not followed; the FIFO below is refused
  // with EINVAL because it is not a regular file.
  expectLast(SEC_ERR_SYS, ELOOP, "stat() on file failed");
  ASSERT_EQ(mkfifo("/tmp/pipe", 0600), 0);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/pipe", "fw.sgn", 0), 1);
  expectLast(SEC_ERR_SYS, EINVAL, "stat() on file failed");
  EXPECT_EQ(secd.requests, 0);
  struct stat st;
  ASSERT_EQ(stat("/tmp/victim", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SecdClientTest, verify_restores_mode_when_secd_vanishes) {
  WriteFile("/tmp/fw.sgn", "payload", 0640);
  ScriptedSecd secd([&](ScriptedSecd &, const unsigned char *, ssize_t) {
    // Gone mid-exchange: the socket file disappears while the client polls.
    unlink(SEC_SRVR_SOCK_PATH);
  });
  // Keeps the polling from taking real time, as no reply will come.
  CountingWait w;
  const SecReqWait ops = w.ops();
  secReq_setWait(&ops);
  const int r = secReq_Auth_N_Decr("/tmp/fw.sgn", "fw.sgn", 0);
  EXPECT_EQ(r, 1);
  struct stat st;
  stat("/tmp/fw.sgn", &st);
  // The mode has to be put back on the failure path too, or the file would stay readable by others
  // after a broken exchange.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SecdClientTest, late_reply_is_taken_as_soon_as_it_arrives) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answerLookup(SRVR_SECURE, s, req);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  // Uses the real waits. The reply comes after 300 ms, so the bound of two seconds leaves room for
  // a slow machine but not for a client that sits out a long interval.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(SecdClientTest, request_sequence_wraps_after_9999) {
  ScriptedSecd secd(
      [](ScriptedSecd &s, const unsigned char *req, ssize_t) { s.reply(req, 84, nullptr); });
  int seq = 0;
  // The sequence runs from 1 to 9999, so 10001 requests pass the wrap at least once wherever the
  // count starts.
  for (int i = 0; i < 10001; ++i) {
    ASSERT_EQ(secReq_CTLdelete(), 0) << i;
    const int next = reinterpret_cast<const SecReqHdr *>(secd.last)->req_id & 0x3fff;
    if (i > 0) {
      // After 9999 comes 1: zero is not used as a sequence number.
      ASSERT_EQ(next, seq == 9999 ? 1 : seq + 1);
    }
    seq = next;
  }
}

TEST_F(SecdClientTest, time_limit_is_clamped_and_warned) {
  ScriptedSecd secd(
      [](ScriptedSecd &s, const unsigned char *req, ssize_t) { s.reply(req, 84, nullptr); });
  handset::FdCapture out(1);
  for (int maxSec : {-5, 150}) {
    SecReq *r = allocSecReq();
    ASSERT_NE(r, nullptr);
    r->req_len = 16;
    EXPECT_EQ(sendSecReq(r, SEC_REQ_CTL_DELETE, maxSec), 0);
    EXPECT_EQ(recvSecRep(r), 0);
    // Only the negative limit is changed, from -5 to 0. The 150 goes out as asked and merely
    // causes the warning checked below.
    EXPECT_EQ(reinterpret_cast<const SecReqHdr *>(secd.last)->max_sec, maxSec < 0 ? 0 : maxSec);
    freeSecReq(r);
  }
  EXPECT_NE(out.text().find("requested timeout 150 (> normal max 120)"), std::string::npos);
}

TEST_F(SecdClientTest, debug_flag_dumps_each_message) {
  ScriptedSecd secd([](ScriptedSecd &s, const unsigned char *req, ssize_t) {
    // Too short for a reply header, so it ends the exchange; the good answer sent after it must
    // not rescue the lookup.
    s.reply(req, 40, nullptr);
    answerLookup(SRVR_SECURE, s, req);
  });
  {
    handset::FdCapture out(1);
    EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND)
        << "a 40-byte datagram ends the exchange";
    // Comparing the whole output shows that the error line is all there is, with no dump of either
    // message.
    EXPECT_EQ(out.text(), "tftpcl:EROR:recvSecRep: rcvd bad sized reply\n")
        << "no dump while no flag is set";
  }
  log_setDebug(1);
  handset::FdCapture out(1);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NOT_FOUND);
  // The flag outlives the call, so it is cleared before the checks, where a failure could
  // otherwise leave it set.
  log_setDebug(0);
  const std::string text = out.text();
  EXPECT_NE(text.find("BEGIN SEC REQ:\n   req-type     : 4 (LOOKUP_SRVR)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("   srvr name     : 127.0.0.2\n"), std::string::npos);
  EXPECT_NE(text.find("BEGIN SEC REP:\n   *** null/bad rep ***\nEND SEC REP\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("REQ DUMP"), std::string::npos) << "hex only when verbose";
}

}  // namespace
