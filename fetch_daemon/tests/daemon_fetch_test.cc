// Fetches end to end: the production daemon with a scripted secd and a scripted (or the
// real) transfer program.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "daemon_fixture.h"
#include "scripted_secd.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_sock_path.h"

namespace tftpdtest {
namespace {

using scripted::ScriptedSecd;

using handset::Entries;

// A secd that answers look-ups by server address and verifications with one result.
struct SecdScript {
  int first = SRVR_SECURE, second = SRVR_SECURE;  // look-up results for 127.0.0.2 / .3
  int vfyStatus = 0, vfyResult = VFY_SUCCESS;
  bool answerLookups = true;
  int errcode = 0, errsubcode = 0;  // of the verification reply
};

std::unique_ptr<ScriptedSecd> StartSecd(const SecdScript *script) {
  return std::make_unique<ScriptedSecd>(
      [script](ScriptedSecd &s, const unsigned char *req, ssize_t) {
        const auto *h = reinterpret_cast<const SecReqHdr *>(req);
        if (h->req_type == SEC_REQ_LOOKUP_SRVR) {
          if (!script->answerLookups) return;
          const auto *q = reinterpret_cast<const SecLookupSrvrReq *>(req);
          scripted::answerLookup(
              strcmp(q->srvr_name, "127.0.0.2") == 0 ? script->first : script->second, s, req);
        } else if (h->req_type == SEC_REQ_VERIFY_FILE) {
          s.reply(req, sizeof(SecVerifyFileRep), [&](unsigned char *rep) {
            auto *r = reinterpret_cast<SecVerifyFileRep *>(rep);
            r->hdr.status = static_cast<uint8_t>(script->vfyStatus);
            r->vfy_result = script->vfyResult;
            r->hdr.errcode = script->errcode;
            r->hdr.errsubcode = script->errsubcode;
          });
        }
      });
}

class FetchTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\n");
  }
  // One request, its final answer.
  std::optional<TftpClientMsg> Fetch(const TftpClientMsg &m, int ms = 10000) {
    Requester r("/tmp/req");
    r.Send(m);
    return r.Receive(ms);
  }
  SecdScript script_;
};

