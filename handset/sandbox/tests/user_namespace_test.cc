// The sandbox for a normal user, tried from inside a handset so that the user, its
// subordinate ids and whatever goes wrong stay there: a user is added, and the sandbox
// command is run as that user (privileges dropped by setpriv).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

constexpr const char *kUser = "dev";
// Past the subordinate ids it is given (1 to 65535), which must not include its own.
constexpr const char *kUid = "65536";

// The ids this handset maps (its user namespace's, or all of them for real root):
// where the user's subordinate ids go.
struct IdRange {
  unsigned long first = 0, count = 0;
};
std::vector<IdRange> MappedIds() {
  std::vector<IdRange> ranges;
  std::ifstream in("/proc/self/uid_map");
  unsigned long inside, outside, count;
  while (in >> inside >> outside >> count) ranges.push_back({inside, count});
  return ranges;
}

class UserNamespaceTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    if (IsSkipped()) return;
    // A threaded process cannot enter a new user namespace, and under qemu-user every
    // process has threads of qemu's: there the sandbox cannot be the user's.
    if (!handset::UserNamespacesUsable())
      GTEST_SKIP() << "a process here cannot enter a user namespace of its own (under qemu-user "
                      "every process runs threads)";
    // The build tree may lie where another user cannot reach it (a clone under a 0700
    // folder): the user runs a copy of the sandbox command from the handset's /tmp.
    WriteFile(kSandbox, ReadFile(handset::SandboxCommand()), 0755);
    ASSERT_TRUE(Exists(kSandbox));
    WriteFile("/etc/passwd",
              ReadFile("/etc/passwd") + kUser + ":x:" + kUid + ":" + kUid + "::/tmp:/bin/sh\n");
    WriteFile("/etc/group", ReadFile("/etc/group") + kUser + ":x:" + kUid + ":\n");
    hostsBefore_ = ReadFile("/etc/hosts");
  }
  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_EQ(ReadFile("/etc/hosts"), hostsBefore_) << "a write inside reached the outside";
    EXPECT_FALSE(Exists("/usr/bin/written-inside"));
  }
  // The sandbox command as the user, outside any sandbox as far as it can tell.
  handset::Process AsUser(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     std::string("--reuid=") + kUid,
                                     std::string("--regid=") + kUid,
                                     "--clear-groups",
                                     "/usr/bin/env",
                                     "-u",
                                     "HANDSET_SANDBOX",
                                     kSandbox};
    argv.insert(argv.end(), args.begin(), args.end());
    return Start(argv);
  }
  // Skips where this kernel gives no user namespaces to a normal user.
  bool Probe(std::string *errors) {
    handset::Process p = AsUser({"--probe"});
    const auto st = p.wait(handset::Millis(20000));
    *errors = p.errors();
    if (st.exited && st.code == 0) return true;
    ADD_FAILURE_AT(__FILE__, __LINE__) << "--probe as a normal user: " << st.describe() << *errors;
    return false;
  }
  // Subordinate ids for the user, within what this handset maps: 1 to 65535 (so that
  // uid 65534 maps inside the user's handset), apart from the user's own uid. Where the
  // set-uid helpers are not root's here (a normal user's handset, where the host's root
  // is no one), copies owned by this handset's root stand in for them: they run as that
  // root, who may map its own ids.
  void GiveSubordinateIds() {
    unsigned long first = 0;
    for (const IdRange &r : MappedIds())
      if (r.first <= 1 && r.first + r.count >= 65536 + 1) first = 1;
    if (first == 0) GTEST_SKIP() << "this handset maps fewer than 65536 ids besides root";
    const std::string line = std::string(kUser) + ":" + std::to_string(first) + ":65535\n";
    WriteFile("/etc/subuid", line);
    WriteFile("/etc/subgid", line);
    struct stat st;
    ASSERT_EQ(stat("/usr/bin/newuidmap", &st), 0);
    if (st.st_uid == 0 && (st.st_mode & S_ISUID) != 0) return;
    // A fresh tmpfs: set-uid programs run from it, unlike the handset's own /tmp.
    ASSERT_EQ(mkdir("/tmp/setuid", 0755), 0);
    ASSERT_EQ(mount("tmpfs", "/tmp/setuid", "tmpfs", MS_NODEV, "mode=0755"), 0) << strerror(errno);
    for (const char *helper : {"newuidmap", "newgidmap"}) {
      const std::string copy = std::string("/tmp/setuid/") + helper,
                        real = std::string("/usr/bin/") + helper;
      WriteFile(copy, ReadFile(real), 0755);
      ASSERT_EQ(chown(copy.c_str(), 0, 0), 0) << strerror(errno);
      ASSERT_EQ(chmod(copy.c_str(), 04755), 0) << strerror(errno);
      ASSERT_EQ(mount(copy.c_str(), real.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    }
  }
  static constexpr const char *kSandbox = "/tmp/handset-sandbox";
  std::string hostsBefore_;
};

// What the handset can do inside: root there, write its own files, switch to nobody
// (when it has subordinate ids), and not write the host's.
constexpr const char *kInside =
    "id -u; mkdir /srv/tftp /keys && echo c > /etc/handset/platform.conf && "
    "echo 127.0.0.5 x >> /etc/hosts && echo made; "
    "setpriv --reuid=65534 --regid=65534 --clear-groups id -u 2>/dev/null || echo no-nobody; "
    "touch /usr/bin/written-inside 2>/dev/null || echo read-only";

TEST_F(UserNamespaceTest, a_normal_user_gets_a_handset_with_its_subordinate_ids) {
  if (access("/usr/bin/newuidmap", X_OK) != 0) {
    if (handset::InCi()) FAIL() << "newuidmap is missing (Debian's uidmap)";
    GTEST_SKIP() << "newuidmap is missing (Debian's uidmap)";
  }
  ASSERT_NO_FATAL_FAILURE(GiveSubordinateIds());
  if (IsSkipped()) return;
  std::string errors;
  ASSERT_TRUE(Probe(&errors));
  EXPECT_EQ(errors, "") << "nothing is missing";
  handset::Process p = AsUser({"--", "/bin/sh", "-c", kInside});
  const auto st = p.wait(handset::Millis(20000));
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
  EXPECT_EQ(p.output(), "0\nmade\n65534\nread-only\n") << p.errors();
}

TEST_F(UserNamespaceTest, without_subordinate_ids_the_probe_says_what_is_missing) {
  WriteFile("/etc/subuid", "");
  WriteFile("/etc/subgid", "");
  std::string errors;
  ASSERT_TRUE(Probe(&errors));
  EXPECT_NE(errors.find("no subordinate ids for this user (/etc/subuid and /etc/subgid"),
            std::string::npos)
      << errors;
  handset::Process p = AsUser({"--", "/bin/sh", "-c", kInside});
  const auto st = p.wait(handset::Millis(20000));
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
  EXPECT_EQ(p.output(), "0\nmade\nno-nobody\nread-only\n") << p.errors();
}

// A kept folder on a nosuid, nodev mount (the handset's /tmp, a tmpfs, as a normal
// user's /tmp often is) stays visible and read-only: the user namespace may add
// read-only to the mount's flags but not drop them.
TEST_F(UserNamespaceTest, a_kept_folder_on_a_nosuid_tmpfs_is_visible_and_read_only) {
  WriteFile("/etc/subuid", "");
  WriteFile("/etc/subgid", "");
  WriteFile("/tmp/kept/f", "kept\n");
  handset::Process p = AsUser({"--keep", "/tmp/kept", "--", "/bin/sh", "-c",
                               "cat /tmp/kept/f; touch /tmp/kept/g 2>/dev/null || echo read-only"});
  const auto st = p.wait(handset::Millis(20000));
  ASSERT_TRUE(st.exited && st.code == 0) << st.describe() << p.errors();
  EXPECT_EQ(p.output(), "kept\nread-only\n") << p.errors();
  EXPECT_FALSE(Exists("/tmp/kept/g"));
}

}  // namespace
