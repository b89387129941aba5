// The reference secd, production binary in a sandbox, driven through the client library.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_format.h"
#include "secd_reqApi/sec_req_api.h"
#include "testkit.h"

namespace {

using handset::kNobody;

using handset::RunAsNobody;

using handset::Entries;

// What secd answered to a VERIFY_FILE sent as is.
struct Verified {
  // -1 in the numbers means that no reply arrived, so it cannot be taken for a result secd sent.
  int result = -1, errcode = -1, errsubcode = -1;
  std::string desc;
};
// Sends the request without secReq_Auth_N_Decr, whose own checks would stop some paths before they
// reach secd. With pathBytes 0 the path is copied with its terminating NUL; otherwise exactly that
// many bytes are copied, which lets a test fill the field and leave no NUL.
Verified RawVerify(const std::string &path, const char *name, size_t pathBytes = 0) {
  SecReq *r = allocSecReq();
  auto *q = reinterpret_cast<SecVerifyFileReq *>(r->req);
  memset(q->file_path, 0, sizeof q->file_path);
  memcpy(q->file_path, path.data(), pathBytes != 0 ? pathBytes : path.size() + 1);
  snprintf(q->expected_name, sizeof q->expected_name, "%s", name);
  r->req_len = sizeof *q;
  Verified v;
  if (sendSecReq(r, SEC_REQ_VERIFY_FILE, 10) == 0 && recvSecRep(r) == 0) {
    const auto *rep = reinterpret_cast<const SecVerifyFileRep *>(r->rep);
    // Copied out before freeSecReq, since rep points into r.
    v = {rep->vfy_result, rep->hdr.errcode, rep->hdr.errsubcode, rep->hdr.err_desc};
  }
  freeSecReq(r);
  return v;
}

// Each test gets fresh keys, a configuration and a running secd that has no CTL yet. Tests that
// need verification call InstallCtl first. OfferCtl only places a signed CTL in the inbox;
// SendCtlUpdate makes secd look at it.
class SecdTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("secdtest");
    mkdir("/etc/handset", 0755);
    mkdir("/keys", 0700);
    // "signer" is the key OfferCtl names in each CTL. "stranger" is an equally valid key that no
    // CTL here names, for signatures that are sound but not accepted.
    for (const char *k : {"root", "signer", "stranger"})
      Tool({"genkey", std::string("/keys/") + k});
    Tool({"genkey", "--device", "/keys/device.key"});
    Tool({"genkey", "--device", "/keys/other-device.key"});
    // The limit is 1 MiB instead of the default 64 MiB, so a 2 MiB file is enough to exceed it.
    // The inbox age limit is not set and keeps its default.
    WriteFile("/etc/handset/secd.conf",
              "root_key = /keys/root.pub\ndevice_key = /keys/device.key\nstate_dir = "
              "/etc/handset/secd-state\n"
              "max_file_size = 1048576\n");
    secd_ = Start({SECD_BIN});
    // The socket's file shows that secd is up; a request sent earlier could find nobody listening.
    // On failure secd's own error output explains why.
    ASSERT_TRUE(WaitForFile(SEC_SRVR_SOCK_PATH)) << secd_.errors();
  }
  void TearDown() override { secReq_closeClient(); }

  void Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SECD_TOOL_BIN);
    RunToSuccess(args);
  }
  // A CTL offered for update, and the result of the update request.
  void OfferCtl(int version, const std::vector<std::string> &servers,
                const char *key = "/keys/root") {
    // The tool writes straight to the inbox path, replacing what was offered before. A key other
    // than the root key gives a well-formed CTL with the wrong signature.
    std::vector<std::string> args = {"ctl", "--key", key, "--version", std::to_string(version)};
    for (const auto &s : servers) args.insert(args.end(), {"--server", s});
    args.insert(args.end(), {"--signer", "/keys/signer.pub", "/usr/tmp/CTLFile.tlv"});
    Tool(args);
  }
  struct Update {
    int status, result, errcode;
    std::string desc;
  };
  // Asks for the update without fetching anything, so secd sees the inbox exactly as the test left
  // it. secReq_CTLupdate, used in the daemon test, covers the fetch as well.
  static Update SendCtlUpdate() {
    SecReq *r = allocSecReq();
    r->req_len = SEC_REQ_HDR_SIZE;
    // result and errcode stay -1 when no good reply comes, and then only the status is taken from
    // the reply's header.
    Update u{-1, -1, -1, ""};
    if (sendSecReq(r, SEC_REQ_CTL_UPDATE, 10) == 0 && recvSecRep(r) == 0) {
      const auto *rep = reinterpret_cast<const SecCtlUpdateRep *>(r->rep);
      u = {rep->hdr.status, rep->update_result, rep->hdr.errcode, rep->hdr.err_desc};
    } else {
      u.status = reinterpret_cast<const SecRepHdr *>(r->rep)->status;
    }
    freeSecReq(r);
    return u;
  }
  // Works only while no CTL is installed, since it expects the result of a first installation. It
  // uses version 1, so a test can follow it with version 2 or higher.
  void InstallCtl(const std::vector<std::string> &servers = {"127.0.0.2", "127.0.0.3"}) {
    OfferCtl(1, servers);
    ASSERT_EQ(SendCtlUpdate().result, CTL_UPD_OK_INITIAL);
  }
  handset::Process secd_;
};

TEST_F(SecdTest, genkey_keeps_an_existing_key_unless_forced) {
  // One case for each branch of genkey: a key pair, and a device key, which has no .pub file
  // beside it.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"genkey", "/keys/signer"},
        std::vector<std::string>{"genkey", "--device", "/keys/device.key"}}) {
    SCOPED_TRACE(args.back());
    const std::string before = ReadFile(args.back());
    std::vector<std::string> argv = {SECD_TOOL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == 1) << st.describe();
    EXPECT_EQ(p.errors(),
              "secd-tool: " + args.back() + " exists: keep it, or pass --force to replace it\n");
    EXPECT_EQ(ReadFile(args.back()), before) << "the key is untouched";
    // argv still begins with the tool's path, and Tool adds that itself, so the first element is
    // left out in the call below.
    argv.push_back("--force");
    Tool(std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_NE(ReadFile(args.back()), before) << "replaced when forced";
  }
}