TEST_F(FetchTest, signed_and_encrypted_fetches_are_verified) {
  struct Case {
    int secureType, first, second, vfyStatus, vfyResult;
    const char *remote;
    int status;
    bool verified;
  };
  const Case cases[] = {
      {1, 9, 9, 0, VFY_SUCCESS, "fw.bin.sgn", 0, true},
      {2, 10, 9, 0, VFY_DECR_SUCCESS, "fw.bin.enc.sgn", 0, true},
      {1, 9, 9, 0, VFY_FAILED, "fw.bin.sgn", 269, true},
      {2, 9, 9, 0, PKEY_MISMATCH, "fw.bin.enc.sgn", 272, true},
      {1, 9, 9, 1, 0, "fw.bin.sgn", 257, true},  // the verification request failed
      {1, 10, 10, 0, VFY_SUCCESS, "fw.bin", 20, false},
      {3, 9, 9, 0, VFY_FAILED, "fw.bin", 0, false},
      {0, 9, 9, 0, VFY_FAILED, "fw.bin", 0, false},
  };
  daemon_ = StartDaemon();
  for (const char *remote : {"fw.bin", "fw.bin.sgn", "fw.bin.enc.sgn"})
    WriteFile(std::string("/srv/tftp/") + remote, std::string("new ") + remote);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.secureType) + " " + c.remote + " " + std::to_string(c.status));
    script_ = {c.first, c.second, c.vfyStatus, c.vfyResult, true};
    auto secd = StartSecd(&script_);
    FakeTransfers({"copy"});
    WriteFile("/tmp/fw.bin", "earlier copy", 0640);
    auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", c.secureType));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, c.status);
    EXPECT_STREQ(m->srcFile, c.remote) << "the reply carries the name as requested";
    // The transfer program writes through the folder's handle: a signed variant into the
    // staging folder's, which secd reaches through the daemon's own handle.
    const std::string local = c.verified ? "./f" : "./fw.bin";
    ASSERT_EQ(TransferLog().size(), 1u);
    EXPECT_EQ(TransferLog()[0], std::string("-s 127.0.0.2 ") + c.remote + " " + local + " 0");
    const bool verified = secd->lastLen == static_cast<ssize_t>(sizeof(SecVerifyFileReq));
    EXPECT_EQ(verified, c.verified);
    if (verified) {
      const auto *q = reinterpret_cast<const SecVerifyFileReq *>(secd->last);
      EXPECT_STREQ(q->expected_name, c.remote);
      const std::string prefix = "/proc/" + std::to_string(daemon_.pid()) + "/fd/";
      EXPECT_EQ(std::string(q->file_path).rfind(prefix, 0), 0u) << q->file_path;
      EXPECT_EQ(std::string(q->file_path).substr(std::string(q->file_path).size() - 2), "/f");
      EXPECT_EQ(q->expect_encr, c.secureType == 2 ? 1 : 0);
    }
    // All or nothing: the new file only when it held, else the earlier copy as it was.
    EXPECT_EQ(ReadFile("/tmp/fw.bin"),
              c.status == 0 || c.status == 20 ? "new " + std::string(c.remote) : "earlier copy");
    for (const auto &name : Entries("/tmp"))
      EXPECT_TRUE(name[0] != '.' || name.rfind(".secClnt_tftpcl.", 0) == 0)
          << "left behind: " << name;  // the daemon's secd endpoint lives with it
    if (c.status != 0 && c.status != 20) {
      struct stat st;
      ASSERT_EQ(stat("/tmp/fw.bin", &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
  }
}

// The request client's tagged lines go to the daemon's standard output, as program name,
// level tag, function and message (the message's own line end kept), one per failed
// look-up, whatever made it fail; standard error stays for the daemon's own reports.
TEST_F(FetchTest, library_lines_go_to_standard_output) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  WriteFile("/srv/tftp/fw.bin", "plain");
  struct Case {
    const char *what;
    std::function<void()> arrange;
    std::string line;
  };
  const Case cases[] = {
      {"secd's socket left by a secd that has ended",
       [] {
         const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         sockaddr_un a;
         const socklen_t len = secSock_address(&a, SEC_SRVR_SOCK_PATH);
         ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&a), len), 0);
         close(fd);
       },
       "tftpcl:EROR:sendSecReq: ** failed to connect() to secd, errno " +
           std::to_string(ECONNREFUSED) + "\n\n"},
      {"no secd socket", [] {},
       "tftpcl:EROR:sendSecReq: ** secd not running ?! no srvr sock </tmp/secSrvrSock>\n"},
      {"a socket of uid 65534",
       [] {
         ASSERT_EQ(handset::RunAsNobody([] {
                     const int fd = handset::BoundUnixSocket(SEC_SRVR_SOCK_PATH);
                     return fd >= 0 ? 0 : 1;
                   }),
                   0);
       },
       "tftpcl:EROR:sendSecReq: ** srvr sock </tmp/secSrvrSock> is not secd's (a socket of uid "
       "65534)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(SEC_SRVR_SOCK_PATH);
    c.arrange();
    // The library's pauses between its tries pass on the daemon's clock alone.
    daemon_ = StartDaemon(
        {"LD_PRELOAD=" FAIL_CALL_LIB, "SKIP_SLEEPS=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
    FakeTransfers({"copy"});
    for (const int secureType : {0, 1}) {
      auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", secureType));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->status, secureType == 0 ? 0 : TFTP_NO_SECURE_SERVER);
    }
    daemon_.signal(SIGTERM);
    daemon_.wait();
    EXPECT_EQ(daemon_.output(), c.line + c.line);
    EXPECT_EQ(daemon_.errors().find("tftpcl:"), std::string::npos) << daemon_.errors();
  }
}

// The names the daemon's peers see: the daemon logs each requester's own path (the fetch
// call's /usr/tmp/PID), and secd is asked from /tmp/secClnt_tftpcl.
TEST_F(FetchTest, peers_see_each_endpoint_at_its_fixed_path) {
  script_ = {SRVR_SECURE, SRVR_SECURE, 0, VFY_SUCCESS, true};
  auto secd = StartSecd(&script_);
  daemon_ = StartDaemon();
  WriteFile("/srv/tftp/f", "plain");
  WriteFile("/srv/tftp/f.sgn", "signed");
  struct Case {
    const char *what;
    std::function<std::string()> fetch;  // the requester's path
  };
  const Case cases[] = {
      {"a requester of its own",
       [this] {
         Fetch(FetchRequest("f", "/tmp/f"));
         return std::string("/tmp/req");
       }},
      {"tftpfetch, through the fetch call",
       [this] {
         handset::Process p = Start({TFTPFETCH_BIN, "-q", "f", "/tmp/f"});
         const auto st = p.wait();
         EXPECT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
         return "/usr/tmp/" + std::to_string(p.pid());
       }},
      {"tftpfetch, signed",
       [this] {
         handset::Process p = Start({TFTPFETCH_BIN, "-q", "-s", "f", "/tmp/f"});
         const auto st = p.wait();
         EXPECT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
         return "/usr/tmp/" + std::to_string(p.pid());
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransfers({"copy"});
    const std::string from = c.fetch();
    EXPECT_TRUE(Logged("tftp request rcv'd from " + from + ", srcFile = f, dstFile = /tmp/f \n"));
    EXPECT_EQ(secd->lastPeer(), "/tmp/secClnt_tftpcl");
  }
  EXPECT_EQ(ReadFile("/tmp/f"), "signed");
}

// A folder as the destination is refused at once, plain or signed: nothing is fetched.
TEST_F(FetchTest, a_folder_as_destination_is_refused_before_any_transfer) {
  script_ = {9, 9, 0, VFY_SUCCESS, true};
  auto secd = StartSecd(&script_);
  daemon_ = StartDaemon();
  WriteFile("/srv/tftp/fw.bin", "plain");
  WriteFile("/srv/tftp/fw.bin.sgn", "signed");
  ASSERT_EQ(mkdir("/tmp/dir", 0755), 0);
  for (const auto &[dst, secure] :
       {std::pair{"/tmp/dir", 0}, std::pair{"/tmp/dir", 1}, std::pair{"/tmp/", 0}}) {
    SCOPED_TRACE(std::string(dst) + " " + std::to_string(secure));
    FakeTransfers({"copy"});
    auto m = Fetch(FetchRequest("fw.bin", dst, secure));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, TFTP_WRITE_FAILED);
    EXPECT_TRUE(TransferLog().empty()) << "a transfer was started";
    EXPECT_TRUE(Entries("/tmp/dir").empty());
  }
}

// secd out of space for its checked copy is a failed write, and a file over its size
// limit has its own status: neither is a file found tampered.
TEST_F(FetchTest, secds_system_failures_are_not_refusals) {
  struct Case {
    int errcode, errsubcode, status;
  };
  daemon_ = StartDaemon();
  WriteFile("/srv/tftp/fw.bin.sgn", "signed");
  for (const Case c : {Case{SEC_ERR_SYS, ENOSPC, 15}, Case{SEC_ERR_SYS, EFBIG, 24},
                       Case{SEC_ERR_SYS, EIO, 269}, Case{SEC_ERR_VERIFY, ENOSPC, 269}}) {
    SCOPED_TRACE(c.status);
    script_ = {9, 9, 0, VFY_FAILED, true, c.errcode, c.errsubcode};
    auto secd = StartSecd(&script_);
    FakeTransfers({"copy"});
    WriteFile("/tmp/fw.bin", "earlier copy");
    auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", 1));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(ReadFile("/tmp/fw.bin"), "earlier copy");
    for (const auto &name : Entries("/tmp"))
      EXPECT_TRUE(name[0] != '.' || name.rfind(".secClnt_tftpcl.", 0) == 0)
          << "left behind: " << name;  // the daemon's secd endpoint lives with it
  }
}

TEST_F(FetchTest, the_child_inherits_no_descriptors_and_a_clean_signal_state) {
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 0"});
  daemon_ = StartDaemon();
  ASSERT_TRUE(Fetch(FetchRequest("f", "/tmp/f")));
  // The daemon's five signals are neither blocked nor ignored in the child (whatever
  // else the environment that started the daemon ignores stays as it was).
  const std::string env = ReadFile("/tmp/fake-tftp.env");
  EXPECT_EQ(env.substr(0, 5), "fds:\n") << "no descriptor beyond 0-2: " << env;
  EXPECT_NE(env.find("\ncwd: /tmp\n"), std::string::npos) << "in the folder of LOCAL: " << env;
  const uint64_t ours = 1ull << (SIGHUP - 1) | 1ull << (SIGUSR2 - 1) | 1ull << (SIGTERM - 1) |
                        1ull << (SIGCHLD - 1) | 1ull << (28 - 1);
  for (const char *field : {"SigBlk:\t", "SigIgn:\t"}) {
    const size_t at = env.find(field);
    ASSERT_NE(at, std::string::npos) << env;
    EXPECT_EQ(std::stoull(env.substr(at + 8, 16), nullptr, 16) & ours, 0u) << field << env;
  }
}

// The daemon relies on the transfer program's command line alone: one that closes every
// descriptor it inherits (3 to 9) still delivers, plain and signed, since LOCAL is
// relative to the folder the child works in.
TEST_F(FetchTest, a_transfer_program_that_closes_what_it_inherits_still_delivers) {
  struct Case {
    int secureType, lookup, vfyResult;
    const char *remote, *local;
    int status;
  };
  const Case cases[] = {
      {0, SRVR_SECURE, VFY_SUCCESS, "fw.bin", "./fw.bin", 0},
      {1, SRVR_SECURE, VFY_SUCCESS, "fw.bin.sgn", "./f", 0},
      {2, SRVR_SECURE, VFY_DECR_SUCCESS, "fw.bin.enc.sgn", "./f", 0},
      {1, SRVR_NONSECURE, VFY_SUCCESS, "fw.bin", "./fw.bin", TFTP_NO_SECURE_SERVER},
      {0, SRVR_NONSECURE, VFY_SUCCESS, "fw.bin", "./fw.bin", 0},
  };
  daemon_ = StartDaemon();
  for (const char *remote : {"fw.bin", "fw.bin.sgn", "fw.bin.enc.sgn"})
    WriteFile(std::string("/srv/tftp/") + remote, std::string("new ") + remote);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.secureType) + " " + c.remote);
    script_ = {c.lookup, c.lookup, 0, c.vfyResult, true};
    auto secd = StartSecd(&script_);
    FakeTransfers({"closefds copy"});
    WriteFile("/tmp/fw.bin", "earlier copy");
    auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", c.secureType));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(ReadFile("/tmp/fw.bin"), std::string("new ") + c.remote);
    ASSERT_EQ(TransferLog().size(), 1u);
    EXPECT_EQ(TransferLog()[0], std::string("-s 127.0.0.2 ") + c.remote + " " + c.local + " 0");
    // A signed variant was written in the staging folder, which is gone again.
    const std::string env = ReadFile("/tmp/fake-tftp.env");
    const bool staged = std::string(c.local) == "./f";
    EXPECT_NE(env.find(staged ? "\ncwd: /tmp/.tftpd." : "\ncwd: /tmp\n"), std::string::npos) << env;
    for (const auto &name : Entries("/tmp"))
      EXPECT_NE(name.rfind(".tftpd.", 0), 0u) << "left behind: " << name;
  }
}

