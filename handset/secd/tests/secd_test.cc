// The reference secd, production binary in a sandbox, driven through the client library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fetch_client/fetch_client.h"
#include "fetch_daemon/tftp_client_msg.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_api.h"
#include "testkit.h"

namespace {

class SecdTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    log_setProgName("secdtest");
    mkdir("/etc/handset", 0755);
    mkdir("/keys", 0700);
    for (const char *k : {"root", "signer", "stranger"})
      Tool({"genkey", std::string("/keys/") + k});
    Tool({"genkey", "--device", "/keys/device.key"});
    Tool({"genkey", "--device", "/keys/other-device.key"});
    WriteFile("/etc/handset/secd.conf",
              "root_key = /keys/root.pub\ndevice_key = /keys/device.key\nstate_dir = "
              "/etc/handset/secd-state\n"
              "max_file_size = 1048576\n");
    secd_ = Start({SECD_BIN});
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
    std::vector<std::string> args = {"ctl", "--key", key, "--version", std::to_string(version)};
    for (const auto &s : servers) args.insert(args.end(), {"--server", s});
    args.insert(args.end(), {"--signer", "/keys/signer.pub", "/usr/tmp/CTLFile.tlv"});
    Tool(args);
  }
  struct Update {
    int status, result, errcode;
    std::string desc;
  };
  static Update SendCtlUpdate() {
    SecReq *r = allocSecReq();
    r->req_len = SEC_REQ_HDR_SIZE;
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
  void InstallCtl(const std::vector<std::string> &servers = {"127.0.0.2", "127.0.0.3"}) {
    OfferCtl(1, servers);
    ASSERT_EQ(SendCtlUpdate().result, CTL_UPD_OK_INITIAL);
  }
  handset::Process secd_;
};

TEST_F(SecdTest, genkey_keeps_an_existing_key_unless_forced) {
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
    argv.push_back("--force");
    Tool(std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_NE(ReadFile(args.back()), before) << "replaced when forced";
  }
}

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
  EXPECT_TRUE(secd_.running());
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE) << "the first secd still serves";
}

// The check secd makes, by hand and offline: the file is never touched.
TEST_F(SecdTest, secd_tool_verifies_offline_and_writes_nothing) {
  OfferCtl(1, {"127.0.0.2"});
  WriteFile("/tmp/in", "firmware\n");
  Tool({"sign", "--key", "/keys/signer", "/tmp/in", "/tmp/fw.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  std::string flipped = ReadFile("/tmp/fw.sgn");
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
  const Case cases[] = {
      {cmd({"/tmp/fw.sgn", "fw.sgn"}), 0, "/tmp/fw.sgn: signature holds\n"},
      {cmd({"--device", "/keys/device.key", "/tmp/fw.enc.sgn", "fw.enc.sgn"}), 0,
       "/tmp/fw.enc.sgn: signature holds, decrypts\n"},
      {cmd({"/tmp/fw.enc.sgn", "fw.enc.sgn"}), 1, "/tmp/fw.enc.sgn: does not decrypt: "},
      {cmd({"/tmp/flipped.sgn", "fw.sgn"}), 1, "/tmp/flipped.sgn: refused: bad signature\n"},
      {cmd({"/tmp/fw.sgn", "other.sgn"}), 1,
       "/tmp/fw.sgn: refused: signed for another name (fw.sgn)\n"},
  };
  const std::string sgn = ReadFile("/tmp/fw.sgn"), enc = ReadFile("/tmp/fw.enc.sgn");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[5]);
    std::vector<std::string> argv = {SECD_TOOL_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe() << p.errors();
    EXPECT_EQ(p.output().rfind(c.out, 0), 0u) << p.output();
  }
  EXPECT_TRUE(ReadFile("/tmp/fw.sgn") == sgn && ReadFile("/tmp/fw.enc.sgn") == enc)
      << "nothing written";
}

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
  EXPECT_TRUE(Exists("/tmp/a.sgn") && Exists("/tmp/b.sgn"));
}

TEST_F(SecdTest, socket_is_for_its_owner_only) {
  struct stat st;
  ASSERT_EQ(lstat(SEC_SRVR_SOCK_PATH, &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(SecdTest, lookup_follows_the_ctl) {
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE)
      << "no CTL: the handset runs unsecured";
  WriteHosts("127.0.0.1 localhost\n127.0.0.4 tftp.handset.test\n");
  InstallCtl({"127.0.0.2", "tftp.handset.test"});
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_SECURE);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.4", 1), SRVR_SECURE) << "a name in the CTL, resolved";
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", 1), SRVR_NOT_FOUND);
  CtlItem item;
  ASSERT_EQ(secReq_getCTLItem(0, &item), 0);
  EXPECT_EQ(item.has_item, 1);
  EXPECT_EQ(item.item_type, 3);
  EXPECT_STREQ(item.ip_address, "127.0.0.2");
  ASSERT_EQ(secReq_getCTLItem(1, &item), 0);
  EXPECT_STREQ(item.dns_name, "tftp.handset.test");
  ASSERT_EQ(secReq_getCTLItem(2, &item), 0);
  EXPECT_EQ(item.has_item, 0);
  EXPECT_EQ(secReq_CTLdelete(), 0);
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE);
}