// The two failures have different exit codes: 2 for a configuration that cannot be read, 1 when
// another secd already answers on the socket. In the second case the fixture's own secd is the one
// that answers.
TEST_F(SecdTest, a_missing_config_or_a_running_secd_stops_the_start) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--config", "/etc/handset/nonexistent.conf"},
       2,
       "secd: /etc/handset/nonexistent.conf: No such file or directory\n"},
      {{}, 1, "secd: another secd answers on /tmp/secSrvrSock; not starting\n"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {SECD_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe();
    EXPECT_EQ(p.errors(), c.err);
  }
  // The refused start must not have removed or taken over the running secd's socket, so it is
  // checked both as a process and by a request.
  EXPECT_TRUE(secd_.running());
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE) << "the first secd still serves";
}

// The check secd makes, by hand and offline: the file is never touched.
TEST_F(SecdTest, secd_tool_verifies_offline_and_writes_nothing) {
  // No update is requested: the CTL just lies in the inbox, and the tool is given that path. The
  // checks thus do not depend on secd having installed anything.
  OfferCtl(1, {"127.0.0.2"});
  WriteFile("/tmp/in", "firmware\n");
  Tool({"sign", "--key", "/keys/signer", "/tmp/in", "/tmp/fw.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  std::string flipped = ReadFile("/tmp/fw.sgn");
  // Changes one bit of the third payload byte, the 'r' of "firmware". The trailer stays intact, so
  // the refusal comes from the signature and not from an unreadable trailer.
  flipped[2] ^= 1;
  WriteFile("/tmp/flipped.sgn", flipped);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::vector<std::string> with = {"verify", "--root", "/keys/root.pub", "--ctl",
                                         "/usr/tmp/CTLFile.tlv"};
  const auto cmd = [&](std::vector<std::string> rest) {
    std::vector<std::string> v = with;
    v.insert(v.end(), rest.begin(), rest.end());
    return v;
  };
  // The flipped copy is checked under fw.sgn, the name it was signed for, so that the name cannot
  // be the reason. The encrypted file without --device gives only the start of the expected line,
  // because the reason after it is not fixed here.
  const Case cases[] = {
      {cmd({"/tmp/fw.sgn", "fw.sgn"}), 0, "/tmp/fw.sgn: signature holds (version 1)\n"},
      {cmd({"--device", "/keys/device.key", "/tmp/fw.enc.sgn", "fw.enc.sgn"}), 0,
       "/tmp/fw.enc.sgn: signature holds, decrypts (version 1)\n"},
      {cmd({"/tmp/fw.enc.sgn", "fw.enc.sgn"}), 1, "/tmp/fw.enc.sgn: does not decrypt: "},
      {cmd({"/tmp/flipped.sgn", "fw.sgn"}), 1, "/tmp/flipped.sgn: refused: bad signature\n"},
      {cmd({"/tmp/fw.sgn", "other.sgn"}), 1,
       "/tmp/fw.sgn: refused: signed for another name (fw.sgn)\n"},
  };
  const std::string sgn = ReadFile("/tmp/fw.sgn"), enc = ReadFile("/tmp/fw.enc.sgn");
  for (const Case &c : cases) {
    // The common part holds five words, indexes 0 to 4, so index 5 is the first word that differs
    // between the cases.
    SCOPED_TRACE(c.args[5]);
    std::vector<std::string> argv = {SECD_TOOL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe() << p.errors();
    // rfind with position 0 tests for a prefix, which also fits the expected text that ends before
    // the reason.
    EXPECT_EQ(p.output().rfind(c.out, 0), 0u) << p.output();
  }
  EXPECT_TRUE(ReadFile("/tmp/fw.sgn") == sgn && ReadFile("/tmp/fw.enc.sgn") == enc)
      << "nothing written";
  // Files named as the user types them, relative to the current folder.
  handset::Process p = Start({"/bin/sh", "-c",
                              std::string("cd /tmp && exec ") + SECD_TOOL_BIN +
                                  " verify --root /keys/root.pub --ctl ../usr/tmp/CTLFile.tlv "
                                  "fw.sgn fw.sgn"});
  const auto st = p.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
  EXPECT_EQ(p.output(), "fw.sgn: signature holds (version 1)\n");
}

// Covers both spellings of an option value, "--" before the file names, and the errors parse
// reports. The failing cases expect parse's one-line reason followed by the hint that usage()
// adds.
TEST_F(SecdTest, secd_tool_command_lines) {
  WriteFile("/tmp/in", "payload");
  WriteFile("/tmp/-in", "payload");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"sign", "--key=/keys/signer", "/tmp/in", "/tmp/a.sgn"}, 0, ""},
      {{"sign", "--key", "/keys/signer", "--", "/tmp/-in", "/tmp/b.sgn"}, 0, ""},
      {{"sign", "--bogus", "x", "/tmp/in", "/tmp/c.sgn"},
       2,
       "secd-tool: unknown option '--bogus' for sign\n"},
      {{"sign", "/tmp/in", "/tmp/d.sgn", "--key"}, 2, "secd-tool: option '--key' needs a value\n"},
      {{"genkey", "--device=x", "/keys/k"},
       2,
       "secd-tool: unknown option '--device=x' for genkey\n"},
      {{"frobnicate"}, 2, "secd-tool: unknown command 'frobnicate'\n"},
  };
  for (const Case &c : cases) {
    // The index stays valid for a command without arguments: 1 % 1 = 0 picks "frobnicate" itself,
    // while 1 % 4 = 1 picks the word after the command.
    SCOPED_TRACE(c.args[1 % c.args.size()]);
    std::vector<std::string> argv = {SECD_TOOL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe() << p.errors();
    if (c.code != 0) {
      EXPECT_EQ(p.errors(), c.err + "Try 'secd-tool --help'.\n");
    }
  }
  // The refused cases are checked by their messages; these two files show that the accepted
  // command lines did their work too.
  EXPECT_TRUE(Exists("/tmp/a.sgn") && Exists("/tmp/b.sgn"));
}

TEST_F(SecdTest, socket_is_for_its_owner_only) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link to a socket would fail the type check. Mode
  // 0600 with owner 0 leaves other users unable to send requests.
  ASSERT_EQ(lstat(SEC_SRVR_SOCK_PATH, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(SecdTest, lookup_follows_the_ctl) {
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE)
      << "no CTL: the handset runs unsecured";
  // The CTL will list this host by name while the lookup is made by address, so secd has to
  // resolve the listed name to find 127.0.0.4.
  WriteHosts("127.0.0.1 localhost\n127.0.0.4 tftp.handset.test\n");
  InstallCtl({"127.0.0.2", "tftp.handset.test"});
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.4", 1), SRVR_SECURE) << "a name in the CTL, resolved";
  // Once a CTL is installed an unlisted server is "not found", which is a different answer from
  // "nonsecure", the one given while there is no CTL.
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", 1), SRVR_NOT_FOUND);
  // Items come back in the order the CTL lists them. Asking past the end, index 2 of two servers,
  // still succeeds, and has_item 0 tells the caller to stop.
  CtlItem item;
  ASSERT_EQ(secReq_getCTLItem(0, &item), 0);
  EXPECT_EQ(item.has_item, 1);
  EXPECT_EQ(item.item_type, 3);
  EXPECT_STREQ(item.ip_address, "127.0.0.2");
  ASSERT_EQ(secReq_getCTLItem(1, &item), 0);
  EXPECT_STREQ(item.dns_name, "tftp.handset.test");
  ASSERT_EQ(secReq_getCTLItem(2, &item), 0);
  EXPECT_EQ(item.has_item, 0);
  // Deleting the CTL brings back the state from the start of the test: lookups answer "nonsecure"
  // again instead of "not found".
  EXPECT_EQ(secReq_CTLdelete(), 0);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE);
}

// The steps build on each other: the installed CTL goes from none to version 2 and then 3, and
// each expected result depends on what the step before left. A failure is reported as
// CTL_UPD_FAILED_NO_CTL or CTL_UPD_FAILED depending on whether a CTL was installed.
TEST_F(SecdTest, ctl_update_results) {
  Update u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED_NO_CTL);
  EXPECT_EQ(u.errcode, SEC_ERR_TFTP) << "the file is missing";
  OfferCtl(1, {"127.0.0.2"}, "/keys/stranger");
  u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED_NO_CTL);
  EXPECT_EQ(u.desc, "not signed by the expected key");
  // Starts at version 2 so that the same number can be offered again later, first as an equal
  // version and then as an older one.
  OfferCtl(2, {"127.0.0.2"});
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_OK_INITIAL);
  EXPECT_FALSE(Exists("/usr/tmp/CTLFile.tlv")) << "the inbox serves one update";
  OfferCtl(2, {"127.0.0.2"});
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_OK) << "the same CTL again";
  OfferCtl(3, {"127.0.0.2", "127.0.0.3"});
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_UPDATED);
  OfferCtl(2, {"127.0.0.9"});
  u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED) << "a replayed older CTL";
  EXPECT_EQ(u.desc, "CTL not newer than the installed one");
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", 1), SRVR_SECURE) << "the installed CTL stays";
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.9", 1), SRVR_NOT_FOUND);
  // The refused CTL has been taken out of the inbox as well: asking again finds the file missing,
  // not another old version.
  u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED);
  EXPECT_EQ(u.errcode, SEC_ERR_TFTP);
  // It survives a restart: the installed CTL is checked and loaded again.
  secd_.signal(SIGTERM);
  secd_.wait();
  secd_ = Start({SECD_BIN});
  ASSERT_TRUE(handset::WaitUntil([] { return secReq_LookupSrvr("127.0.0.3", 1) == SRVR_SECURE; },
                                 handset::Millis(3000)));
}

