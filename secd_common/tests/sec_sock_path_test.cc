// Fixed socket paths in a sticky folder, with squatters planted by uid 65534.
#include "secd_common/sec_sock_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testkit.h"

namespace {
// Binds at this path that another user wins first: before each, uid 65534's file appears
// there, as when someone races for the path in the moment after it was cleared.
int stealsLeft = 0;
const char *stolenPath = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) int bind(int fd, const sockaddr *addr,
                                                           socklen_t len) {
  static const auto real =
      reinterpret_cast<int (*)(int, const sockaddr *, socklen_t)>(dlsym(RTLD_NEXT, "bind"));
  const auto *un = reinterpret_cast<const sockaddr_un *>(addr);
  if (stealsLeft > 0 && addr->sa_family == AF_UNIX && strcmp(un->sun_path, stolenPath) == 0) {
    --stealsLeft;
    const int f = open(stolenPath, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (f >= 0) {
      if (fchown(f, 65534, 65534) != 0) {
      }
      close(f);
    }
  }
  return real(fd, addr, len);
}

namespace {

using handset::BoundUnixSocket;
using handset::Entries;
using handset::kNobody;
using handset::Lstat;
using handset::UnixAddress;
constexpr const char *kDir = "/tmp/s";
constexpr const char *kPath = "/tmp/s/fixed";

using handset::RunAsNobody;

bool Delivers(const std::string &to, int fd) {
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len;
  const sockaddr_un a = UnixAddress(to, &len);
  const bool sent = sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr *>(&a), len) == 1;
  close(s);
  char c;
  pollfd p{fd, POLLIN, 0};
  return sent && poll(&p, 1, 1000) == 1 && recv(fd, &c, 1, 0) == 1;
}

// What uid 65534 (or root, for an earlier run's leftovers) leaves at the path.
struct Squatter {
  const char *what;
  std::function<void()> plant;
  const char *warning;  // the start of the expected text after "PATH: ", or "" for none
  bool aside;
};

const std::vector<Squatter> &Squatters() {
  static const std::vector<Squatter> all = {
      {"nothing", [] {}, "", false},
      {"our stale socket", [] { close(BoundUnixSocket(kPath)); }, "", false},
      {"a file", [] { RunAsNobody([] { return close(open(kPath, O_CREAT | O_WRONLY, 0666)); }); },
       "a file of uid 65534 stood there, not a socket of ours: replaced", false},
      {"a folder with files",
       [] {
         RunAsNobody([] {
           mkdir(kPath, 0777);
           return close(open("/tmp/s/fixed/keep", O_CREAT | O_WRONLY, 0666));
         });
       },
       "a folder of uid 65534 stood there, not a socket of ours: moved aside to "
       "/tmp/s/.fixed.moved.",
       true},
      {"a link", [] { RunAsNobody([] { return symlink("/etc/passwd", kPath); }); },
       "a link of uid 65534 stood there, not a socket of ours: replaced", false},
      {"a FIFO", [] { RunAsNobody([] { return mkfifo(kPath, 0666); }); },
       "a FIFO of uid 65534 stood there, not a socket of ours: replaced", false},
      {"a live socket of another user",
       [] {
         // Bound and held open by a child that stays until the test ends.
         if (fork() == 0) {
           if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
           const int fd = BoundUnixSocket(kPath);
           chmod(kPath, 0666);
           sleep(fd >= 0 ? 30 : 0);
           _exit(0);
         }
         handset::WaitUntil([] { return (Lstat(kPath).st_mode & 0666) == 0666; },
                            handset::Millis(3000));
       },
       "a socket of uid 65534 stood there, not a socket of ours: replaced", false},
      {"a file of our own", [] { close(open(kPath, O_CREAT | O_WRONLY, 0644)); }, "", false},
      {"a link of our own", [] { EXPECT_EQ(symlink("/etc/passwd", kPath), 0); },
       "a link of uid 0 stood there, not a socket of ours: replaced", false},
  };
  return all;
}

class SockPathTest : public handset::HandsetTest {
 protected:
  void SetUp() override {
    HandsetTest::SetUp();
    if (IsSkipped()) return;
    mkdir(kDir, 0777);
    chmod(kDir, 01777);
  }
  static void Reset() {
    for (const auto &n : Entries(kDir)) {
      const std::string p = std::string(kDir) + "/" + n;
      if (S_ISDIR(Lstat(p).st_mode)) {
        for (const auto &m : Entries(p)) unlink((p + "/" + m).c_str());
        rmdir(p.c_str());
      } else {
        unlink(p.c_str());
      }
    }
  }
  // Checks one bind against each squatter: the path ends as our socket, owner-only
  // whatever the umask, reached through the path, with the warning the squatter earns.
  static void EachSquatter(int flags) {
    for (const Squatter &s : Squatters()) {
      SCOPED_TRACE(s.what);
      Reset();
      s.plant();
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      SecSockName name;
      const mode_t mask = umask(0);
      ASSERT_EQ(secSock_bindFixed(fd, kPath, 0600, flags, &name), 0) << strerror(errno);
      umask(mask);
      EXPECT_EQ(name.atPath, 1);
      const struct stat st = Lstat(kPath);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_TRUE(Delivers(kPath, fd));
      char text[512];
      EXPECT_EQ(secSock_squatterText(&name, kPath, text, sizeof text), s.warning[0] != '\0');
      EXPECT_EQ(std::string(text).rfind(std::string(kPath) + ": " + s.warning, 0),
                s.warning[0] != '\0' ? 0u : std::string::npos)
          << text;
      if (s.aside) {
        EXPECT_TRUE(S_ISDIR(Lstat(name.aside).st_mode));
        EXPECT_TRUE(S_ISREG(Lstat(std::string(name.aside) + "/keep").st_mode)) << "kept whole";
      }
      // An endpoint is answered at its address, which its peers see: the path itself.
      // A server's bound name went with the rename.
      sockaddr_un self{};
      socklen_t len = sizeof self;
      ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len), 0);
      EXPECT_STREQ(self.sun_path, name.bound);
      const bool endpoint = (flags & SEC_SOCK_ENDPOINT) != 0;
      if (endpoint) {
        EXPECT_STREQ(name.bound, kPath);
      }
      EXPECT_EQ(Delivers(name.bound, fd), endpoint);
      const size_t ours = 1 + (s.aside ? 1 : 0);
      EXPECT_EQ(Entries(kDir).size(), ours);
      close(fd);
      secSock_unbindFixed(kPath, &name);
      EXPECT_EQ(Entries(kDir).size(), endpoint ? (s.aside ? 1u : 0u) : ours)
          << "only its own names go";
    }
  }
};

