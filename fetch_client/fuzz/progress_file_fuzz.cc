// The progress file as tftpfetch reads it: any lines, each one look at the file, taken
// 300 ms apart by a watch of a fetch into "/tmp/f" (a signed one when the first byte is
// odd). So a huge size, a count that goes back or a rate near zero reach the meter.
// Invariants: nothing is undefined; a line parsed formats back to itself.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fetch_watch.h"
#include "progress_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool secure = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  tftpc::FetchWatch watch("remote", "/tmp/f", secure, 0);
  int64_t now = 0;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at) + "\n";
    at = end + 1;
    now += 300;
    tftp::Progress p;
    if (memchr(line.data(), '\0', line.size()) == nullptr &&
        tftp::parseProgress(line.c_str(), &p)) {
      const std::string back = tftp::formatProgress(p);
      tftp::Progress again;
      if (!back.empty() && (!tftp::parseProgress(back.c_str(), &again) || again.bytes != p.bytes ||
                            again.total != p.total || again.local != p.local))
        __builtin_trap();
      watch.step(now, &p);
    } else {
      watch.step(now, nullptr);
    }
  }
  watch.end(now + 300, (data[0] & 2) != 0);
  return 0;
}