// Each case puts its content at the same path and asks secd about it. A success leaves the bare
// payload, without trailer or encryption; a failure must leave the file byte for byte as it was.
TEST_F(SecdTest, verification_results) {
  InstallCtl();
  const std::string payload = "firmware image\n" + std::string(5000, 'x');
  WriteFile("/tmp/in", payload);
  Tool({"sign", "--key", "/keys/signer", "/tmp/in", "/tmp/fw.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  // --name gives this file the same signed name as the good one, so the device key is the only
  // thing wrong with it. The stranger's file below is built the same way for the signer.
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/other-device.key", "--name",
        "fw.enc.sgn", "/tmp/in", "/tmp/other.enc.sgn"});
  Tool({"sign", "--key", "/keys/stranger", "--name", "fw.sgn", "/tmp/in", "/tmp/stranger.sgn"});
  Tool({"sign", "--key", "/keys/signer", "--name", "cfg.sgn", "/tmp/in", "/tmp/cfg.sgn"});
  const std::string sgn = ReadFile("/tmp/fw.sgn"), enc = ReadFile("/tmp/fw.enc.sgn");
  std::string flipped = sgn;
  flipped[3] ^= 1;
  // 2 << 20 = 2097152 bytes, twice the configured limit of 1048576. It carries no signature at
  // all.
  std::string big = std::string(2 << 20, 'b');

  struct Case {
    const char *what;
    std::string content;
    const char *name;
    int isEncr;
    int result;
    bool replaced;  // the file now holds the payload
  };
  // The expectation works one way: an encrypted file is accepted when none was expected, but a
  // plain signed file is refused when encryption was expected. The truncated case loses its last
  // 10 bytes, so it is the trailer that is damaged.
  const Case cases[] = {
      {"signed", sgn, "fw.sgn", 0, VFY_SUCCESS, true},
      {"encrypted", enc, "fw.enc.sgn", 1, VFY_DECR_SUCCESS, true},
      {"encrypted, not expected", enc, "fw.enc.sgn", 0, VFY_DECR_SUCCESS, true},
      {"signed, encryption expected", sgn, "fw.sgn", 1, FILE_NOT_ENCR, false},
      {"flipped payload byte", flipped, "fw.sgn", 0, VFY_FAILED, false},
      {"truncated", sgn.substr(0, sgn.size() - 10), "fw.sgn", 0, VFY_FAILED, false},
      {"signed for another file", ReadFile("/tmp/cfg.sgn"), "fw.sgn", 0, VFY_FAILED, false},
      {"signer not in the CTL", ReadFile("/tmp/stranger.sgn"), "fw.sgn", 0, PKEY_MISMATCH, false},
      {"another device's key", ReadFile("/tmp/other.enc.sgn"), "fw.enc.sgn", 1, DECR_FAILED, false},
      {"larger than allowed", big, "fw.sgn", 0, VFY_FAILED, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("/tmp/dl", c.content, 0640);
    // With another owner the file is not one that only secd's user may write, so secd replaces it
    // by a copy. That copy has to take over owner, group and mode, which are checked after the
    // request.
    ASSERT_EQ(chown("/tmp/dl", 1234, 5678), 0);
    EXPECT_EQ(secReq_Auth_N_Decr("/tmp/dl", c.name, c.isEncr), c.result) << secErr_getLast()->desc;
    EXPECT_TRUE(ReadFile("/tmp/dl") == (c.replaced ? payload : c.content)) << "content";
    struct stat st;
    ASSERT_EQ(stat("/tmp/dl", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  // A FIFO or a symbolic link in place of a file neither hangs secd nor leads it
  // elsewhere, whether the client refuses it first or it reaches secd in a raw request.
  ASSERT_EQ(mkfifo("/tmp/pipe", 0644), 0);
  WriteFile("/tmp/target.sgn", sgn, 0600);
  ASSERT_EQ(symlink("/tmp/target.sgn", "/tmp/link.sgn"), 0);
  struct Odd {
    const char *path;
    unsigned errnum;
  };
  // Each path is tried twice. The client library refuses it first, with its own stat() message and
  // errno; the raw request then carries the same path to secd, which has to refuse it by itself.
  for (const Odd o : {Odd{"/tmp/pipe", EINVAL}, Odd{"/tmp/link.sgn", ELOOP}}) {
    SCOPED_TRACE(o.path);
    EXPECT_EQ(secReq_Auth_N_Decr(o.path, "fw.sgn", 0), 1);
    EXPECT_EQ(secErr_getLast()->code, SEC_ERR_SYS);
    EXPECT_EQ(secErr_getLast()->subcode, o.errnum);
    EXPECT_STREQ(secErr_getLast()->desc, "stat() on file failed");
    SecReq *r = allocSecReq();
    auto *q = reinterpret_cast<SecVerifyFileReq *>(r->req);
    snprintf(q->file_path, sizeof q->file_path, "%s", o.path);
    snprintf(q->expected_name, sizeof q->expected_name, "fw.sgn");
    r->req_len = sizeof *q;
    ASSERT_EQ(sendSecReq(r, SEC_REQ_VERIFY_FILE, 10), 0);
    ASSERT_EQ(recvSecRep(r), 0);
    EXPECT_EQ(reinterpret_cast<const SecVerifyFileRep *>(r->rep)->vfy_result, VFY_FAILED);
    freeSecReq(r);
  }
  EXPECT_TRUE(ReadFile("/tmp/target.sgn") == sgn);
  // The content was compared above; the mode is checked too, since a change made through the link
  // would leave the content alone.
  struct stat target;
  ASSERT_EQ(stat("/tmp/target.sgn", &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0600u) << "no mode change through the link";
  secReq_CTLdelete();
  // The same signed bytes verified earlier in this test. Without a CTL there is no list of
  // accepted signers, so they are refused now.
  WriteFile("/tmp/dl", sgn);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/dl", "fw.sgn", 0), VFY_FAILED) << "no CTL, nothing verifies";
}

TEST_F(SecdTest, device_key_readable_by_others_is_not_used) {
  InstallCtl();
  WriteFile("/tmp/in", "secret payload");
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  // The encrypted file is still sound and meant for this key; only the key file's mode has
  // changed. The result is therefore a failed decryption, with the mode named in the description,
  // and not a failed signature.
  chmod("/keys/device.key", 0644);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.enc.sgn", "fw.enc.sgn", 1), DECR_FAILED);
  EXPECT_NE(std::string(secErr_getLast()->desc).find("device key not private"), std::string::npos)
      << secErr_getLast()->desc;
}

TEST_F(SecdTest, unsupported_and_malformed_requests) {
  SecReq *r = allocSecReq();
  r->req_len = 20;
  // A request type that secd does not serve still gets an answer, with an error code and sub-code.
  // That differs from the short request below, which gets none.
  EXPECT_EQ(sendSecReq(r, SEC_REQ_RAND_BYTES, 5), 0);
  EXPECT_EQ(recvSecRep(r), 1);
  const auto *h = reinterpret_cast<const SecRepHdr *>(r->rep);
  EXPECT_EQ(h->errcode, SEC_ERR_INTERNAL);
  EXPECT_EQ(h->errsubcode, SEC_INT_UNSUPPORTED);
  freeSecReq(r);
  // A request shorter than its type needs gets no answer (and leaves secd running). Once
  // secd has said it dropped it, the client's wait for the answer runs through the wait
  // seam: each empty wait of 50 ms polls for 1 ms, so an answer would still be seen.
  r = allocSecReq();
  r->req_len = 30;
  EXPECT_EQ(sendSecReq(r, SEC_REQ_LOOKUP_SRVR, 1), 0);
  // Waiting for this line shows that secd has already dealt with the request, so the missing
  // answer below is not just a late one. 30 bytes were sent where this type needs 84.
  EXPECT_TRUE(WaitForSyslog("dropped a request of type 4: 30 bytes, 84 needed"));
  const SecReqWait brief{[](void *, unsigned) {},
                         [](void *, int fd, unsigned) {
                           pollfd p{fd, POLLIN, 0};
                           return poll(&p, 1, 1);
                         },
                         nullptr};
  secReq_setWait(&brief);
  EXPECT_EQ(recvSecRep(r), 1);
  // The replacement wait must be taken out again, as later requests would otherwise use its short
  // polls; brief is also a local variable of this test.
  secReq_setWait(nullptr);
  EXPECT_EQ(secErr_getLast()->subcode, static_cast<unsigned>(SEC_INT_TIMEOUT));
  freeSecReq(r);
  EXPECT_TRUE(secd_.running());
  // An ordinary request after the dropped one shows that secd still reads its socket and answers.
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE);
}

// The whole road: the CTL fetched through the fetch daemon from tftpd-hpa, then a
// signed and an encrypted fetch verified by secd.
TEST_F(SecdTest, ctl_update_and_verified_fetches_through_the_daemon) {
  mkdir("/srv", 0755);
  mkdir("/srv/tftp", 0755);
  OfferCtl(1, {"127.0.0.2"});
  // The name on the server ends in the handset's MAC address, the same 00AABBCCDDEE that is
  // written to the platform configuration below. The two must agree for the fetch to find the
  // file.
  WriteFile("/srv/tftp/CTLQXN00AABBCCDDEE.tlv", ReadFile("/usr/tmp/CTLFile.tlv"));
  WriteFile("/tmp/in", "signed firmware");
  Tool({"sign", "--key", "/keys/signer", "/tmp/in", "/srv/tftp/fw.bin.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/srv/tftp/fw.bin.enc.sgn"});
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2\nwlan.mac = 00AABBCCDDEE\n");
  handset::Process tftpd =
      Start({"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.2:69", "-s", "-u", "nobody", "/srv/tftp"});
  handset::Process daemon = Start({TFTPCLIENT_BIN});
  ASSERT_TRUE(WaitForSigcont(daemon.pid()));
  ASSERT_TRUE(handset::WaitUntil(
      [] { return ReadFile("/proc/net/udp").find("0200007F:0045") != std::string::npos; },
      handset::Millis(3000)));

  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE);
  int tftperr = -1;
  EXPECT_EQ(secReq_CTLupdate(&tftperr), CTL_UPD_OK_INITIAL);
  EXPECT_EQ(tftperr, 0);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  // 1 asks for the signed file and 2 for the encrypted one. Both go to the same destination and
  // were signed as version 1; an equal version is not older, so the second fetch is not refused as
  // a rollback.
  for (int secureType : {1, 2}) {
    int status = -1;
    EXPECT_EQ(GetFileUsingTFTP("fw.bin", "/tmp/fw.bin", 1, secureType, 0, &status), 0);
    EXPECT_EQ(status, 0) << secureType;
    EXPECT_EQ(ReadFile("/tmp/fw.bin"), "signed firmware");
  }
  // The server still holds the CTL that is already installed, so a second update succeeds without
  // counting as a change.
  EXPECT_EQ(secReq_CTLupdate(&tftperr), CTL_UPD_OK);
  daemon.signal(SIGTERM);
  daemon.wait();
}

// Whatever another user leaves at the inbox, or root left there for an earlier update,
// is not installed: the handset keeps its CTL, or stays without one.
TEST_F(SecdTest, a_planted_ctl_inbox_is_not_installed) {
  OfferCtl(2, {"127.0.0.66"});
  const std::string valid = ReadFile("/usr/tmp/CTLFile.tlv");
  unlink("/usr/tmp/CTLFile.tlv");
  const char *inbox = "/usr/tmp/CTLFile.tlv";
  struct Plant {
    const char *what;
    std::function<void()> plant;
    const char *why;  // as the warning gives it
  };
  // The content is the same valid CTL in each case, so a refusal can come only from how the file
  // stands in the inbox: owner, mode, type, number of names or age.
  const Plant plants[] = {
      {"written by uid 65534",
       [&] {
         ASSERT_EQ(RunAsNobody([&] {
                     const int fd = open(inbox, O_WRONLY | O_CREAT | O_EXCL, 0644);
                     const bool ok = fd >= 0 && write(fd, valid.data(), valid.size()) ==
                                                    static_cast<ssize_t>(valid.size());
                     return ok && close(fd) == 0 ? 0 : 1;
                   }),
                   0);
       },
       "owned by uid 65534"},
      {"root's, writable by its group",
       [&] {
         WriteFile(inbox, valid, 0664);
         // Sets the group's write bit whatever the umask left of the mode at creation; without
         // that bit the file would be acceptable.
         chmod(inbox, 0664);
       },
       "writable by others"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(inbox, 0644), 0); }, "not a regular file"},
      {"a symbolic link to root's CTL",
       [&] {
         WriteFile("/tmp/ctl.tlv", valid);
         ASSERT_EQ(symlink("/tmp/ctl.tlv", inbox), 0);
       },
       "Too many levels of symbolic links"},
      {"a second name of root's CTL",
       [&] {
         WriteFile("/usr/tmp/ctl.tlv", valid);
         ASSERT_EQ(link("/usr/tmp/ctl.tlv", inbox), 0);
       },
       "has other names"},
      {"root's, from an earlier update",
       [&] {
         WriteFile(inbox, valid);
         // An hour is 3600000 ms, well past the default ctlInboxMaxAgeMs of 120000. Owner, mode
         // and type are all in order, so the age is what gets it refused.
         const timespec old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, inbox, old, 0), 0);
       },
       "not written for this update"},
  };
  // The plants run once without a CTL and once with one, because the result code and the lookup
  // answer differ between the two.
  for (bool installed : {false, true}) {
    if (installed) InstallCtl({"127.0.0.2"});
    for (const Plant &p : plants) {
      SCOPED_TRACE(std::string(p.what) + (installed ? ", a CTL installed" : ", no CTL"));
      // Clears what the previous plant may have left. mkfifo, symlink, link and the O_EXCL open
      // fail when their name already exists.
      unlink(inbox);
      unlink("/tmp/ctl.tlv");
      unlink("/usr/tmp/ctl.tlv");
      p.plant();
      const Update u = SendCtlUpdate();
      EXPECT_EQ(u.result, installed ? CTL_UPD_FAILED : CTL_UPD_FAILED_NO_CTL);
      // SEC_ERR_CTL says that a file was there and was refused; a missing file would give
      // SEC_ERR_TFTP.
      EXPECT_EQ(u.errcode, SEC_ERR_CTL);
      const std::string line = std::string("CTL inbox /usr/tmp/CTLFile.tlv refused: ") + p.why +
                               "; the installed CTL stays";
      const auto warning = WaitForSyslog(line);
      ASSERT_TRUE(warning) << line;
      EXPECT_EQ(warning->priority, LOG_WARNING);
      EXPECT_EQ(secReq_LookupSrvr("127.0.0.66", 1), installed ? SRVR_NOT_FOUND : SRVR_NONSECURE);
    }
  }
  // The same CTL, written by root for this update, is taken.
  unlink(inbox);
  WriteFile(inbox, valid);
  // Same bytes as in the refused cases, now in an ordinary fresh file of root's. The second round
  // left version 1 installed, so version 2 counts as an update.
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_UPDATED);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.66", 1), SRVR_SECURE);
}

