// The free space an update needs beside the copy it replaces, with the production
// programs (tftpClient, the transfer program, tftpd-hpa and the reference secd), in a
// small tmpfs: a signed update its download's size (secd checks the fetched file where it
// lies), an encrypted one its download and the decrypted file. A page less, and the
// update fails with the old copy whole and nothing left beside it. And a caller that
// keeps a descriptor of its fetched file cannot change what is verified: the file is
// refused, since it could no longer be checked in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fetch_client/fetch_client.h"
#include "secd_reqApi/sec_req_api.h"
#include "trusted_handset.h"

namespace tftpdtest {
namespace {

using handset::Entries;

constexpr const char *kSpace = "/mnt/space";
constexpr const char *kDst = "/mnt/space/fw.bin";
constexpr size_t kPage = 4096;
constexpr size_t kSize = 1 << 20;  // the update: 1 MiB, and as much for the old copy

size_t Pages(size_t bytes) {
  return (bytes + kPage - 1) / kPage * kPage;
}

size_t SizeOf(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Bytes of pseudo-random content, different for each seed.
std::string Content(uint32_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    s[i] = static_cast<char>(seed >> 24);
  }
  return s;
}

int Fetch(const char *remote, const char *local, int secureType) {
  int status = -1;
  if (GetFileUsingTFTPWithPriority(remote, local, 1, secureType, 0, 0, &status) != 0) return -1;
  return status;
}

class UpdateSpaceTest : public TrustedHandsetTest {
 protected:
  void SetUp() override {
    TrustedHandsetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartTrustedHandset();
    WriteFile("/tmp/in", Content(1, kSize));
    Tool({"sign", "--key", "/keys/signer", "--name", "fw.bin.sgn", "/tmp/in",
          "/srv/tftp/fw.bin.sgn"});
    Tool({"encrypt", "--key", "/keys/signer", "--device", "/keys/device.key", "--name",
          "fw.bin.enc.sgn", "/tmp/in", "/srv/tftp/fw.bin.enc.sgn"});
    mkdir("/mnt", 0755);
    mkdir(kSpace, 0755);
  }
  void TearDown() override {
    umount2(kSpace, MNT_DETACH);
    TrustedHandsetTest::TearDown();
  }
  // A fresh tmpfs holding the old copy (the caller's) with free bytes free beside it.
  void Mount(size_t free, uid_t owner) {
    umount2(kSpace, MNT_DETACH);
    const std::string opts = "size=" + std::to_string(Pages(kSize) + free) + ",mode=1777";
    ASSERT_EQ(mount("tmpfs", kSpace, "tmpfs", 0, opts.c_str()), 0) << strerror(errno);
    WriteFile(kDst, Content(2, kSize), 0644);
    ASSERT_EQ(chown(kDst, owner, owner), 0);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(kSpace, &vfs), 0);
    ASSERT_EQ(vfs.f_bavail * vfs.f_frsize, free);
  }
};

// Just enough space, and a page less, for a signed update (its download alone) and an
// encrypted one (its download and the decrypted file), by root and by another user.
TEST_F(UpdateSpaceTest, an_update_needs_its_download_and_no_more) {
  const size_t signedNeed = Pages(SizeOf("/srv/tftp/fw.bin.sgn"));
  const size_t encryptedNeed = Pages(SizeOf("/srv/tftp/fw.bin.enc.sgn")) + Pages(kSize);
  // The bound stated for a signed update: 1.1 times the file's size at most.
  ASSERT_LE(signedNeed, kSize + kSize / 10);
  struct Case {
    const char *what;
    int secureType;
    uid_t by;
    size_t free;
    int status;  // 4: the full disk, said at once while the daemon waits for space
  };
  const Case cases[] = {
      {"signed, just enough", TC_SECURE_SIGNED, 0, signedNeed, TFTP_OK},
      {"signed, just enough, another user", TC_SECURE_SIGNED, kNobody, signedNeed, TFTP_OK},
      {"signed, a page less", TC_SECURE_SIGNED, 0, signedNeed - kPage, TFTP_DISK_FULL},
      {"encrypted, just enough", TC_SECURE_ENCRYPTED, 0, encryptedNeed, TFTP_OK},
      {"encrypted, a page less", TC_SECURE_ENCRYPTED, 0, encryptedNeed - kPage, TFTP_WRITE_FAILED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Mount(c.free, c.by);
    daemon_ = StartDaemon();
    const int status =
        c.by == 0 ? Fetch("fw.bin", kDst, c.secureType)
                  : WaitChild(StartAsNobody([&] { return Fetch("fw.bin", kDst, c.secureType); }));
    EXPECT_EQ(status, c.status);
    // A full disk is retried until space comes: the daemon's end takes its staging along.
    kill(daemon_.pid(), SIGTERM);
    EXPECT_TRUE(daemon_.wait().exited);
    EXPECT_TRUE(ReadFile(kDst) == Content(c.status == TFTP_OK ? 1 : 2, kSize))
        << (c.status == TFTP_OK ? "not the update" : "not the old copy");
    if (status != c.status)
      for (const auto &l : Syslog())
        fprintf(stderr, "LOG %s: %s\n", l.ident.c_str(), l.text.c_str());
    EXPECT_EQ(Entries(kSpace), std::vector<std::string>{"fw.bin"}) << "left beside it";
  }
}

// The caller takes a descriptor of the file its transfer writes (through the transfer
// program, which runs as the caller) to change the file once it is verified: the daemon
// finds the file open elsewhere, verifies nothing and installs nothing.
TEST_F(UpdateSpaceTest, a_descriptor_kept_of_the_fetched_file_changes_nothing) {
  Mount(12 * kSize, kNobody);
  WriteFile("/tmp/in", Content(3, 4 * kSize));
  Tool({"sign", "--key", "/keys/signer", "--name", "big.sgn", "/tmp/in", "/srv/tftp/big.sgn"});
  // Long enough to be caught running: 512-byte blocks, one at a time.
  WritePlatformConf(
      "network.readable = yes\nnetwork.first_pair = 127.0.0.2\ntftp.blksize = 512\n"
      "tftp.windowsize = 1\n");
  daemon_ = StartDaemon();
  const pid_t caller = StartAsNobody([] { return Fetch("big", kDst, TC_SECURE_SIGNED); });
  int ready[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ready), 0);
  const pid_t daemon = daemon_.pid();
  const pid_t keeper = StartAsNobody([&] {
    close(ready[0]);
    // The transfer program's descriptor of its file in the staging folder, opened anew.
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i, usleep(5000)) {
      const pid_t transfer = handset::ChildOf(daemon);
      const std::string fds = "/proc/" + std::to_string(transfer) + "/fd";
      for (const auto &n : Entries(fds)) {
        char target[4096] = {};
        const std::string link = fds + "/" + n;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target).rfind(std::string(kSpace) + "/.tftpd.", 0) == 0)
          fd = open(link.c_str(), O_WRONLY);
        if (fd >= 0) break;
      }
    }
    if (fd < 0) return 1;
    if (write(ready[1], "x", 1) != 1) return 2;
    char c;
    if (read(ready[1], &c, 1) != 1) return 3;  // the request has been answered
    return pwrite(fd, "changed", 7, 0) == 7 ? 0 : 4;
  });
  close(ready[1]);
  char c;
  const bool kept = read(ready[0], &c, 1) == 1;
  const int status = WaitChild(caller);
  if (kept) {
    EXPECT_EQ(write(ready[0], "x", 1), 1);
  }
  close(ready[0]);
  const int keeperStatus = WaitChild(keeper);
  if (!kept) {
    GTEST_SKIP() << "the transfer's file could not be opened (" << keeperStatus << ")";
  }
  EXPECT_EQ(keeperStatus, 0);
  EXPECT_EQ(status, TFTP_WRITE_FAILED);
  EXPECT_TRUE(Logged(std::string("fetched file not taken over for its verification : ") +
                     strerror(EAGAIN) + " \n"));
  EXPECT_TRUE(ReadFile(kDst) == Content(2, kSize)) << "not the old copy";
  EXPECT_EQ(Entries(kSpace), std::vector<std::string>{"fw.bin"});
}

}  // namespace
}  // namespace tftpdtest
