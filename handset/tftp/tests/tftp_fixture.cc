/*
 * Plays the server side of TFTP for tests of /sbin/tftp: it builds and reads packets, runs
 * scripted servers on a thread of their own, and starts real daemons over /srv/tftp. A script
 * first takes a request with Receive, which notes the client's address, and then answers with
 * Send. A socket that cannot be bound or a daemon that does not come up is recorded as a test
 * failure, but the helper still returns and the test goes on.
 */
#include "tftp_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tftptest {

// The same seed gives the same bytes, and a shorter pattern is the start of a longer one.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    // The low byte of this generator repeats every 256 steps, which would make all 512-byte blocks
    // alike and hide a swapped or repeated one; bits 16 to 23 repeat far later.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

namespace {
void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
// Port 0 lets the kernel pick a free port.
int udpSocket(const char *addr, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << addr << ":" << port;
  return fd;
}
// Waits at most ms milliseconds; 0 takes only what is already queued. A timeout and a failed
// receive both give nullopt, while an empty datagram gives an empty vector.
std::optional<Bytes> recvOn(int fd, int ms, sockaddr_in *from) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut short.
  Bytes b(70000);
  sockaddr_in f{};
  socklen_t len = sizeof f;
  const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&f), &len);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  if (from != nullptr) *from = f;
  return b;
}

// A header and a text, in a vector sized once: growing one from empty trips GCC 12's
// -O3 bounds warnings in the standard library.
Bytes headed(uint16_t op, uint16_t n, std::string_view text, size_t tail) {
  // The vector starts zeroed, so the tail bytes need no writing: Error(1, "no") becomes 00 05 00
  // 01 'n' 'o' 00.
  Bytes b(4 + text.size() + tail);
  b[0] = static_cast<uint8_t>(op >> 8);
  b[1] = static_cast<uint8_t>(op);
  b[2] = static_cast<uint8_t>(n >> 8);
  b[3] = static_cast<uint8_t>(n);
  std::copy(text.begin(), text.end(), b.begin() + 4);
  return b;
}
}  // namespace

Bytes Data(uint16_t block, std::string_view payload) {
  return headed(3, block, payload, 0);
}
Bytes Error(uint16_t code, std::string_view msg) {
  return headed(5, code, msg, 1);  // the text's end
}
// Each name and value ends in a zero byte: {"tsize", "20483"} gives 2 + 6 + 6 = 14 bytes.
Bytes Oack(const std::vector<std::pair<std::string, std::string>> &opts) {
  Bytes b;
  put16(b, 6);
  for (const auto &[k, v] : opts) {
    b.insert(b.end(), k.begin(), k.end());
    b.push_back(0);
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0);
  }
  return b;
}
// 0, which is no TFTP opcode, stands for a packet too short to hold one.
uint16_t Opcode(const Bytes &p) {
  return p.size() >= 2 ? static_cast<uint16_t>(p[0] << 8 | p[1]) : 0;
}
uint16_t Block(const Bytes &p) {
  return p.size() >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0;
}