// An older file, validly signed, is a replay once a newer one has verified for the same
// destination, whatever its name or variant; the record outlives secd, and files signed
// before versions count as version 0. A staging folder names its destination by a link
// of its owner's, believed only where no one else may write.
TEST_F(SecdTest, versions_refuse_a_replayed_older_file) {
  InstallCtl();
  std::string why;
  secd::Pkey signer;
  ASSERT_TRUE(secd::loadPrivateKey("/keys/signer", &signer, &why)) << why;
  // Signs through the library because secd-tool accepts versions from 1 only, and the steps below
  // also need version 0.
  const auto signedFile = [&](const std::string &payload, const char *name, uint32_t version) {
    std::vector<uint8_t> b(payload.begin(), payload.end());
    EXPECT_TRUE(secd::appendSignature(signer.get(), name, 0, &b, version));
    return std::string(b.begin(), b.end());
  };
  // An answer of "secure" means more than that secd is running: it has loaded the installed CTL
  // again, without which the next verification would fail.
  const auto restart = [&] {
    secd_.signal(SIGTERM);
    secd_.wait();
    secd_ = Start({SECD_BIN});
    ASSERT_TRUE(handset::WaitUntil([] { return secReq_LookupSrvr("127.0.0.2", 1) == SRVR_SECURE; },
                                   handset::Millis(3000)));
  };
  // Staging folders: root's and closed, open to all, and closed with another's link.
  for (const char *d : {"/tmp/stage", "/tmp/open", "/tmp/foreign"}) mkdir(d, 0700);
  // A separate chmod, since the umask would cut the mode given to mkdir. The open folder must
  // really be writable by others for its link to be disbelieved.
  chmod("/tmp/open", 0777);
  // The link's target is a text, "UID PATH", and not a path to follow. "0 /tmp/fw" is the same
  // destination that a request for /tmp/fw made by root has.
  for (const char *d : {"/tmp/stage", "/tmp/open", "/tmp/foreign"})
    ASSERT_EQ(symlink("0 /tmp/fw", (std::string(d) + "/" SEC_DESTINATION_LINK).c_str()), 0);
  // lchown changes the link itself; chown would try to follow it. The folder stays root's and
  // closed, so the link's owner is the only difference from /tmp/stage.
  ASSERT_EQ(lchown("/tmp/foreign/" SEC_DESTINATION_LINK, handset::kNobody, handset::kNobody), 0);
  struct Step {
    const char *what;
    const char *path;
    const char *name;
    uint32_t version;  // 0: the form from before versions
    int result;
    bool restartFirst = false;
  };
  // The order matters, as each step meets the records left by those before. For /tmp/fw the
  // highest version goes 2, 3 and then 4 through /tmp/stage, which is why version 3 is refused
  // afterwards at /tmp/fw. The links in /tmp/open and /tmp/foreign do not count, so version 1
  // passes there although /tmp/fw is already at 4.
  const Step steps[] = {
      {"unversioned, before any versioned one", "/tmp/cfg", "cfg.sgn", 0, VFY_SUCCESS},
      {"version 2", "/tmp/fw", "fw.sgn", 2, VFY_SUCCESS},
      {"version 1 replayed", "/tmp/fw", "fw.sgn", 1, VFY_ROLLBACK},
      {"unversioned replayed", "/tmp/fw", "fw.sgn", 0, VFY_ROLLBACK},
      {"version 2 again", "/tmp/fw", "fw.sgn", 2, VFY_SUCCESS},
      {"version 1 after a restart", "/tmp/fw", "fw.sgn", 1, VFY_ROLLBACK, true},
      {"version 3", "/tmp/fw", "fw.sgn", 3, VFY_SUCCESS},
      {"the same destination under another name", "/tmp/fw", "fw.enc.sgn", 1, VFY_ROLLBACK},
      {"the name at another destination", "/tmp/elsewhere", "fw.sgn", 1, VFY_SUCCESS},
      {"staged for the destination, older", "/tmp/stage/f", "fw.sgn", 2, VFY_ROLLBACK},
      {"staged for the destination, newer", "/tmp/stage/f", "fw.sgn", 4, VFY_SUCCESS},
      {"the destination itself after the staged one", "/tmp/fw", "fw.sgn", 3, VFY_ROLLBACK},
      {"a link in a folder anyone may write", "/tmp/open/f", "fw.sgn", 1, VFY_SUCCESS},
      {"a link of another user", "/tmp/foreign/f", "fw.sgn", 1, VFY_SUCCESS},
      {"another destination keeps its own record", "/tmp/cfg", "cfg.sgn", 0, VFY_SUCCESS},
      {"cfg version 1", "/tmp/cfg", "cfg.sgn", 1, VFY_SUCCESS},
      {"unversioned after a versioned one", "/tmp/cfg", "cfg.sgn", 0, VFY_ROLLBACK},
  };
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    if (st.restartFirst) restart();
    // Name and version are in the payload, so the content check shows which file was accepted, not
    // merely that one was.
    const std::string payload = std::string(st.name) + " v" + std::to_string(st.version);
    const std::string content = signedFile(payload, st.name, st.version);
    WriteFile(st.path, content);
    EXPECT_EQ(secReq_Auth_N_Decr(st.path, st.name, 0), st.result) << secErr_getLast()->desc;
    EXPECT_EQ(ReadFile(st.path), st.result == VFY_SUCCESS ? payload : content);
    if (st.result == VFY_ROLLBACK) {
      EXPECT_EQ(secErr_getLast()->code, SEC_ERR_VERIFY);
      EXPECT_NE(std::string(secErr_getLast()->desc).find("older than"), std::string::npos);
    }
  }
  // One record per destination: /tmp/cfg, /tmp/fw, /tmp/elsewhere, and the two staging
  // folders whose links were not believed.
  const std::vector<std::string> records = Entries("/etc/handset/secd-state/versions");
  // The refused steps and the repeated destinations add no records. /tmp/stage has none of its
  // own, because its versions were recorded for /tmp/fw.
  ASSERT_EQ(records.size(), 5u);
  // A damaged record lets no version of its destination in until it is removed.
  for (const std::string &r : records) {
    const std::string path = "/etc/handset/secd-state/versions/" + r;
    std::string text = ReadFile(path);
    text[0] = text[0] == '4' ? '9' : '4';  // another version, the check no longer holds
    WriteFile(path, text, 0600);
  }
  // Version 5 is above the 4 recorded for /tmp/fw, whose first digit now reads 9. The description
  // must therefore say "damaged": "older than" would mean the altered 9 had been believed.
  WriteFile("/tmp/fw", signedFile("fw v5", "fw.sgn", 5));
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw", "fw.sgn", 0), VFY_ROLLBACK);
  EXPECT_NE(std::string(secErr_getLast()->desc).find("damaged"), std::string::npos)
      << secErr_getLast()->desc;
  for (const std::string &r : records) unlink(("/etc/handset/secd-state/versions/" + r).c_str());
  // The refusal left the signed file whole, so the same file can be tried again. With the record
  // gone there is no lower bound, and it verifies.
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw", "fw.sgn", 0), VFY_SUCCESS);
}