TEST_F(SockPathTest, a_server_takes_its_path_from_every_squatter) {
  EachSquatter(SEC_SOCK_SERVER);
}

TEST_F(SockPathTest, an_endpoint_is_bound_at_its_path_whatever_stood_there) {
  EachSquatter(SEC_SOCK_ENDPOINT);
}

// Someone who takes the path in the moment between its clearing and the bind only costs
// a try; one who does so every time gets the endpoint to a private name, with a warning,
// and never the endpoint's datagrams.
TEST_F(SockPathTest, an_endpoint_raced_for_its_path_binds_there_or_at_a_private_name) {
  struct Case {
    int steals, result;
    const char *warning;  // after "PATH: ", or "" for none
  };
  const Case cases[] = {
      {0, 0, ""},
      {1, 0, "a file of uid 65534 stood there, not a socket of ours: replaced"},
      {15, 0, "a file of uid 65534 stood there, not a socket of ours: replaced"},
      {16, 1, "a file of uid 65534 came back each time it was cleared: working at /tmp/s/.fixed."},
      {50, 1, "a file of uid 65534 came back each time it was cleared: working at /tmp/s/.fixed."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.steals);
    Reset();
    stolenPath = kPath;
    stealsLeft = c.steals;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SecSockName name;
    EXPECT_EQ(secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_ENDPOINT, &name), c.result);
    stealsLeft = 0;
    EXPECT_EQ(name.atPath, c.result == 0 ? 1 : 0);
    EXPECT_EQ(name.raced, c.result);
    EXPECT_TRUE(Delivers(name.bound, fd)) << name.bound;
    const struct stat st = Lstat(kPath);
    if (c.result == 0) {
      EXPECT_STREQ(name.bound, kPath);
      EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == 0u);
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 65534u) << "the racer's file is not ours";
      EXPECT_EQ(std::string(name.bound).rfind("/tmp/s/.fixed.", 0), 0u) << name.bound;
    }
    char text[512];
    EXPECT_EQ(secSock_squatterText(&name, kPath, text, sizeof text), c.warning[0] != '\0');
    EXPECT_EQ(std::string(text).rfind(std::string(kPath) + ": " + c.warning, 0),
              c.warning[0] != '\0' ? 0u : std::string::npos)
        << text;
    close(fd);
    secSock_unbindFixed(kPath, &name);
    const auto left = Entries(kDir);
    EXPECT_EQ(left.size(), c.result == 0 ? 0u : 1u) << "only the racer's file stays";
  }
}