TEST_F(FetchTest, servers_outside_the_ctl_are_announced_and_nothing_is_fetched) {
  script_ = {SRVR_NOT_FOUND, SRVR_NOT_FOUND};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 0"});
  daemon_ = StartDaemon();
  auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", 1));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 18);
  EXPECT_TRUE(TransferLog().empty());
  const std::vector<std::string> screen = {
      "GUI_AddStatusMessage 0 \"TFTP Not Authorized: 127.0.0.2\"",
      "SendStatusPromptIdToGui2 5 0x90001 0 3 0 713 \"127.0.0.2\"",
      "GUI_AddStatusMessage 0 \"TFTP Not Authorized: 127.0.0.3\"",
      "SendStatusPromptIdToGui2 5 0x90001 0 3 0 713 \"127.0.0.3\"",
  };
  EXPECT_EQ(ScreenLog(), screen);
  EXPECT_TRUE(Logged("TFTP servers not found in CTL list - file not requested \n"));
}

TEST_F(FetchTest, a_phrase_is_never_used_as_a_format) {
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2\nphrase.713 = \"%n%x%d Not "
      "Authorized: %s %s\"\n");
  script_ = {SRVR_NOT_FOUND, SRVR_NOT_FOUND};
  auto secd = StartSecd(&script_);
  daemon_ = StartDaemon();
  auto m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin"));
  ASSERT_TRUE(m);
  ASSERT_FALSE(ScreenLog().empty());
  EXPECT_EQ(ScreenLog()[0], "GUI_AddStatusMessage 0 \"%n%x%d Not Authorized: 127.0.0.2 %s\"");
}