// A disk that fills while secd writes its checked copy is a full disk, not tampering; a
// file over the size limit says so too. The file stays as it was, with nothing beside it.
TEST_F(SecdTest, a_full_disk_or_a_file_too_large_is_named_as_such) {
  InstallCtl();
  mkdir("/mnt", 0755);
  mkdir("/mnt/small", 0755);
  // The signed file takes a little over 150 KiB of the 256 KiB, so a second copy beside it cannot
  // fit. A tmpfs root can be entered by other users by default, so secd copies here instead of
  // cutting the file in place, which would need no space.
  ASSERT_EQ(mount("tmpfs", "/mnt/small", "tmpfs", 0, "size=256k"), 0);
  WriteFile("/tmp/in", std::string(150 << 10, 'p'));
  Tool({"sign", "--key", "/keys/signer", "--name", "fw.sgn", "/tmp/in", "/mnt/small/fw.sgn"});
  const std::string content = ReadFile("/mnt/small/fw.sgn");
  EXPECT_EQ(secReq_Auth_N_Decr("/mnt/small/fw.sgn", "fw.sgn", 0), VFY_FAILED);
  // The result is the same VFY_FAILED that a bad signature gives; the code and the errno value are
  // what tell a full disk from a file that does not hold.
  EXPECT_EQ(secErr_getLast()->code, SEC_ERR_SYS);
  EXPECT_EQ(secErr_getLast()->subcode, static_cast<unsigned>(ENOSPC)) << secErr_getLast()->desc;
  EXPECT_EQ(ReadFile("/mnt/small/fw.sgn"), content);
  // The unfinished copy must not show up in the folder, so the signed file is the one entry left.
  EXPECT_EQ(Entries("/mnt/small"), std::vector<std::string>{"fw.sgn"});
  umount("/mnt/small");

  // 2097152 bytes against the limit of 1048576. The content is unsigned, yet the error names the
  // size.
  WriteFile("/tmp/big.sgn", std::string(2 << 20, 'b'));
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/big.sgn", "fw.sgn", 0), VFY_FAILED);
  EXPECT_EQ(secErr_getLast()->code, SEC_ERR_SYS);
  EXPECT_EQ(secErr_getLast()->subcode, static_cast<unsigned>(EFBIG));
}