// A real other user who keeps planting things at the path while endpoints come and go:
// each endpoint ends at the path or, with its warning, at a private name; never does
// anything of the other user's receive what is sent to the endpoint's address.
TEST_F(SockPathTest, an_endpoint_against_a_live_racer_is_always_its_own) {
  const pid_t racer = fork();
  if (racer == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    for (long i = 0; access("/tmp/s/stop", F_OK) != 0 && i < 5000000; ++i) {
      const int fd = BoundUnixSocket(kPath);
      if (fd >= 0) close(fd);
      if (mkdir(kPath, 0777) == 0 || symlink("/etc/passwd", kPath) == 0) continue;
    }
    _exit(0);
  }
  int atPath = 0, aside = 0;
  for (int i = 0; i < 200; ++i) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SecSockName name;
    const int r = secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_ENDPOINT, &name);
    ASSERT_GE(r, 0) << strerror(errno);
    char text[512];
    if (r == 0) {
      ++atPath;
      const struct stat st = Lstat(kPath);
      EXPECT_TRUE(S_ISSOCK(st.st_mode) && st.st_uid == 0u);
    } else {
      ++aside;
      EXPECT_EQ(secSock_squatterText(&name, kPath, text, sizeof text), 1) << "warned";
    }
    EXPECT_TRUE(Delivers(name.bound, fd)) << name.bound;
    close(fd);
    secSock_unbindFixed(kPath, &name);
  }
  close(open("/tmp/s/stop", O_CREAT | O_WRONLY, 0644));
  int st = 0;
  ASSERT_EQ(waitpid(racer, &st, 0), racer);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  printf("against the racer: %d endpoints at the path, %d at a private name\n", atPath, aside);
  EXPECT_GT(atPath, 0);
}

TEST_F(SockPathTest, a_live_socket_of_ours_is_kept_when_asked) {
  const int live = BoundUnixSocket(kPath);
  ASSERT_GE(live, 0);
  EXPECT_EQ(secSock_live(kPath), 1);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SecSockName name;
  EXPECT_EQ(secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_SERVER | SEC_SOCK_KEEP_LIVE, &name), -1);
  EXPECT_EQ(errno, EADDRINUSE);
  EXPECT_TRUE(Delivers(kPath, live)) << "left to its owner";
  EXPECT_EQ(Entries(kDir), std::vector<std::string>{"fixed"}) << "nothing left behind";
  close(live);
  EXPECT_EQ(secSock_live(kPath), 0) << "its owner has closed it";
  EXPECT_EQ(secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_SERVER | SEC_SOCK_KEEP_LIVE, &name), 0);
  EXPECT_TRUE(Delivers(kPath, fd));
  close(fd);
}

