// The production daemon in a sandbox, with a scripted secd, a scripted or real transfer
// program, and requesters on sockets of their own.
#ifndef FETCH_DAEMON_TESTS_DAEMON_FIXTURE_H
#define FETCH_DAEMON_TESTS_DAEMON_FIXTURE_H

#include <optional>
#include <string>
#include <vector>

#include "tftp_wire/tftp_client_msg.h"
#include "testkit.h"

namespace tftpdtest {

// A requester bound to a path of its own.
class Requester {
 public:
  explicit Requester(const std::string &path);
  ~Requester();
  void Send(const TftpClientMsg &m, size_t len = sizeof(TftpClientMsg));
  // The next answer within ms; its length in *len.
  std::optional<TftpClientMsg> Receive(int ms = 10000, size_t *len = nullptr);

 private:
  int fd_ = -1;
  std::string path_;
};

TftpClientMsg FetchRequest(const std::string &src, const std::string &dst, int secureType = 0,
                           int wantReply = 1, int serverSel = 0);
TftpClientMsg ServerQuery(int slot, int wantReply = 1);

class DaemonTest : public handset::HandsetTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the daemon and waits for its readiness signal to process 1.
  handset::Process StartDaemon(const std::vector<std::string> &env = {});
  // Puts the fake transfer program at /sbin/tftp with the given plan.
  void FakeTransfers(const std::vector<std::string> &plan);
  static std::vector<std::string> TransferLog();
  // Syslog texts of the daemon ("tftpd"), in order.
  std::vector<std::string> DaemonLines() const;
  bool Logged(const std::string &text) const;
  handset::Process daemon_;
};

}  // namespace tftpdtest

#endif