TEST_F(FetchTest, time_out_marks_across_requests_and_sigipcfg) {
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 11", "exit 0", "exit 0", "exit 0"});
  daemon_ = StartDaemon();
  auto m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 0);
  m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(Logged("earlier request to server 127.0.0.2 timedout. Try the next one"));
  daemon_.signal(28);  // SIGIPCFG
  EXPECT_TRUE(Logged("SIGIPCFG received... \n"));
  m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  const std::vector<std::string> want = {"-s 127.0.0.2 f ./f 0", "-s 127.0.0.3 f ./f 0",
                                         "-s 127.0.0.3 f ./f 0", "-s 127.0.0.2 f ./f 0"};
  EXPECT_EQ(TransferLog(), want);
}

TEST_F(FetchTest, disk_full_sends_an_interim_reply_and_retries) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 4", "exit 0"});
  // The 4-second pause passes on the daemon's clock alone (the worker's table shows it
  // is asked for).
  daemon_ = StartDaemon(
      {"LD_PRELOAD=" FAIL_CALL_LIB, "SKIP_SLEEPS=1", "ASAN_OPTIONS=verify_asan_link_order=0"});
  Requester r("/tmp/req");
  r.Send(FetchRequest("f", "/tmp/f"));
  auto interim = r.Receive();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 4);
  auto final = r.Receive(8000);  // after the pause
  ASSERT_TRUE(final);
  EXPECT_EQ(final->status, 0);
  EXPECT_EQ(TransferLog().size(), 2u);
  EXPECT_TRUE(Logged("disk full... only 1 server \n"));

  // No reply wanted: none at the end (the fetch is served before the query sent after
  // it, so the first answer is the query's) ...
  FakeTransfers({"exit 0"});
  r.Send(FetchRequest("f", "/tmp/f", 0, 0));
  r.Send(ServerQuery(0));
  const auto next = r.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->msgType, TC_SERVER) << "nothing at all for the fetch";
  // ... and not the interim one either: it goes out before the pause is logged, as the
  // one above did, so by the time the daemon says it pauses it would be here. (The
  // retry after the pause does not depend on the reply: the worker's table shows it.)
  FakeTransfers({"exit 4", "exit 0"});
  r.Send(FetchRequest("f", "/tmp/f", 0, 0));
  const auto pausing = [&] {
    const auto lines = DaemonLines();
    return std::count(lines.begin(), lines.end(), "disk full... only 1 server \n") == 2;
  };
  ASSERT_TRUE(handset::WaitUntil(pausing, handset::Millis(5000)));
  EXPECT_FALSE(r.Receive(0)) << "an interim reply to a request that wanted none";
}

