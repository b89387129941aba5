// tftpfetch, the command-line requester, against the production daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include "daemon_fixture.h"
#include "scripted_secd.h"

namespace tftpdtest {
namespace {

// Runs the real command-line program as a child process and checks its exit status and its exact
// words. Requests pass from it to a production daemon, which asks a scripted secd inside the test
// about servers and signatures, then starts a transfer that is either real or played from a
// script. The platform settings and the scripted secd are set up before the daemon starts. Where
// timing matters, a "hold" transfer runs until the test writes its gate file, so a test first sees
// the expected line and then lets the transfer go on.
class TftpfetchTest : public DaemonTest {
 protected:
  struct Run {
    // 0 is a success, 1 a fetch or query that failed, 2 bad arguments or no daemon, and -1 a
    // program that did not exit normally within the wait.
    int code;
    std::string out, err;
  };
  Run Tftpfetch(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {TFTPFETCH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    handset::Process p = Start(argv);
    const auto st = p.wait(handset::Millis(20000));
    return {st.exited ? st.code : -1, p.output(), p.errors()};
  }
};

TEST_F(TftpfetchTest, arguments_and_a_missing_daemon) {
  const Run help = Tftpfetch({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: tftpfetch [options] REMOTE LOCAL"), std::string::npos);
  // No daemon runs yet, so these rows depend on the arguments alone: too few or too many names, a
  // server number out of range, options that exclude each other, a priority that is no number, a
  // query with a file name, an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"only-remote"},
      {"a", "b", "c"},
      {"--server", "2"},
      {"-s", "-e", "a", "b"},
      {"-p", "high", "a", "b"},
      {"--server", "0", "a"},
      {"--bogus"},
  };
  for (const auto &args : bad) {
    const Run r = Tftpfetch(args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("tftpfetch: "), std::string::npos);
  }
  // One mistake, one line naming it, then the pointer to --help.
  struct Mistake {
    std::vector<std::string> args;
    const char *line;
  };
  for (const Mistake &m :
       {Mistake{{"--bogus"}, "tftpfetch: unknown option '--bogus'"},
        Mistake{{"-x", "a", "b"}, "tftpfetch: unknown option '-x'"},
        Mistake{{"a", "b", "--priority"}, "tftpfetch: option '--priority' needs a value"}}) {
    const Run r = Tftpfetch(m.args);
    EXPECT_EQ(r.code, 2);
    // The whole error output is compared, so a second complaint about the same mistake would fail
    // here.
    EXPECT_EQ(r.err, std::string(m.line) + "\nTry 'tftpfetch --help'.\n");
  }
  const Run none = Tftpfetch({"cfg.xml", "/tmp/cfg.xml"});
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("the fetch daemon is not running (no socket at "
                          "/var/tmp/tftpClientSock); start it as root"),
            std::string::npos)
      << none.err;
  // A stopped daemon leaves its socket behind: still no daemon, still exit 2.
  daemon_ = StartDaemon();
  daemon_.signal(SIGTERM);
  // The daemon must be gone before the program runs, or the request could still reach a process
  // that is shutting down.
  daemon_.wait();
  ASSERT_TRUE(Exists(TFTP_CLIENT_SOCK_PATH));
  // A fetch and a server query must both recognise the leftover socket and give the same advice.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"cfg.xml", "/tmp/cfg.xml"},
                                               std::vector<std::string>{"--server", "0"}}) {
    const Run stale = Tftpfetch(args);
    EXPECT_EQ(stale.code, 2) << stale.err;
    EXPECT_EQ(stale.err,
              "tftpfetch: the fetch daemon is not running (/var/tmp/tftpClientSock is left from an "
              "earlier run); start it as root with the handset's init script (S50tftpclient "
              "start), or bring up a development handset with handset-up\n");
  }
}

// A failure says first what most likely went wrong, then the status and its text: the
// real transfer program and tftpd-hpa. A missing folder reads the same for root and for
// another user (whose request the daemon refuses before it writes).
TEST_F(TftpfetchTest, a_failure_names_its_likely_cause) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
  handset::Process tftpd =
      Start({"/usr/sbin/in.tftpd", "-L", "-a", "127.0.0.2:69", "-s", "-u", "nobody", "/srv/tftp"});
  ASSERT_TRUE(handset::WaitUntil(
      [] { return ReadFile("/proc/net/udp").find("0200007F:0045") != std::string::npos; },
      handset::Millis(3000)));
  mkdir("/tmp/ro", 0755);
  // Permission bits would not stop root from writing; a read-only mount does.
  ASSERT_EQ(mount("tmpfs", "/tmp/ro", "tmpfs", MS_RDONLY, "size=4k"), 0);
  mkdir("/tmp/dir", 0755);
  // A plain file used as a path component makes the lookup fail as "not a folder" rather than as
  // missing.
  WriteFile("/tmp/file", "x");
  daemon_ = StartDaemon();
  const std::string text = " (status 15: Problem writing the file - see errno for more detail)\n";
  struct Case {
    const char *local, *cause;
  };
  for (const Case c : {Case{"/tmp/missing/cfg.xml", "the folder /tmp/missing does not exist"},
                       Case{"/tmp/file/cfg.xml", "/tmp/file is not a folder"},
                       Case{"/tmp/ro/cfg.xml", "/tmp/ro is on a read-only file system"},
                       Case{"/tmp/dir", "/tmp/dir is a folder: name a file in it"}}) {
    const Run r = Tftpfetch({"cfg.xml", c.local});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("tftpfetch: cfg.xml: ") + c.cause + text);
  }
  // The same two causes asked for by another user: the wording stays, but the status is 9 instead
  // of 15 because the request is turned down before any write.
  for (const Case c : {Case{"/tmp/missing/cfg.xml", "the folder /tmp/missing does not exist"},
                       Case{"/tmp/file/cfg.xml", "/tmp/file is not a folder"}}) {
    // Opened before the switch of user and inherited by the child. O_TRUNC drops the text of the
    // row before, so each comparison sees one run's output.
    const int err = open("/tmp/nobody.err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(err, 0);
    EXPECT_EQ(handset::RunAsNobody([&] {
                dup2(err, 2);
                execl(TFTPFETCH_BIN, TFTPFETCH_BIN, "cfg.xml", c.local,
                      static_cast<char *>(nullptr));
                // Reached only when execl fails; 127 then differs from the expected 1 and is not
                // mistaken for the program's own failure.
                return 127;
              }),
              1);
    close(err);
    EXPECT_EQ(ReadFile("/tmp/nobody.err"),
              std::string("tftpfetch: cfg.xml: ") + c.cause +
                  " (status 9: Incomplete list of arguements passed to tftp)\n");
  }
}

