// The transfer program's local side: full disks, unwritable places, arguments, signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <chrono>

#include "tftp_fixture.h"

namespace tftptest {
namespace {

// Gives each test a 64 KiB tmpfs at /mnt/small on top of what TftpTest prepares, so a full or
// read-only file system can be produced at will. The tests run the transfer program against either
// a real server from StartHpa, whose files come from Serve, or a scripted Peer that can fall
// silent at a chosen block. They then judge it from outside, by exit status or ending signal, the
// content at LOCAL, and what Leftovers finds beside it. Mounting needs root.
class LocalTest : public TftpTest {
 protected:
  void SetUp() override {
    TftpTest::SetUp();
    mkdir("/mnt/small", 0755);
    // The result of mkdir is not checked because a missing folder makes this mount fail. A fatal
    // failure in SetUp keeps the test body from running, so no test mistakes a roomy disk for the
    // small one.
    ASSERT_EQ(mount("tmpfs", "/mnt/small", "tmpfs", 0, "size=64k"), 0);
  }
};

// The file is 1048576 bytes and the tmpfs holds 65536, so it can never fit. With tsize the program
// can refuse at once; without it, it finds out only when a write fails. Both ways must end with
// status 4 and the old file untouched.
TEST_F(LocalTest, full_disk_is_4_and_keeps_the_earlier_copy) {
  const std::string content = Pattern(1 << 20, 9);
  Serve("big", content);
  struct Case {
    const char *what;
    std::vector<std::string> serverArgs;
  };
  const Case cases[] = {
      {"announced size too large", {}},
      {"found while writing", {"-r", "tsize"}},  // the server refuses tsize: no early warning
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    handset::Process server = StartHpa("127.0.0.2", c.serverArgs);
    WriteFile("/mnt/small/f", "earlier copy");
    const auto st = Fetch("127.0.0.2", "big", "/mnt/small/f");
    EXPECT_TRUE(st.exited && st.code == 4) << st.describe();
    EXPECT_EQ(ReadFile("/mnt/small/f"), "earlier copy");
    EXPECT_TRUE(Leftovers("/mnt/small").empty());
    // The next round starts another server on the same address, so this one must have ended first.
    server.signal(SIGTERM);
    server.wait();
  }
  // The destination moves out of the small tmpfs, so status 4 now comes from the configured limit:
  // 1048576 bytes against 1000.
  WritePlatformConf("tftp.max_size = 1000\n");
  handset::Process server = StartHpa("127.0.0.2");
  const auto st = Fetch("127.0.0.2", "big", "/tmp/f");
  EXPECT_TRUE(st.exited && st.code == 4) << "larger than the configured limit: " << st.describe();
  EXPECT_FALSE(Exists("/tmp/f"));
}

// A file secd will verify (REMOTE ending in .sgn) and that is larger than secd's limit
// is refused as soon as its size is announced, else as it arrives; other files are not
// limited by it.
TEST_F(LocalTest, a_file_larger_than_secd_verifies_is_24) {
  // The value is hexadecimal and followed by a comment, so the reader of this file must cope with
  // both. 0x1000 is 4096, and the 20000 bytes served exceed it; were the line not understood and
  // the 64 MiB default used, the first two cases would succeed.
  WriteFile("/etc/handset/secd.conf", "# secd\nmax_file_size = 0x1000  # 4 KiB\n");
  const std::string content = Pattern(20000, 3);
  Serve("fw.bin.sgn", content);
  Serve("fw.bin", content);
  struct Case {
    const char *what, *remote;
    std::vector<std::string> serverArgs;
    int code;
  };
  // The last case serves the same bytes under a name without .sgn, which shows that the name, not
  // the size alone, brings secd's limit into play.
  const Case cases[] = {
      {"announced", "fw.bin.sgn", {}, 24},
      {"not announced", "fw.bin.sgn", {"-r", "tsize"}, 24},
      {"not for secd", "fw.bin", {}, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    handset::Process server = StartHpa("127.0.0.2", c.serverArgs);
    // Without this, a file from an earlier round would make the Exists check below meaningless.
    unlink("/tmp/f");
    const auto st = Fetch("127.0.0.2", c.remote, "/tmp/f");
    EXPECT_TRUE(st.exited && st.code == c.code) << st.describe();
    EXPECT_EQ(Exists("/tmp/f"), c.code == 0);
    EXPECT_TRUE(Leftovers("/tmp").empty());
    server.signal(SIGTERM);
    server.wait();
  }
  // Without secd's configuration, its default limit holds: 64 MiB.
  unlink("/etc/handset/secd.conf");
  handset::Process server = StartHpa("127.0.0.2");
  const auto st = Fetch("127.0.0.2", "fw.bin.sgn", "/tmp/f");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
}

TEST_F(LocalTest, unwritable_destination_is_15) {
  handset::Process server = StartHpa("127.0.0.2");
  Serve("f", "content");
  mkdir("/tmp/ro", 0755);
  // Linux ignores MS_RDONLY when a bind mount is first made, so it takes two steps: bind the
  // folder onto itself to make it a mount of its own, then remount that read-only. The rest of
  // /tmp stays writable.
  ASSERT_EQ(mount("/tmp/ro", "/tmp/ro", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  // Read-only and without a free block: still "cannot write", never "disk full".
  WriteFile("/mnt/small/filler", std::string(60 * 1024, 'f'));
  // The filler has to be written before this, since nothing can be written to the tmpfs
  // afterwards.
  ASSERT_EQ(mount(nullptr, "/mnt/small", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  mkdir("/tmp/dir", 0755);
  for (const char *local :
       {"/tmp/ro/f", "/tmp/missing/f", "/tmp/dir", "/proc/x", "/sys/x", "/mnt/small/f"}) {
    SCOPED_TRACE(local);
    const auto st = Fetch("127.0.0.2", "f", local);
    EXPECT_TRUE(st.exited && st.code == 15) << st.describe();
  }
  EXPECT_TRUE(Leftovers("/tmp").empty());
  // A folder as LOCAL is refused before the server is asked for anything.
  for (const char *local : {"/tmp/dir", "/tmp/dir/"}) {
    SCOPED_TRACE(local);
    // The peer only listens, on an address of its own beside the real server's, so its request
    // count tells whether the program sent anything before refusing the folder.
    Peer peer("127.0.0.3", [](Peer &p) { p.Receive(500); });
    const auto st = Fetch("127.0.0.3", "f", local);
    EXPECT_TRUE(st.exited && st.code == 15) << st.describe();
    EXPECT_EQ(peer.requests.load(), 0) << "the server was asked";
  }
}

TEST_F(LocalTest, any_name_that_fits_can_be_fetched) {
  handset::Process server = StartHpa("127.0.0.2");
  Serve("f", "content");
  // Linux allows 255 bytes in one file name. Names of 247, 248 and 255 bytes leave room for eight,
  // seven and no more, so a temporary name made by lengthening LOCAL's would fail at the longest.
  for (size_t len : {247u, 248u, 255u}) {
    const std::string local = "/tmp/" + std::string(len, 'n');
    const auto st = Fetch("127.0.0.2", "f", local);
    EXPECT_TRUE(st.exited && st.code == 0) << len << ": " << st.describe();
    EXPECT_EQ(ReadFile(local), "content");
  }
  EXPECT_TRUE(Leftovers("/tmp").empty());
}

// SIGKILL cannot be caught, so the program gets no chance to tidy up. The folder must already be
// clean at any moment of the transfer, not just after an orderly end.
TEST_F(LocalTest, a_killed_transfer_leaves_nothing_behind) {
  WriteFile("/tmp/keep", "earlier copy");
  std::atomic<bool> written{false};
  Peer peer("127.0.0.3", [&](Peer &p) {
    if (!p.Receive()) return;
    // A full 512-byte block means more is to come; a shorter one would end the transfer and
    // replace the earlier copy.
    p.Send(Data(1, std::string(512, 's')));  // then silence
    if (p.Receive(2000)) written = true;
  });
  handset::Process fetch = Start({"/sbin/tftp", "-s", "127.0.0.3", "f", "/tmp/keep", "0"});
  // Waiting for the acknowledgement makes sure the signal arrives in the middle of the transfer,
  // not before any data was taken.
  ASSERT_TRUE(handset::WaitUntil([&] { return written.load(); }, handset::Millis(3000)));
  fetch.signal(SIGKILL);
  EXPECT_EQ(fetch.wait().signal, SIGKILL);
  EXPECT_TRUE(Leftovers("/tmp").empty());
  EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
}

// LOCAL's folder moved while the file comes: the file is named, renamed and synced in the
// folder it was made in, with the mode a new file gets, and the fetch succeeds; nothing
// appears at the old path.
TEST_F(LocalTest, a_folder_moved_during_the_fetch_gets_the_file) {
  mkdir("/tmp/d", 0755);
  std::atomic<bool> halfway{false}, moved{false};
  Peer peer("127.0.0.3", [&](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Data(1, std::string(512, 'a')));
    if (!p.Receive(2000)) return;
    halfway = true;
    if (!handset::WaitUntil([&] { return moved.load(); }, handset::Millis(3000))) return;
    p.Send(Data(2, "end"));
    p.Receive(2000);
  });
  handset::Process fetch = Start({"/sbin/tftp", "-s", "127.0.0.3", "f", "/tmp/d/f", "0"});
  ASSERT_TRUE(handset::WaitUntil([&] { return halfway.load(); }, handset::Millis(3000)));
  ASSERT_EQ(rename("/tmp/d", "/tmp/moved"), 0);
  moved = true;
  const auto st = fetch.wait();
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/moved/f"), std::string(512, 'a') + "end");
  const mode_t mask = umask(0);
  umask(mask);
  struct stat s;
  ASSERT_EQ(stat("/tmp/moved/f", &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0666u & ~mask) << "the mode a new file gets here";
  EXPECT_FALSE(Exists("/tmp/d"));
  EXPECT_TRUE(Leftovers("/tmp/moved").empty());
}

// Run as root into a folder another user owns: a link that user put at LOCAL, or at the
// name of a temporary file, is replaced, never written through.
TEST_F(LocalTest, links_at_the_destination_are_replaced_not_followed) {
  handset::Process server = StartHpa("127.0.0.2");
  Serve("f", "fetched");
  WriteFile("/tmp/victim", "root only", 0600);
  mkdir("/tmp/drop", 0755);
  ASSERT_EQ(chown("/tmp/drop", 65534, 65534), 0);
  ASSERT_EQ(symlink("/tmp/victim", "/tmp/drop/f"), 0);
  const auto st = Fetch("127.0.0.2", "f", "/tmp/drop/f");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  struct stat s;
  // lstat looks at the name itself. stat would follow a surviving link to the victim and report a
  // regular file either way.
  ASSERT_EQ(lstat("/tmp/drop/f", &s), 0);
  EXPECT_TRUE(S_ISREG(s.st_mode)) << "the link itself was replaced";
  EXPECT_EQ(ReadFile("/tmp/drop/f"), "fetched");
  EXPECT_EQ(ReadFile("/tmp/victim"), "root only");
  ASSERT_EQ(stat("/tmp/victim", &s), 0);
  // The mask drops the file type and keeps the permission bits, so a change of mode made through
  // the link would show as well as a change of content.
  EXPECT_EQ(s.st_mode & 07777, 0600u);
}

// A person at a terminal sees how far a slow fetch is; under the daemon (no terminal)
// nothing is printed. The peer holds the second half until the test has seen the
// progress file, so the fetch is in progress while it looks.
TEST_F(LocalTest, a_slow_fetch_shows_progress_on_a_terminal_only) {
  WritePlatformConf("tftp.blksize = 512\ntftp.windowsize = 1\n");
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "no terminal");
    std::atomic<bool> seen{false};
    Peer peer("127.0.0.3", [&seen](Peer &p) {
      if (!p.Receive()) return;
      // 60 full blocks and the 3 bytes of "end" make 30723 bytes, the total looked for in the
      // progress file; divided by 1024 it is shown as 30 KiB.
      p.Send(Oack({{"tsize", std::to_string(60 * 512 + 3)}}));
      p.ReceiveOnTid();
      for (uint16_t b = 1; b <= 60; ++b) {
        // Only block 31 is held back, after 15360 bytes. The wait is at most 500 times 10 ms,
        // longer than the 3 s the test looks for the file, yet bounded, so the peer ends even if
        // the test fails.
        for (int i = 0; b == 31 && !seen && i < 500; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        p.Send(Data(b, std::string(512, 'p')));
        p.ReceiveOnTid();
      }
      p.Send(Data(61, "end"));
      p.ReceiveOnTid();
    });
    const std::string cmd = "/sbin/tftp -s 127.0.0.3 f /tmp/slow 0";
    // script runs the command on a pseudo-terminal, and its -e passes on the command's exit
    // status, which is checked below. Under sh there is no terminal.
    handset::Process fetch = terminal ? Start({"/usr/bin/script", "-qec", cmd, "/dev/null"})
                                      : Start({"/bin/sh", "-c", cmd});
    // Run as root, the program also keeps its progress in a file for tftpfetch.
    std::string status;
    ASSERT_TRUE(handset::WaitUntil(
        [&] {
          // The file may exist before it has content, so an empty read counts as not yet. The text
          // is kept in status for the check after the wait.
          return Exists("/run/tftp.progress") && !(status = ReadFile("/run/tftp.progress")).empty();
        },
        handset::Millis(3000)));
    // Lets the peer send block 31; it must come before waiting for the fetch to end.
    seen = true;
    EXPECT_NE(status.find(" 30723 /tmp/slow\n"), std::string::npos) << status;
    const auto st = fetch.wait();
    EXPECT_FALSE(Exists("/run/tftp.progress")) << "removed when the fetch ends";
    EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
    const std::string shown = fetch.output() + fetch.errors();
    if (terminal) {
      EXPECT_NE(shown.find("\rtftp: f:  "), std::string::npos) << shown;
      EXPECT_NE(shown.find(" of 30 KiB  "), std::string::npos) << shown;
      EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
      // The last line: the whole, at 100 %, with the time it took.
      EXPECT_NE(shown.find("\rtftp: f: 100%  30 KiB in 0:0"), std::string::npos) << shown;
      EXPECT_EQ(shown.back(), '\n') << shown;
    } else {
      EXPECT_EQ(shown, "");
    }
  }
}

// Run by hand on a terminal, a failure is one line naming its cause; elsewhere the exit
// status alone.
TEST_F(LocalTest, a_failure_at_a_terminal_names_its_cause) {
  handset::Process server = StartHpa("127.0.0.2");
  mkdir("/tmp/dir", 0755);
  struct Case {
    const char *remote, *local, *line;
    int code;
  };
  const Case cases[] = {
      {"missing", "/tmp/m", "tftp: missing: the server answered error 1 (file not found) (exit 2)",
       2},
      {"f", "/tmp/dir", "tftp: f: /tmp/dir is a folder (exit 15)", 15},
  };
  for (const Case &c : cases) {
    for (bool terminal : {true, false}) {
      SCOPED_TRACE(std::string(c.remote) + (terminal ? " on a terminal" : ""));
      // The shell prints the program's status itself, so it appears in the captured text right
      // after any message. The shell's own status is then that of echo, which is why only a normal
      // exit is checked below.
      const std::string cmd = std::string("/sbin/tftp -s 127.0.0.2 ") + c.remote + " " + c.local +
                              " 0; echo \" exit $?\"";
      handset::Process fetch = terminal ? Start({"/usr/bin/script", "-qec", cmd, "/dev/null"})
                                        : Start({"/bin/sh", "-c", cmd});
      EXPECT_TRUE(fetch.wait().exited);
      const std::string shown = fetch.output() + fetch.errors();
      const std::string status = " exit " + std::to_string(c.code);
      // A terminal turns each newline into "\r\n". Without one the whole text must equal the
      // status line, so any message at all fails the test.
      if (terminal)
        EXPECT_NE(shown.find(std::string(c.line) + "\r\n" + status), std::string::npos) << shown;
      else
        EXPECT_EQ(shown, status + "\n");
    }
  }
}

// No server runs here, so status 9 has to come from the arguments alone.
TEST_F(LocalTest, wrong_arguments_are_9) {
  struct Case {
    std::vector<std::string> argv;
    const char *line;  // the first line on standard error
  };
  const Case cases[] = {
      {{"/sbin/tftp"}, "tftp: SERVER, REMOTE, LOCAL and PRIORITY are needed after -s"},
      {{"/sbin/tftp", "-s", "127.0.0.2", "f", "/tmp/f"},
       "tftp: SERVER, REMOTE, LOCAL and PRIORITY are needed after -s"},
      {{"/sbin/tftp", "-x", "127.0.0.2", "f", "/tmp/f", "0"},
       "tftp: the first argument must be -s, not '-x'"},
      {{"/sbin/tftp", "-s", "handset", "f", "/tmp/f", "0"},
       "tftp: SERVER is not a dotted-decimal address: 'handset'"},
      {{"/sbin/tftp", "-s", "127.0.0.2", "", "/tmp/f", "0"}, "tftp: REMOTE is empty"},
      {{"/sbin/tftp", "-s", "127.0.0.2", "f", "", "0"}, "tftp: LOCAL is empty"},
      {{"/sbin/tftp", "-s", "127.0.0.2", "f", "/tmp/f", "high"},
       "tftp: PRIORITY is not a nice value from -20 to 19: 'high'"},
      {{"/sbin/tftp", "-s", "127.0.0.2", "f", "/tmp/f", "0", "extra"},
       "tftp: too many arguments, from 'extra'"},
  };
  for (const Case &c : cases) {
    handset::Process p = Start(c.argv);
    const auto st = p.wait();
    EXPECT_TRUE(st.exited && st.code == 9) << c.argv.size() << " " << st.describe();
    // The whole of standard error is compared, so a second complaint about the same call would
    // fail too.
    EXPECT_EQ(p.errors(), std::string(c.line) + "\nTry 'tftp --help'.\n");
  }
  handset::Process help = Start({"/sbin/tftp", "--help"});
  EXPECT_EQ(help.wait().code, 0);
  EXPECT_NE(help.output().find("usage: tftp -s SERVER REMOTE LOCAL PRIORITY"), std::string::npos);
}

TEST_F(LocalTest, names_beginning_with_a_dash_are_names) {
  handset::Process server = StartHpa("127.0.0.2");
  Serve("-v", "dash");
  // The program inherits this folder, which lets LOCAL be the bare name "-o"; with a path in front
  // it would no longer begin with a dash.
  ASSERT_EQ(chdir("/tmp"), 0);
  const auto st = Fetch("127.0.0.2", "-v", "-o", "5");
  EXPECT_TRUE(st.exited && st.code == 0) << st.describe();
  EXPECT_EQ(ReadFile("/tmp/-o"), "dash");
}

TEST_F(LocalTest, sigterm_removes_the_temporary_file) {
  WriteFile("/tmp/keep", "earlier copy");
  std::atomic<bool> written{false};
  Peer peer("127.0.0.3", [&](Peer &p) {
    if (!p.Receive()) return;
    p.Send(Data(1, std::string(512, 's')));  // then silence
    if (p.Receive(2000)) written = true;     // its acknowledgement: the block is in the file
    p.Receive(2000);
  });
  handset::Process fetch = Start({"/sbin/tftp", "-s", "127.0.0.3", "f", "/tmp/keep", "0"});
  ASSERT_TRUE(handset::WaitUntil([&] { return written.load(); }, handset::Millis(3000)));
  fetch.signal(SIGTERM);
  const auto st = fetch.wait();
  // The program must die of the signal after cleaning up, not exit with a status, so its parent
  // sees what ended it.
  EXPECT_EQ(st.signal, SIGTERM) << st.describe();
  EXPECT_TRUE(Leftovers("/tmp").empty());
  EXPECT_EQ(ReadFile("/tmp/keep"), "earlier copy");
}

TEST_F(LocalTest, runs_at_the_priority_it_is_given) {
  WriteFile("/tmp/keep", "x");
  Peer peer("127.0.0.3", [](Peer &p) { p.Receive(3000); });
  handset::Process fetch = Start({"/sbin/tftp", "-s", "127.0.0.3", "f", "/tmp/keep", "7"});
  // The nice value is read only once a request has arrived, so the program must have set it before
  // sending its first.
  ASSERT_TRUE(handset::WaitUntil([&] { return peer.requests > 0; }, handset::Millis(3000)));
  const std::string stat = ReadFile("/proc/" + std::to_string(fetch.pid()) + "/stat");
  // Field 19 of /proc/PID/stat is the nice value.
  size_t pos = stat.rfind(')');
  // Field 2 is the command name in parentheses and may itself contain spaces or parentheses, so
  // counting starts from the last ')'. Each pass moves to the next space: the first lands before
  // field 3, the seventeenth before field 19, and the number begins one character later.
  int field = 2;
  while (field < 19 && pos != std::string::npos) {
    pos = stat.find(' ', pos + 1);
    ++field;
  }
  EXPECT_EQ(std::stoi(stat.substr(pos + 1)), 7);
  fetch.signal(SIGTERM);
  fetch.wait();
}

}  // namespace
}  // namespace tftptest