// A caller who is not root cannot move another user's folder out of a sticky folder: an
// endpoint then works at its bound name, a server fails and leaves nothing.
TEST_F(SockPathTest, what_a_normal_user_cannot_move_is_worked_around_or_refused) {
  ASSERT_EQ(mkdir(kPath, 0755), 0);  // root's
  const int rc = RunAsNobody([] {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    SecSockName name;
    if (secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_ENDPOINT, &name) != 1) return 1;
    if (name.atPath != 0 || !Delivers(name.bound, fd)) return 2;
    char text[512];
    if (secSock_squatterText(&name, kPath, text, sizeof text) != 1 ||
        std::string(text).rfind("/tmp/s/fixed: a folder of uid 0 stands there and cannot be "
                                "moved: working at /tmp/s/.fixed.",
                                0) != 0)
      return 3;
    close(fd);
    secSock_unbindFixed(kPath, &name);
    const int server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (secSock_bindFixed(server, kPath, 0600, SEC_SOCK_SERVER, &name) != -1) return 4;
    return Entries(kDir) == std::vector<std::string>{"fixed"} ? 0 : 5;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(S_ISDIR(Lstat(kPath).st_mode)) << "root's folder stays";
}

TEST_F(SockPathTest, endpoint_names_left_by_ended_processes_are_swept) {
  close(BoundUnixSocket("/tmp/s/.fixed.abcdefghij"));  // its process has ended
  const int live = BoundUnixSocket("/tmp/s/.fixed.ABCDEFGHIJ");
  const int other = BoundUnixSocket("/tmp/s/other");
  socklen_t len;
  const sockaddr_un to = UnixAddress("/tmp/s/other", &len);
  ASSERT_EQ(connect(live, reinterpret_cast<const sockaddr *>(&to), len), 0);  // refuses others
  RunAsNobody([] { return close(BoundUnixSocket("/tmp/s/.fixed.0123456789")); });
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SecSockName name;
  ASSERT_EQ(secSock_bindFixed(fd, kPath, 0600, SEC_SOCK_ENDPOINT, &name), 0);
  const auto names = Entries(kDir);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".fixed.abcdefghij"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), ".fixed.ABCDEFGHIJ"), 1) << "alive";
  EXPECT_EQ(std::count(names.begin(), names.end(), ".fixed.0123456789"), 1) << "not ours";
  // A process about to end removes all of its own.
  secSock_unbindFixed(kPath, nullptr);
  EXPECT_EQ(Entries(kDir), (std::vector<std::string>{".fixed.0123456789", "other"}));
  close(fd);
  close(live);
  close(other);
}

TEST_F(SockPathTest, a_path_without_room_for_the_private_name_is_refused) {
  const std::string longPath = std::string(kDir) + "/" + std::string(90, 'n');
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SecSockName name;
  EXPECT_EQ(secSock_bindFixed(fd, longPath.c_str(), 0600, SEC_SOCK_SERVER, &name), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(Entries(kDir).empty());
  close(fd);
}

// One length rule for every Unix socket address: the family, the path and its zero; a
// path that does not fit gives no address at all, never one of a cut name.
TEST(SockAddress, the_length_covers_the_path_and_its_zero_and_a_long_path_none) {
  const struct {
    std::string path;
    socklen_t len;
  } rows[] = {
      {"/tmp/secSrvrSock", offsetof(sockaddr_un, sun_path) + 17},
      {"/" + std::string(106, 'a'), offsetof(sockaddr_un, sun_path) + 108},
      {"/" + std::string(107, 'a'), 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.path.size());
    sockaddr_un a;
    memset(&a, 0x5a, sizeof a);
    EXPECT_EQ(secSock_address(&a, r.path.c_str()), r.len);
    EXPECT_EQ(a.sun_family, AF_UNIX);
    if (r.len != 0) {
      EXPECT_STREQ(a.sun_path, r.path.c_str());
    }
  }
}

}  // namespace