// With every server silent the daemon has tried each in turn: the failure says so.
TEST_F(TftpfetchTest, no_server_answering_is_said_so) {
  // The test starts no TFTP server at either address; the short timeout and single retry keep the
  // real part of the wait brief.
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2 127.0.0.3\n"
      "tftp.timeout_ms = 100\ntftp.retries = 1\n");
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  // The daemon's pause before it tries the servers again passes on its clock alone.
  daemon_ = StartDaemon({"LD_PRELOAD=" FAIL_CALL_LIB, "SKIP_SLEEPS=/tmp/paused",
                         "ASAN_OPTIONS=verify_asan_link_order=0"});
  const Run r = Tftpfetch({"cfg.xml", "/tmp/cfg.xml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tftpfetch: cfg.xml: no server answered, each tried in turn: they may be down or "
            "unreachable (status 11: Exceeded Max number of retries)\n");
  // One 4 s pause (less what passed for real meanwhile).
  const int paused = atoi(ReadFile("/tmp/paused").c_str());
  EXPECT_LE(paused, 4000);
  EXPECT_GT(paused, 3000);
}

// At a terminal the wait is shown: another request ahead, then this fetch's progress;
// Ctrl-C ends the wait, says the daemon goes on, and leaves no endpoint. Each transfer
// lasts until the test has seen what it shows.
TEST_F(TftpfetchTest, a_terminal_sees_the_wait) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  WriteFile("/srv/tftp/cfg.xml", "<config/>\n");
  // One gate for each transfer, in order: the request ahead, the fetch that is watched to its end,
  // and the one that is interrupted.
  FakeTransfers({"hold /tmp/gate-1", "hold /tmp/gate-2", "hold /tmp/gate-3"});
  daemon_ = StartDaemon();
  Requester first("/tmp/first-req");
  first.Send(FetchRequest("cfg.xml", "/tmp/first.xml", 0, 0));  // ahead, no reply wanted
  // The progress file shows that the first transfer is running, so the program started next is
  // sure to find the daemon busy.
  ASSERT_TRUE(WaitForFile("/run/tftp.progress"));
  // script gives its command a pseudo-terminal, which the progress display needs; -e hands the
  // command's exit status on, and the recording itself goes to /dev/null.
  handset::Process p = Start({"/usr/bin/script", "-qec",
                              std::string(TFTPFETCH_BIN) + " cfg.xml /tmp/cfg.xml", "/dev/null"});
  // Searches all output so far, so a line counts even after a later one has been drawn over it on
  // the terminal.
  const auto shows = [&p](const std::string &text) {
    return handset::WaitUntil([&] { return p.output().find(text) != std::string::npos; },
                              handset::kDefaultWait);
  };
  EXPECT_TRUE(
      shows("tftpfetch: the fetch daemon is busy with another request (/tmp/first.xml); waiting"))
      << p.output();
  WriteFile("/tmp/gate-1", "");
  // Percentage, bytes, rate and time left, then the whole at 100 % with the time it took.
  EXPECT_TRUE(shows(" of 1 KiB  ")) << p.output();
  // Opened only after a progress line was seen; released earlier, the transfer could end without
  // showing one.
  WriteFile("/tmp/gate-2", "");
  const auto st = p.wait(handset::Millis(15000));
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  const std::string shown = p.output();
  EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
  // The carriage return marks a line redrawn in place. The text stops at "0:0" because the last
  // digit depends on how long the run took.
  const size_t whole = shown.find("\rtftpfetch: cfg.xml: 100%  1 KiB in 0:0");
  ASSERT_NE(whole, std::string::npos) << shown;
  EXPECT_LT(whole, shown.find("fetched cfg.xml into /tmp/cfg.xml")) << shown;

  // Ctrl-C during the third fetch.
  handset::Process q =
      Start({"/usr/bin/script", "-qec",
             std::string("exec ") + TFTPFETCH_BIN + " cfg.xml /tmp/c.xml", "/dev/null"});
  ASSERT_TRUE(WaitForFile("/run/tftp.progress"));
  // The process started here is script, not the program under it, so the pid to interrupt and to
  // look for in the endpoint's name has to come from /proc.
  pid_t fetchPid = 0;
  for (int tries = 0; tries < 100 && fetchPid == 0; ++tries) {
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      // Only all-digit entries are processes. comm holds the name and a newline, and the first
      // fetch has already been waited for, so the match is the new one.
      if (name.find_first_not_of("0123456789") == std::string::npos &&
          ReadFile("/proc/" + name + "/comm") == "tftpfetch\n")
        fetchPid = std::stoi(name);
    }
    // 100 tries with 20 ms between them give the program about 2 s to appear.
    if (fetchPid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(fetchPid, 0);
  ASSERT_EQ(kill(fetchPid, SIGINT), 0);
  const auto qs = q.wait();
  // 130 is 128 plus 2, the number of SIGINT: the usual status for a command ended by Ctrl-C.
  EXPECT_TRUE(qs.exited && qs.code == 130) << qs.describe();
  EXPECT_NE(q.output().find(
                "tftpfetch: stopped waiting; the fetch daemon completes the fetch it started"),
            std::string::npos)
      << q.output();
  // The client names its endpoint after its own pid, so the interrupted program's pid gives the
  // path that must be gone.
  EXPECT_FALSE(Exists("/usr/tmp/" + std::to_string(fetchPid))) << "no endpoint left";
  for (const auto &e : std::filesystem::directory_iterator("/usr/tmp"))
    ADD_FAILURE() << "left in /usr/tmp: " << e.path() << " (the endpoint's private name too goes)";
  // The daemon handles one request at a time: while the third transfer is held, the quiet fetch
  // below would wait behind it.
  WriteFile("/tmp/gate-3", "");  // the daemon completes the third

  // Quiet: the outcome alone, by exit status.
  FakeTransfers({"copy"});
  const Run quiet = Tftpfetch({"-q", "cfg.xml", "/tmp/q.xml"});
  EXPECT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// A signed fetch at a terminal: its own transfer's progress (the staging file is this
// fetch's), "secd verifies it" while secd works, then the whole, verified. The transfer
// lasts until its line is seen, secd's check until its line is.
TEST_F(TftpfetchTest, a_terminal_sees_a_signed_fetch_verified) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  // Declared before secd, whose handler refers to it, so it is destroyed after secd. It is atomic
  // because the handler polls it while the test goes on.
  std::atomic<bool> verifyingSeen{false};
  scripted::ScriptedSecd secd(
      [&verifyingSeen](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
        const auto *h = reinterpret_cast<const SecReqHdr *>(req);
        // The lookup is answered at once and names a secure server; whatever else arrives is taken
        // as the request to verify the file.
        if (h->req_type == SEC_REQ_LOOKUP_SRVR) {
          scripted::answerLookup(SRVR_SECURE, s, req);
          return;
        }
        // At most 500 × 10 ms, about 5 s: should the line never show, secd still answers and the
        // test fails on its expectation instead of hanging.
        for (int i = 0; i < 500 && !verifyingSeen; ++i)  // a large file's check
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.reply(req, sizeof(SecVerifyFileRep), [](unsigned char *rep) {
          reinterpret_cast<SecVerifyFileRep *>(rep)->vfy_result = VFY_SUCCESS;
        });
      });
  // The server's copy carries the .sgn suffix, while the command below asks for plain fw.bin.
  WriteFile("/srv/tftp/fw.bin.sgn", "signed");
  FakeTransfers({"hold /tmp/gate"});
  daemon_ = StartDaemon();
  handset::Process p = Start({"/usr/bin/script", "-qec",
                              std::string(TFTPFETCH_BIN) + " -s fw.bin /tmp/fw.bin", "/dev/null"});
  const auto shows = [&p](const std::string &text) {
    return handset::WaitUntil([&] { return p.output().find(text) != std::string::npos; },
                              handset::kDefaultWait);
  };
  // The fetch's own progress must be on screen before the gate opens, or the transfer could finish
  // unseen.
  EXPECT_TRUE(shows("\rtftpfetch: fw.bin:  ")) << p.output();
  WriteFile("/tmp/gate", "");
  EXPECT_TRUE(shows("; secd verifies it")) << p.output();
  // Set only once the line was seen: this lets secd answer, and an earlier answer could replace
  // the line before the test looks.
  verifyingSeen = true;
  const auto st = p.wait(handset::Millis(15000));
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  const std::string shown = p.output();
  // Nothing runs ahead of this fetch, so its own transfer must not be reported as another request.
  EXPECT_EQ(shown.find("busy"), std::string::npos) << shown;
  const size_t verifying = shown.find(": 100%  1 KiB in 0:0");
  ASSERT_NE(verifying, std::string::npos) << shown;
  // The search starts at the 100% line, so a verifying note printed before the transfer was
  // complete would not count.
  EXPECT_NE(shown.find("; secd verifies it", verifying), std::string::npos) << shown;
  const size_t verified = shown.find("; verified");
  ASSERT_NE(verified, std::string::npos) << shown;
  EXPECT_LT(verified, shown.find("fetched fw.bin into /tmp/fw.bin")) << shown;
}