// secd's copy has no name until it replaces the file: a secd killed while it works
// leaves the folder as it was.
TEST_F(SecdTest, secd_killed_mid_verification_leaves_nothing) {
  // 268435456 is 256 MiB. The fixture's limit of 1 MiB would refuse the 32 MiB file used here
  // before any copy was begun.
  WriteFile("/etc/handset/big.conf",
            "root_key = /keys/root.pub\ndevice_key = /keys/device.key\nstate_dir = "
            "/etc/handset/secd-state\nmax_file_size = 268435456\n");
  secd_.signal(SIGTERM);
  secd_.wait();
  secd_ = Start({SECD_BIN, "--config", "/etc/handset/big.conf"});
  // The stopped secd's socket is still there: wait for one that takes datagrams.
  ASSERT_TRUE(handset::WaitUntil([] { return secSock_live(SEC_SRVR_SOCK_PATH) != 0; },
                                 handset::kDefaultWait));
  InstallCtl();
  // Other users may enter a folder of mode 0755, so secd makes a copy instead of cutting the file
  // in place. The test depends on that copy.
  mkdir("/tmp/dl", 0755);
  {
    std::string why;
    secd::Pkey signer;
    ASSERT_TRUE(secd::loadPrivateKey("/keys/signer", &signer, &why)) << why;
    // 32 << 20 = 33554432 bytes, large enough for the copy to stay open while the loop below looks
    // for it.
    std::vector<uint8_t> b(32 << 20, 'f');
    ASSERT_TRUE(secd::appendSignature(signer.get(), "fw.sgn", 0, &b));
    WriteFile("/tmp/dl/fw.sgn",
              std::string_view(reinterpret_cast<const char *>(b.data()), b.size()));
  }
  struct stat before;
  ASSERT_EQ(stat("/tmp/dl/fw.sgn", &before), 0);
  SecReq *r = allocSecReq();
  auto *q = reinterpret_cast<SecVerifyFileReq *>(r->req);
  snprintf(q->file_path, sizeof q->file_path, "/tmp/dl/fw.sgn");
  snprintf(q->expected_name, sizeof q->expected_name, "fw.sgn");
  r->req_len = sizeof *q;
  // The reply is not waited for: secd works on the file while the test watches its descriptors.
  ASSERT_EQ(sendSecReq(r, SEC_REQ_VERIFY_FILE, 10), 0);
  // Killed once its copy is open: an unnamed file of the folder among its descriptors.
  const std::string fds = "/proc/" + std::to_string(secd_.pid()) + "/fd";
  const bool copying = handset::WaitUntil(
      [&] {
        for (const std::string &fd : Entries(fds.c_str())) {
          char target[256] = {};
          // Linux shows an unnamed file as its folder followed by '#' and the inode number;
          // "/tmp/dl/#" is 9 characters. readlink adds no NUL, so the zeroed buffer keeps its last
          // byte free for one.
          if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
              strncmp(target, "/tmp/dl/#", 9) == 0)
            return true;
        }
        return false;
      },
      handset::Millis(5000));
  // SIGKILL cannot be caught, so secd gets no chance to tidy up. What the folder holds afterwards
  // is what the way of copying alone guarantees.
  secd_.signal(SIGKILL);
  secd_.wait();
  freeSecReq(r);
  EXPECT_TRUE(copying) << "secd was seen writing its copy";
  EXPECT_EQ(Entries("/tmp/dl"), std::vector<std::string>{"fw.sgn"});
  struct stat after;
  ASSERT_EQ(stat("/tmp/dl/fw.sgn", &after), 0);
  // The same inode shows that the file was not replaced, and the same size that it was not cut to
  // its payload.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_size, before.st_size);
}