TEST_F(SecdTest, ctl_update_results) {
  Update u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED_NO_CTL);
  EXPECT_EQ(u.errcode, SEC_ERR_TFTP) << "the file is missing";
  OfferCtl(1, {"127.0.0.2"}, "/keys/stranger");
  u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED_NO_CTL);
  EXPECT_EQ(u.desc, "not signed by the expected key");
  OfferCtl(2, {"127.0.0.2"});
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_OK_INITIAL);
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_OK) << "the same CTL again";
  OfferCtl(3, {"127.0.0.2", "127.0.0.3"});
  EXPECT_EQ(SendCtlUpdate().result, CTL_UPD_UPDATED);
  OfferCtl(2, {"127.0.0.9"});
  u = SendCtlUpdate();
  EXPECT_EQ(u.result, CTL_UPD_FAILED) << "a replayed older CTL";
  EXPECT_EQ(u.desc, "CTL not newer than the installed one");
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.3", 1), SRVR_SECURE) << "the installed CTL stays";
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.9", 1), SRVR_NOT_FOUND);
  unlink("/usr/tmp/CTLFile.tlv");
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

TEST_F(SecdTest, verification_results) {
  InstallCtl();
  const std::string payload = "firmware image\n" + std::string(5000, 'x');
  WriteFile("/tmp/in", payload);
  Tool({"sign", "--key", "/keys/signer", "/tmp/in", "/tmp/fw.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/other-device.key", "--name",
        "fw.enc.sgn", "/tmp/in", "/tmp/other.enc.sgn"});
  Tool({"sign", "--key", "/keys/stranger", "--name", "fw.sgn", "/tmp/in", "/tmp/stranger.sgn"});
  Tool({"sign", "--key", "/keys/signer", "--name", "cfg.sgn", "/tmp/in", "/tmp/cfg.sgn"});
  const std::string sgn = ReadFile("/tmp/fw.sgn"), enc = ReadFile("/tmp/fw.enc.sgn");
  std::string flipped = sgn;
  flipped[3] ^= 1;
  std::string big = std::string(2 << 20, 'b');

  struct Case {
    const char *what;
    std::string content;
    const char *name;
    int isEncr;
    int result;
    bool replaced;  // the file now holds the payload
  };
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
  struct stat target;
  ASSERT_EQ(stat("/tmp/target.sgn", &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0600u) << "no mode change through the link";
  secReq_CTLdelete();
  WriteFile("/tmp/dl", sgn);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/dl", "fw.sgn", 0), VFY_FAILED) << "no CTL, nothing verifies";
}

TEST_F(SecdTest, device_key_readable_by_others_is_not_used) {
  InstallCtl();
  WriteFile("/tmp/in", "secret payload");
  Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "/tmp/in",
        "/tmp/fw.enc.sgn"});
  chmod("/keys/device.key", 0644);
  EXPECT_EQ(secReq_Auth_N_Decr("/tmp/fw.enc.sgn", "fw.enc.sgn", 1), DECR_FAILED);
  EXPECT_NE(std::string(secErr_getLast()->desc).find("device key not private"), std::string::npos)
      << secErr_getLast()->desc;
}

TEST_F(SecdTest, unsupported_and_malformed_requests) {
  SecReq *r = allocSecReq();
  r->req_len = 20;
  EXPECT_EQ(sendSecReq(r, SEC_REQ_RAND_BYTES, 5), 0);
  EXPECT_EQ(recvSecRep(r), 1);
  const auto *h = reinterpret_cast<const SecRepHdr *>(r->rep);
  EXPECT_EQ(h->errcode, SEC_ERR_INTERNAL);
  EXPECT_EQ(h->errsubcode, SEC_INT_UNSUPPORTED);
  freeSecReq(r);
  // A request shorter than its type needs gets no answer (and leaves secd running).
  r = allocSecReq();
  r->req_len = 30;
  EXPECT_EQ(sendSecReq(r, SEC_REQ_LOOKUP_SRVR, 1), 0);
  EXPECT_EQ(recvSecRep(r), 1);
  EXPECT_EQ(secErr_getLast()->subcode, static_cast<unsigned>(SEC_INT_TIMEOUT));
  freeSecReq(r);
  EXPECT_TRUE(WaitForSyslog("dropped a request of type 4: 30 bytes, 84 needed"));
  EXPECT_TRUE(secd_.running());
  EXPECT_EQ(secReq_LookupSrvr("127.0.0.2", 1), SRVR_NONSECURE);
}

// The whole road: the CTL fetched through the fetch daemon from tftpd-hpa, then a
// signed and an encrypted fetch verified by secd.
TEST_F(SecdTest, ctl_update_and_verified_fetches_through_the_daemon) {
  mkdir("/srv", 0755);
  mkdir("/srv/tftp", 0755);
  OfferCtl(1, {"127.0.0.2"});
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
  for (int secureType : {1, 2}) {
    int status = -1;
    EXPECT_EQ(GetFileUsingTFTP("fw.bin", "/tmp/fw.bin", 1, secureType, 0, &status), 0);
    EXPECT_EQ(status, 0) << secureType;
    EXPECT_EQ(ReadFile("/tmp/fw.bin"), "signed firmware");
  }
  EXPECT_EQ(secReq_CTLupdate(&tftperr), CTL_UPD_OK);
  daemon.signal(SIGTERM);
  daemon.wait();
}

}  // namespace
