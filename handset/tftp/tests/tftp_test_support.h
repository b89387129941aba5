// What the transfer program's unit tests and its real-server tests share: reading the
// requests it sends, and a path it remembered. No sockets, no files.
#ifndef HANDSET_TFTP_TESTS_TFTP_TEST_SUPPORT_H
#define HANDSET_TFTP_TESTS_TFTP_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path_record.h"

namespace tftptest {

using Bytes = std::vector<uint8_t>;

// The texts of a read request after its opcode: name, mode, then options and values.
inline std::vector<std::string> RequestFields(const Bytes &rrq) {
  std::vector<std::string> f;
  std::string cur;
  for (size_t i = 2; i < rrq.size(); ++i) {
    if (rrq[i] == 0) {
      f.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(rrq[i]));
    }
  }
  return f;
}
inline std::string RequestName(const Bytes &rrq) {
  const auto f = RequestFields(rrq);
  return f.empty() ? "" : f[0];
}
// The options of a read request, name -> value.
inline std::vector<std::pair<std::string, std::string>> RequestOptions(const Bytes &rrq) {
  const auto f = RequestFields(rrq);
  std::vector<std::pair<std::string, std::string>> o;
  for (size_t i = 2; i + 1 < f.size(); i += 2) o.emplace_back(f[i], f[i + 1]);
  return o;
}
// The number a read request asks for option, otherwise when it asks none.
inline unsigned AskedNumber(const Bytes &rrq, std::string_view option, unsigned otherwise) {
  for (const auto &[k, v] : RequestOptions(rrq))
    if (k == option) return static_cast<unsigned>(std::stoul(v));
  return otherwise;
}

// A record of a path with round trips of 10 +- 2 ms, clean at window.
inline tftp::PathFigures Remembered(unsigned window = 8) {
  tftp::PathFigures f{};
  f.srttUs = 10000;
  f.rttvarUs = 2000;
  f.minRttUs = 9000;
  f.window = window;
  f.rateBps = 1000000;
  f.blocks = 1000;
  return f;
}

}  // namespace tftptest

#endif