// A requester may name a folder it holds open as /proc/PID/fd/N, and only its own; a
// path that fills its field (cut on the way) is never looked at.
TEST_F(SecdTest, descriptor_paths_only_of_the_sender_and_no_cut_paths) {
  InstallCtl();
  mkdir("/tmp/stage", 0700);
  WriteFile("/tmp/in", "staged firmware");
  Tool({"sign", "--key", "/keys/signer", "--name", "fw.sgn", "/tmp/in", "/tmp/stage/f"});
  const std::string content = ReadFile("/tmp/stage/f");
  const int dir = open("/tmp/stage", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // Another process holding the same folder open.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child inherits the folder under the same descriptor number, so its /proc path differs from
  // the test's own in the process id alone and names the same folder.
  const pid_t holder = fork();
  if (holder == 0) {
    char c;
    // The child must close its copy of the writing end, or its read would never see the end of the
    // pipe and the process would wait for itself.
    close(ready[1]);
    _exit(read(ready[0], &c, 1) >= 0 ? 0 : 1);  // until the test closes its end
  }
  close(ready[0]);
  const std::string mine = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(dir);
  const std::string theirs = "/proc/" + std::to_string(holder) + "/fd/" + std::to_string(dir);
  const std::string secds = "/proc/" + std::to_string(secd_.pid()) + "/fd/" + std::to_string(dir);
  struct Case {
    const char *what;
    std::string path;
  };
  // Most of these paths could lead to the same signed file, so it is the form of the path or the
  // process it names that is refused. The last two test the form itself: one component after the
  // descriptor number, and a number that is really a number.
  const Case refusedCases[] = {
      {"another process's descriptor", theirs + "/f"},
      {"secd's own descriptor", secds + "/f"},
      {"secd's own, as self", "/proc/self/fd/" + std::to_string(dir) + "/f"},
      {"secd's own, through /dev/fd", "/dev/fd/" + std::to_string(dir) + "/f"},
      {"another process's folders", "/proc/" + std::to_string(holder) + "/cwd/tmp/stage/f"},
      {"a name below the folder's name", mine + "/x/f"},
      {"no descriptor number", "/proc/" + std::to_string(getpid()) + "/fd/x/f"},
  };
  for (const Case &c : refusedCases) {
    SCOPED_TRACE(c.what);
    // Sent raw so that secd's own rule is what gets tested, not a check in the client library.
    const Verified v = RawVerify(c.path, "fw.sgn");
    EXPECT_EQ(v.result, VFY_FAILED);
    EXPECT_EQ(v.errcode, SEC_ERR_INTERNAL) << v.desc;
    EXPECT_EQ(v.errsubcode, SEC_INT_NOT_ALLOWED);
    EXPECT_EQ(ReadFile("/tmp/stage/f"), content);
  }
  // A path of 128 bytes with no end in its field: what it names is never checked.
  const std::string cut = "/tmp/stage/" + std::string(128 - 11, 'c');
  // "/tmp/stage/" is 11 characters and 117 more make 128, the length copied without a NUL. The
  // sub-code differs from the one above: this is a malformed request, not a path that is not
  // allowed.
  const Verified v = RawVerify(cut, "fw.sgn", 128);
  EXPECT_EQ(v.result, VFY_FAILED);
  EXPECT_EQ(v.errcode, SEC_ERR_INTERNAL);
  EXPECT_EQ(v.errsubcode, SEC_INT_BAD_REQ);
  // The requester's own folder handle: verified and replaced through it.
  EXPECT_EQ(secReq_Auth_N_Decr((mine + "/f").c_str(), "fw.sgn", 0), VFY_SUCCESS)
      << secErr_getLast()->desc;
  // Success through the descriptor path changes the real file in the folder, and the listing after
  // it shows that nothing was left beside it.
  EXPECT_EQ(ReadFile("/tmp/stage/f"), "staged firmware");
  EXPECT_EQ(Entries("/tmp/stage"), std::vector<std::string>{"f"});
  // Closing the writing end ends the child's read and lets it exit. It has to come before waitpid,
  // which would otherwise wait for a child that is still waiting for the test.
  close(ready[1]);
  waitpid(holder, nullptr, 0);
  close(dir);
}

}  // namespace
