// A progress meter for a person at a terminal: percentage when the size is known,
// bytes, rate and time left, and a last line at 100 % with the time the whole took.
// It only formats; the caller reads the clock and writes the lines, so any clock drives
// it (the tests script one).
#ifndef FETCH_CLIENT_PROGRESS_METER_H
#define FETCH_CLIENT_PROGRESS_METER_H

#include <cstdint>
#include <string>

namespace tftpc {

class ProgressMeter {
 public:
  // label starts every line ("tftpfetch: fw.bin"); startMs is when the fetch began.
  ProgressMeter(std::string label, int64_t startMs);

  // The line for bytes of total (0: not announced) at nowMs, beginning with '\r' and
  // padded over the line before it.
  std::string update(uint64_t bytes, uint64_t total, int64_t nowMs);
  // The last line, at 100 %, with the time since the start; then text (may be empty),
  // and a line end when ended.
  std::string finish(uint64_t bytes, int64_t nowMs, const std::string &text, bool ended);
  // True once a line has been written and not ended.
  bool open() const { return width_ > 0; }
  // Ends an open line (before an error message): "\n", or "" when none is open.
  std::string close();

  // "812 B", "20 KiB", "8.4 MiB", "1.2 GiB".
  static std::string size(double bytes);
  // "0:04", "12:31", "1:02:03".
  static std::string duration(int64_t ms);

 private:
  std::string line(const std::string &text);
  double rate(uint64_t bytes, int64_t nowMs);

  std::string label_;
  int64_t startMs_;
  // The rate is over the last few seconds: from the oldest sample kept within them.
  struct Sample {
    int64_t ms;
    uint64_t bytes;
  };
  static constexpr size_t kSamples = 32;
  Sample samples_[kSamples] = {};
  size_t count_ = 0, next_ = 0;
  int64_t rateSpanMs_ = 0;
  size_t width_ = 0;
};

}  // namespace tftpc

#endif
