/*
 * Drives the daemon from outside: requests go over Unix datagram sockets, and results come back as
 * answers, transfer log lines and syslog texts. A requester binds a path of its own so that
 * answers can reach it, and sends records built by the two message helpers. A test writes a
 * transfer plan before the request that will use it, then reads the log once the answer is in.
 * TearDown ends only the process held in daemon_, so tests keep StartDaemon's result there.
 */
#include "daemon_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "secd_common/sec_sock_path.h"

namespace tftpdtest {

Requester::Requester(const std::string &path) : path_(path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, path.c_str());
  EXPECT_NE(len, 0u) << path << " does not fit a socket address";
  // A socket file left at this path by an earlier requester would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0);
}
Requester::~Requester() {
  close(fd_);
  unlink(path_.c_str());
}
// Sends exactly len bytes of the record, so a smaller len yields a cut datagram; a len above
// sizeof m would read past m.
void Requester::Send(const TftpClientMsg &m, size_t len) {
  sockaddr_un a;
  const socklen_t aLen = secSock_address(&a, TFTP_CLIENT_SOCK_PATH);
  EXPECT_EQ(sendto(fd_, &m, len, 0, reinterpret_cast<sockaddr *>(&a), aLen),
            static_cast<ssize_t>(len));
}
std::optional<TftpClientMsg> Requester::Receive(int ms, size_t *len) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  // Zeroed first, so the fields a short answer doesn't reach read as zero.
  TftpClientMsg m{};
  const ssize_t n = recv(fd_, &m, sizeof m, 0);
  if (n < 0) return std::nullopt;
  if (len != nullptr) *len = static_cast<size_t>(n);
  return m;
}

TftpClientMsg FetchRequest(const std::string &src, const std::string &dst, int secureType,
                           int wantReply, int serverSel) {
  TftpClientMsg m{};
  m.msgType = TC_REQUEST;
  m.wantReply = wantReply;
  m.secureType = secureType;
  m.serverSel = serverSel;
  // Copying at most size - 1 bytes into a zeroed record keeps the final terminator; a longer name
  // is cut without notice.
  strncpy(m.srcFile, src.c_str(), sizeof m.srcFile - 1);
  strncpy(m.dstFile, dst.c_str(), sizeof m.dstFile - 1);
  return m;
}

TftpClientMsg ServerQuery(int slot, int wantReply) {
  TftpClientMsg m{};
  m.msgType = TC_SERVER;
  m.wantReply = wantReply;
  m.serverSel = slot;
  return m;
}

void DaemonTest::SetUp() {
  HandsetTest::SetUp();
  mkdir("/srv", 0755);
  mkdir("/srv/tftp", 0755);
}

void DaemonTest::TearDown() {
  if (daemon_.pid() > 0 && daemon_.running()) {
    daemon_.signal(SIGTERM);
    daemon_.wait();
  }
}

handset::Process DaemonTest::StartDaemon(const std::vector<std::string> &env) {
  handset::Process p = Start({TFTPCLIENT_BIN}, env);
  EXPECT_TRUE(WaitForSigcont(p.pid())) << p.errors();
  return p;
}

void DaemonTest::FakeTransfers(const std::vector<std::string> &plan) {
  std::string text;
  for (const auto &step : plan) text += step + "\n";
  WriteFile("/tmp/fake-tftp.plan", text);
  // Dropping the old log makes TransferLog() count from this plan on.
  unlink("/tmp/fake-tftp.log");
  UseTransferProgram(FAKE_TFTP_BIN);
}

std::vector<std::string> DaemonTest::TransferLog() {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile("/tmp/fake-tftp.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> DaemonTest::DaemonLines() const {
  std::vector<std::string> out;
  for (const auto &l : Syslog())
    if (l.ident == "tftpd") out.push_back(l.text);
  return out;
}

// Compares the whole text, including the trailing space and newline many daemon lines carry, and
// allows 3 s for it to arrive.
bool DaemonTest::Logged(const std::string &text) const {
  return WaitForSyslog(
             [&](const handset::SyslogLine &l) { return l.ident == "tftpd" && l.text == text; },
             handset::Millis(3000))
      .has_value();
}

}  // namespace tftpdtest
