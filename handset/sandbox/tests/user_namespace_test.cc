// The sandbox for a normal user, tried from inside a handset so that the user, its
// subordinate ids and whatever goes wrong stay there: a user is added, and the sandbox
// command is run as that user (privileges dropped by setpriv).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace {

constexpr const char *kUser = "dev";
constexpr const char *kUid = "1234";

class UserNamespaceTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    if (IsSkipped()) return;
#if defined(__arm__)
    // qemu-user runs threads of its own, and a threaded process cannot enter a new user
    // namespace: the native half tests this.
    GTEST_SKIP() << "under qemu-user the sandbox cannot unshare a user namespace";
#endif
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
                                     handset::SandboxCommand()};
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
    if (getenv("CI") != nullptr) FAIL() << "newuidmap is missing (Debian's uidmap)";
    GTEST_SKIP() << "newuidmap is missing (Debian's uidmap)";
  }
  WriteFile("/etc/subuid", std::string(kUser) + ":200000:65536\n");
  WriteFile("/etc/subgid", std::string(kUser) + ":200000:65536\n");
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

}  // namespace