// Refusals name their cause, and come before anything is fetched where they can.
TEST_F(TftpfetchTest, refusals_name_their_cause) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  daemon_ = StartDaemon();
  // The transfer's exit code becomes the fetch status: 24 here returns as status 24 in the
  // message, while the program itself exits with 1.
  FakeTransfers({"exit 24"});
  Run r = Tftpfetch({"big.bin", "/tmp/big.bin"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "tftpfetch: big.bin: secd verifies files up to its max_file_size (secd.conf; 64 MiB by "
            "default), and nothing was kept (status 24: Signed file is larger than secd "
            "verifies)\n");
  ASSERT_EQ(mkdir("/tmp/d", 0755), 0);
  // This transfer would succeed if it were started, so the failures below can come only from the
  // refusal of the folder.
  FakeTransfers({"copy"});
  // With and without the trailing slash the path names the same folder; the message repeats it as
  // it was typed.
  for (const char *local : {"/tmp/d", "/tmp/d/"}) {
    r = Tftpfetch({"cfg.xml", local});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, std::string("tftpfetch: cfg.xml: ") + local +
                         " is a folder: name a file in it (status 15: Problem writing the file - "
                         "see errno for more detail)\n");
    // An empty log shows that the refusal came before a transfer was started, not after a file had
    // been fetched in vain.
    EXPECT_TRUE(TransferLog().empty()) << "something was fetched";
  }
}