// The sockets are bound before the thread starts, so a request sent as soon as the constructor
// returns is queued even if the script is not yet reading.
Peer::Peer(const char *addr, Script script, const char *tidAddr) {
  listen_ = udpSocket(addr, 69);
  tid_ = udpSocket(tidAddr != nullptr ? tidAddr : addr, 0);
  stranger_ = udpSocket(addr, 0);
  thread_ = std::thread([this, script = std::move(script)] { script(*this); });
}
Peer::~Peer() {
  // The script uses the sockets until it returns, so they are closed only after the join. A script
  // that never returns would hang the test here.
  thread_.join();
  close(listen_);
  close(tid_);
  close(stranger_);
}
std::optional<Bytes> Peer::Receive(int ms, sockaddr_in *from) {
  pollfd p[2] = {{listen_, POLLIN, 0}, {tid_, POLLIN, 0}};
  if (poll(p, 2, ms) <= 0) return std::nullopt;
  sockaddr_in f{};
  // The listening socket goes first when both have data; the other datagram stays queued for the
  // next call.
  auto b = recvOn((p[0].revents & POLLIN) ? listen_ : tid_, 0, &f);
  if (!b) return b;
  // Only a read request sets where Send and SendFromStranger aim, so a repeated request from a new
  // port redirects later packets to that port.
  if (Opcode(*b) == 1) {
    ++requests;
    client_ = f;
  }
  seen.push_back(*b);
  if (from != nullptr) *from = f;
  return b;
}
std::optional<Bytes> Peer::ReceiveOnTid(int ms) {
  auto b = recvOn(tid_, ms, nullptr);
  if (b) seen.push_back(*b);
  return b;
}
// Answers leave from the transfer's own port, not from 69, as TFTP servers do.
void Peer::Send(const Bytes &p) {
  sendto(tid_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&client_), sizeof client_);
}
void Peer::SendFromStranger(const Bytes &p) {
  sendto(stranger_, p.data(), p.size(), 0, reinterpret_cast<const sockaddr *>(&client_),
         sizeof client_);
}
std::optional<Bytes> Peer::ReceiveOnStranger(int ms) {
  return recvOn(stranger_, ms, nullptr);
}

void TftpTest::SetUp() {
  HandsetTest::SetUp();
  mkdir("/srv", 0755);
  mkdir("/srv/tftp", 0755);
}

handset::Process TftpTest::StartHpa(const std::string &addr,
                                    const std::vector<std::string> &extra) {
  std::vector<std::string> argv = {
      "/usr/sbin/in.tftpd", "-L", "-a", addr + ":69", "-s", "-u", "nobody"};
  // Extra options go before the folder, which must stay the last argument.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("/srv/tftp");
  handset::Process p = Start(argv);
  EXPECT_TRUE(WaitForUdpPort(addr, 69)) << p.errors();
  return p;
}

// Gives nullopt where the daemon is not installed, so the caller must check before using it.
std::optional<handset::Process> TftpTest::StartAtftpd(const std::string &addr) {
  if (access(ATFTPD_BIN, X_OK) != 0) return std::nullopt;
  handset::Process p = Start({ATFTPD_BIN, "--daemon", "--no-fork", "--logfile", "/tmp/atftpd.log",
                              "--bind-address", addr, "--user", "nobody.nogroup", "/srv/tftp"});
  EXPECT_TRUE(WaitForUdpPort(addr, 69)) << p.errors();
  return p;
}

bool TftpTest::WaitForUdpPort(const std::string &addr, int port) {
  in_addr a{};
  inet_pton(AF_INET, addr.c_str(), &a);
  char want[32];
  snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
  return handset::WaitUntil(
      [&] {
        std::ifstream in("/proc/net/udp");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().find(want) != std::string::npos;
      },
      handset::Millis(5000));
}

handset::ExitStatus TftpTest::Fetch(const std::string &server, const std::string &remote,
                                    const std::string &local, const std::string &priority,
                                    handset::Millis timeout) {
  handset::Process p = Start({"/sbin/tftp", "-s", server, remote, local, priority});
  return p.wait(timeout);
}

int TftpTest::RequestsToASilentServer(const std::string &local) {
  std::atomic<bool> ended{false};
  int requests = 0;
  {
    Peer peer("127.0.0.3", [&](Peer &p) {
      while (!ended) p.Receive(20);
      while (p.Receive(0)) {  // whatever the fetch sent is queued by the time it ended
      }
      requests = p.requests;
    });
    const auto st = Fetch("127.0.0.3", "f", local);
    // Must come before the block ends: the Peer's destructor joins a script that loops until this
    // is set. That join also makes the count complete before it is returned.
    ended = true;
    EXPECT_TRUE(st.exited && st.code == 11) << st.describe();
  }
  return requests;
}

void TftpTest::Serve(const std::string &name, std::string_view content, mode_t mode) {
  WriteFile("/srv/tftp/" + name, content, mode);
}

// Lists only names that start with a dot; a folder that cannot be opened gives an empty list, just
// as one without such names does.
std::vector<std::string> TftpTest::Leftovers(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  for (dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
    if (e->d_name[0] == '.' && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return names;
}

}  // namespace tftptest