TEST_F(FetchTest, failed_children_and_skipped_servers) {
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  daemon_ = StartDaemon();
  struct Case {
    const char *what;
    std::vector<std::string> plan;
    int status;
  };
  const Case cases[] = {
      {"killed by a signal", {"kill"}, 12},
      {"exits 99", {"exit 99"}, 99},
      {"other failure ends at once", {"exit 3"}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    FakeTransfers(c.plan);
    auto m = Fetch(FetchRequest("f", "/tmp/f"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, c.status);
    EXPECT_EQ(TransferLog().size(), 1u);
  }
  // A transfer program that cannot be started: the child ends with 8.
  WriteFile("/tmp/not-a-program", "", 0644);
  UseTransferProgram("/tmp/not-a-program");
  auto m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 8);

  // The first server times out and stays marked; when the second leaves the CTL every
  // server is skipped and nothing runs.
  FakeTransfers({"exit 11", "exit 0"});
  m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 0);
  script_.second = SRVR_NOT_FOUND;
  m = Fetch(FetchRequest("f", "/tmp/f"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 5);
  EXPECT_EQ(TransferLog().size(), 2u);
}

// Real parts: two tftpd-hpa servers and the project's transfer program; secd scripted.
TEST_F(FetchTest, end_to_end_with_real_servers) {
  WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
  WriteFile("/srv/tftp/fw.bin.sgn", "signed image");
  WriteFile("/srv/tftp/fw.bin.enc.sgn", "encrypted image");
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\n"
      "tftp.timeout_ms = 200\ntftp.retries = 1\n");
  std::vector<handset::Process> servers;
  for (const char *addr : {"127.0.0.2", "127.0.0.3"})
    servers.push_back(Start({"/usr/sbin/in.tftpd", "-L", "-a", std::string(addr) + ":69", "-s",
                             "-u", "nobody", "/srv/tftp"}));
  ASSERT_TRUE(handset::WaitUntil(
      [] {
        const std::string udp = ReadFile("/proc/net/udp");
        return udp.find("0200007F:0045") != std::string::npos &&
               udp.find("0300007F:0045") != std::string::npos;
      },
      handset::Millis(3000)));
  script_ = {SRVR_SECURE, SRVR_SECURE};
  auto secd = StartSecd(&script_);
  daemon_ = StartDaemon();

  // A read-only destination cannot be written: 15 at once, never a "full disk" that
  // the daemon would retry for ever while every other requester waits.
  mkdir("/tmp/ro", 0755);
  ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, "size=4k"), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto m = Fetch(FetchRequest("cfg.xml", "/tmp/ro/cfg.xml"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 15);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  m = Fetch(FetchRequest("cfg.xml", "/tmp/cfg.xml"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(ReadFile("/tmp/cfg.xml"), "<config/>\n");

  struct Case {
    int secureType, vfyStatus, vfyResult, status;
    const char *remote, *content;
  };
  const Case cases[] = {
      {1, 0, VFY_SUCCESS, 0, "fw.bin.sgn", "signed image"},
      {2, 0, VFY_DECR_SUCCESS, 0, "fw.bin.enc.sgn", "encrypted image"},
      // Refused: the copy verified before stays in place.
      {1, 1, 0, 257, "fw.bin.sgn", "encrypted image"},
      {1, 0, VFY_FAILED, 269, "fw.bin.sgn", "encrypted image"},
      {2, 0, PKEY_MISMATCH, 272, "fw.bin.enc.sgn", "encrypted image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    script_.vfyStatus = c.vfyStatus;
    script_.vfyResult = c.vfyResult;
    m = Fetch(FetchRequest("fw.bin", "/tmp/fw.bin", c.secureType));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->status, c.status);
    EXPECT_STREQ(m->srcFile, c.remote) << "the name as requested, in the reply";
    EXPECT_EQ(ReadFile("/tmp/fw.bin"), c.content) << "the suffixed name went over the wire";
    for (const auto &name : Entries("/tmp")) EXPECT_NE(name.rfind(".tftpd.", 0), 0u) << name;
    const auto *q = reinterpret_cast<const SecVerifyFileReq *>(secd->last);
    EXPECT_STREQ(q->expected_name, c.remote);
  }

  // The first server goes away: its time-out hands the fetch to the second.
  servers[0].signal(SIGTERM);
  servers[0].wait();
  unlink("/tmp/cfg.xml");
  m = Fetch(FetchRequest("cfg.xml", "/tmp/cfg.xml"), 20000);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 0);
  EXPECT_EQ(ReadFile("/tmp/cfg.xml"), "<config/>\n");
  EXPECT_TRUE(Logged("request timed out \n"));
  m = Fetch(FetchRequest("missing", "/tmp/m"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 2) << "straight to the second server, the first stays marked";
}

// An unbound requester cannot be answered: each failed reply names the system's error.
TEST_F(FetchTest, failed_replies_name_the_error) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 0", "exit 4"});
  daemon_ = StartDaemon();
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to;
  const socklen_t toLen = secSock_address(&to, TFTP_CLIENT_SOCK_PATH);
  ASSERT_NE(toLen, 0u);
  const auto send = [&](const TftpClientMsg &m) {
    ASSERT_EQ(sendto(fd, &m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to), toLen),
              static_cast<ssize_t>(sizeof m));
  };
  send(ServerQuery(0));
  EXPECT_TRUE(Logged("TC_SERVER - sendto() failed : Transport endpoint is not connected \n"));
  send(FetchRequest("f", "/tmp/f"));
  EXPECT_TRUE(Logged("TC_REQUEST - sendto() failed : Transport endpoint is not connected \n"));
  // A full disk: the interim reply fails before the pause, which the test need not wait.
  send(FetchRequest("f", "/tmp/f"));
  EXPECT_TRUE(Logged("DISFULL - sendto() failed : Transport endpoint is not connected \n"));
  close(fd);
}

