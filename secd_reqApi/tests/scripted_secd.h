// A secd for tests: binds /tmp/secSrvrSock (inside a handset sandbox only) and answers
// each request with what its script sends back, from a thread of its own.
#ifndef SECD_REQAPI_TESTS_SCRIPTED_SECD_H
#define SECD_REQAPI_TESTS_SCRIPTED_SECD_H

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_msg.h"

namespace scripted {

// Answers each request it receives with what the script sends back.
class ScriptedSecd {
 public:
  using Script = std::function<void(ScriptedSecd &, const unsigned char *req, ssize_t len)>;
  explicit ScriptedSecd(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a;
    const socklen_t len = secSock_address(&a, SEC_SRVR_SOCK_PATH);
    unlink(SEC_SRVR_SOCK_PATH);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&a), len), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedSecd() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    unlink(SEC_SRVR_SOCK_PATH);
  }
  // Sends a reply of len bytes built on the request's header.
  void reply(const unsigned char *req, size_t len,
             const std::function<void(unsigned char *)> &fill) {
    alignas(8) unsigned char rep[SEC_MSG_MAX] = {};
    auto *h = reinterpret_cast<SecRepHdr *>(rep);
    const auto *q = reinterpret_cast<const SecReqHdr *>(req);
    h->req_type = q->req_type;
    h->req_id = q->req_id;
    if (fill) fill(rep);
    sendto(fd_, rep, len, 0, reinterpret_cast<sockaddr *>(&peer_), peerLen_);
  }
  // The address the last request came from: what secd sees of its client.
  std::string lastPeer() {
    std::lock_guard<std::mutex> hold(peerLock_);
    return lastPeer_;
  }
  std::atomic<int> requests{0};
  alignas(8) unsigned char last[SEC_MSG_MAX] = {};
  ssize_t lastLen = 0;

 private:
  void serve() {
    alignas(8) unsigned char buf[SEC_MSG_MAX];
    while (!stop_) {
      peerLen_ = sizeof peer_;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer_), &peerLen_);
      if (n <= 0) continue;
      memcpy(last, buf, static_cast<size_t>(n));
      lastLen = n;
      {
        std::lock_guard<std::mutex> hold(peerLock_);
        lastPeer_ = peerLen_ > offsetof(sockaddr_un, sun_path) ? peer_.sun_path : "";
      }
      ++requests;
      script_(*this, buf, n);
    }
  }
  Script script_;
  int fd_ = -1;
  sockaddr_un peer_{};
  socklen_t peerLen_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex peerLock_;
  std::string lastPeer_;
};

inline void answerLookup(int result, ScriptedSecd &s, const unsigned char *req) {
  s.reply(req, sizeof(SecLookupSrvrRep), [&](unsigned char *rep) {
    reinterpret_cast<SecLookupSrvrRep *>(rep)->lookup_result = result;
  });
}

}  // namespace scripted

#endif