TEST_F(TftpfetchTest, fetches_and_queries) {
  WritePlatformConf("network.readable = yes\nnetwork.first_pair = 127.0.0.2\n");
  scripted::ScriptedSecd secd([](scripted::ScriptedSecd &s, const unsigned char *req, ssize_t) {
    scripted::answerLookup(SRVR_NONSECURE, s, req);
  });
  // Used up in order by the three fetches below: a success, a missing file, and a signed file that
  // arrives from a non-secure server.
  FakeTransfers({"exit 0", "exit 2", "exit 0"});
  daemon_ = StartDaemon();
  Run r = Tftpfetch({"-p", "3", "cfg.xml", "/tmp/cfg.xml"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "fetched cfg.xml into /tmp/cfg.xml\n");
  // The final 3 is the value given with -p, carried through the request to the transfer's
  // arguments.
  EXPECT_EQ(TransferLog().at(0), "-s 127.0.0.2 cfg.xml ./cfg.xml 3");
  r = Tftpfetch({"missing", "/tmp/m"});
  EXPECT_EQ(r.code, 1);
  // Status 2 has no likelier cause to put first, so the message leads with the status and adds its
  // text in brackets.
  EXPECT_EQ(r.err, "tftpfetch: missing: status 2 (File not found)\n");
  // The transfer succeeds and the file stays, but the lookup named a non-secure server, so the
  // status is 20 and the program exits with 1.
  r = Tftpfetch({"-s", "fw", "/tmp/fw"});
  EXPECT_EQ(r.code, 1) << "a signed file from a non-secure server is not a success";
  EXPECT_EQ(r.err,
            "tftpfetch: fw: no trust list names the server, so /tmp/fw holds the file unverified "
            "(status 20: Signed file was requested, but a secure server could not be found)\n");
  r = Tftpfetch({"--server", "0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "server 0: 127.0.0.2 (status 0: No Error)\n");
  // first_pair holds a single address, which fills slot 0 and leaves slot 1 empty.
  r = Tftpfetch({"--server", "1"});
  EXPECT_EQ(r.code, 1) << "an empty slot";
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tftpfetch: server 1: none; the platform's settings name no server 1\n");
  // A query behind a running fetch says that it waits, then answers. The fetch lasts
  // until the query has said so.
  WriteFile("/srv/tftp/big", std::string(1000, 'x'));
  FakeTransfers({"hold /tmp/gate"});
  handset::Process fetch = Start({TFTPFETCH_BIN, "big", "/tmp/big"});
  // The fetch must be under way before the query starts, or the query could be answered first and
  // never report a wait.
  ASSERT_TRUE(
      handset::WaitUntil([&] { return Exists("/run/tftp.progress"); }, handset::Millis(5000)));
  const std::string waits =
      "tftpfetch: the fetch daemon is busy with another request; waiting for it (at most "
      "300 s)\n";
  handset::Process query = Start({TFTPFETCH_BIN, "--server", "0"});
  EXPECT_TRUE(handset::WaitUntil([&] { return query.errors() == waits; }, handset::kDefaultWait))
      << query.errors();
  WriteFile("/tmp/gate", "");
  const auto qs = query.wait(handset::Millis(20000));
  EXPECT_TRUE(qs.exited && qs.code == 0) << qs.describe();
  // Still exactly the one notice: waiting longer does not repeat it, and the answer goes to
  // standard output.
  EXPECT_EQ(query.errors(), waits);
  EXPECT_EQ(query.output(), "server 0: 127.0.0.2 (status 0: No Error)\n");
  EXPECT_TRUE(fetch.wait().exited);
}

}  // namespace
}  // namespace tftpdtest