TEST_F(FetchTest, malformed_requests_never_read_outside_the_record) {
  script_ = {SRVR_NONSECURE, SRVR_NONSECURE};
  auto secd = StartSecd(&script_);
  FakeTransfers({"exit 0"});
  daemon_ = StartDaemon();
  TftpClientMsg m = FetchRequest("", "");
  memset(m.dstFile, 'd', sizeof m.dstFile);
  auto a = Fetch(m);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, TFTP_BAD_REQUEST);
  EXPECT_TRUE(TransferLog().empty());
  EXPECT_TRUE(
      Logged("tftp request from /tmp/req refused: dstFile does not end within its field \n"));
  // Any length: the missing bytes read as zero, a longer datagram counts with its first
  // 552 bytes, and the reply has the length that was received.
  Requester r("/tmp/short");
  TftpClientMsg q = ServerQuery(0);
  for (size_t len : {size_t{40}, size_t{551}, size_t{552}}) {
    r.Send(q, len);
    size_t got = 0;
    ASSERT_TRUE(r.Receive(5000, &got));
    EXPECT_EQ(got, len);
  }
  struct Longer {
    TftpClientMsg m;
    char extra[48];
  } longer{};
  longer.m = q;
  {
    sockaddr_un to, me;
    const socklen_t toLen = secSock_address(&to, TFTP_CLIENT_SOCK_PATH);
    const socklen_t meLen = secSock_address(&me, "/tmp/long");
    ASSERT_NE(toLen, 0u);
    ASSERT_NE(meLen, 0u);
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&me), meLen), 0);
    ASSERT_EQ(sendto(fd, &longer, sizeof longer, 0, reinterpret_cast<sockaddr *>(&to), toLen), 600);
    char back[700];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(fd, back, sizeof back, 0), 552);
    close(fd);
  }
  // An empty datagram, a huge slot, unterminated texts in a query: answered or dropped,
  // and the daemon serves on.
  r.Send(q, 0);
  q.serverSel = 0x7fffffff;
  memset(q.srcFile, 's', sizeof q.srcFile);
  r.Send(q);
  auto huge = r.Receive();
  ASSERT_TRUE(huge);
  EXPECT_STREQ(huge->serverAddr, "0.0.0.0");
  q.serverSel = -5;
  r.Send(q);
  ASSERT_TRUE(r.Receive());
  q.serverSel = 0;
  // Unknown kinds get no answer: the first after them is the server query's that follows.
  for (int kind : {0, 3, -1}) {
    q.msgType = kind;
    r.Send(q);
  }
  q.msgType = TC_SERVER;
  q.serverSel = 1;
  r.Send(q);
  const auto next = r.Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->msgType, TC_SERVER);
  EXPECT_EQ(next->serverSel, 1);
}

}  // namespace
}  // namespace tftpdtest
