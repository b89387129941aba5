// Shared pieces of the transfer program's tests: real servers, a scripted peer, files.
#ifndef HANDSET_TFTP_TESTS_TFTP_FIXTURE_H
#define HANDSET_TFTP_TESTS_TFTP_FIXTURE_H

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"
#include "tftp_test_support.h"

namespace tftptest {

// Deterministic content of n bytes (no two 64 KiB blocks alike).
std::string Pattern(size_t n, unsigned seed = 1);

Bytes Data(uint16_t block, std::string_view payload);
Bytes Error(uint16_t code, std::string_view msg);
Bytes Oack(const std::vector<std::pair<std::string, std::string>> &opts);
uint16_t Opcode(const Bytes &p);
uint16_t Block(const Bytes &p);

// A TFTP server scripted by the test: listens on ADDR:69, answers from a transfer-ID
// socket of its own, records what it receives.
class Peer {
 public:
  using Script = std::function<void(Peer &)>;
  // tidAddr: the address the transfer ID answers from (nullptr: addr), as a server bound
  // to all of a host's addresses may.
  Peer(const char *addr, Script script, const char *tidAddr = nullptr);
  ~Peer();
  // The next datagram on the listening or the transfer socket, within ms.
  std::optional<Bytes> Receive(int ms = 3000, sockaddr_in *from = nullptr);
  // The next datagram that is not a request (ACKs and errors on the transfer socket).
  std::optional<Bytes> ReceiveOnTid(int ms = 3000);
  void Send(const Bytes &p);              // from the transfer ID to the client
  void SendFromStranger(const Bytes &p);  // from another port
  std::optional<Bytes> ReceiveOnStranger(int ms = 1000);
  const sockaddr_in &client() const { return client_; }
  std::atomic<int> requests{0};
  std::vector<Bytes> seen;  // everything received, in order

 private:
  int listen_ = -1, tid_ = -1, stranger_ = -1;
  sockaddr_in client_{};
  std::thread thread_;
};

class TftpTest : public handset::HandsetTest {
 protected:
  void SetUp() override;
  // Starts tftpd-hpa on addr:69 serving /srv/tftp, with extra arguments.
  handset::Process StartHpa(const std::string &addr, const std::vector<std::string> &extra = {});
  // Starts atftpd (unpacked into the build tree) on addr:69; skips when absent.
  std::optional<handset::Process> StartAtftpd(const std::string &addr);
  static bool WaitForUdpPort(const std::string &addr, int port);
  // Runs /sbin/tftp -s server remote local priority.
  handset::ExitStatus Fetch(const std::string &server, const std::string &remote,
                            const std::string &local, const std::string &priority = "0",
                            handset::Millis timeout = handset::Millis(90000));
  // Fetches f into local from a server at 127.0.0.3 that never answers, which must end
  // in 11: the datagrams the server received (the request and its resends).
  int RequestsToASilentServer(const std::string &local);
  static void Serve(const std::string &name, std::string_view content, mode_t mode = 0644);
  // Files in dir whose names begin with ".": temporaries left behind.
  static std::vector<std::string> Leftovers(const std::string &dir);
};

}  // namespace tftptest

#endif
