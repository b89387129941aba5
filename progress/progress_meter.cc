#include "progress_meter.h"

#include <cstdio>

namespace tftpc {

namespace {

// How far back the rate looks: short enough to follow the link, long enough to be calm.
constexpr int64_t kRateWindowMs = 3000;

}  // namespace

ProgressMeter::ProgressMeter(std::string label, int64_t startMs)
    : label_(std::move(label)), startMs_(startMs) {}

std::string ProgressMeter::size(double bytes) {
  char out[32];
  if (bytes < 1024)
    snprintf(out, sizeof out, "%.0f B", bytes);
  else if (bytes < 1024.0 * 1024)
    snprintf(out, sizeof out, "%.0f KiB", bytes / 1024);
  else if (bytes < 1024.0 * 1024 * 1024)
    snprintf(out, sizeof out, "%.1f MiB", bytes / (1024.0 * 1024));
  else
    snprintf(out, sizeof out, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  return out;
}

std::string ProgressMeter::duration(int64_t ms) {
  const long long s = ms < 0 ? 0 : (ms + 500) / 1000;
  char out[32];
  if (s < 3600)
    snprintf(out, sizeof out, "%lld:%02lld", s / 60, s % 60);
  else
    snprintf(out, sizeof out, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return out;
}

double ProgressMeter::rate(uint64_t bytes, int64_t nowMs) {
  // A count that went back is a fresh transfer (the next server): its own rate.
  if (count_ > 0 && bytes < samples_[(next_ + kSamples - 1) % kSamples].bytes) count_ = 0;
  // The first sample starts the window: the time before the first byte (a request
  // waiting its turn, the server's answer) says nothing of the link's rate.
  if (count_ == 0) {
    samples_[0] = {nowMs, bytes};
    count_ = 1;
    next_ = 1;
    rateSpanMs_ = 0;
    return 0;
  }
  samples_[next_] = {nowMs, bytes};
  next_ = (next_ + 1) % kSamples;
  if (count_ < kSamples) ++count_;
  // The oldest sample within the window, or the newest before it when none is.
  Sample from = samples_[(next_ + kSamples - count_) % kSamples];
  for (size_t i = count_; i > 1; --i) {
    const Sample &s = samples_[(next_ + kSamples - i) % kSamples];
    if (nowMs - s.ms > kRateWindowMs) from = s;
  }
  const int64_t dt = nowMs - from.ms;
  rateSpanMs_ = dt;
  return dt > 0 && bytes >= from.bytes
             ? static_cast<double>(bytes - from.bytes) * 1000 / static_cast<double>(dt)
             : 0;
}

std::string ProgressMeter::line(const std::string &text) {
  std::string out = "\r" + text;
  // Blanks over whatever the line before left.
  if (text.size() < width_) out.append(width_ - text.size(), ' ');
  width_ = text.size() > 0 ? text.size() : 1;
  return out;
}

std::string ProgressMeter::update(uint64_t bytes, uint64_t total, int64_t nowMs) {
  const double r = rate(bytes, nowMs);
  std::string text = label_ + " ";
  char pct[8];
  if (total > 0) {
    const uint64_t shown = bytes > total ? total : bytes;
    snprintf(pct, sizeof pct, "%3d%%", static_cast<int>(shown * 100 / total));
    text += std::string(pct) + "  " + size(static_cast<double>(shown)) + " of " +
            size(static_cast<double>(total)) + "  " + size(r) + "/s  ";
    // Time left only once the rate rests on a second of samples.
    // A huge size at a low rate is more milliseconds than an int64_t holds: no estimate.
    const double leftMs = r > 0 ? static_cast<double>(total - shown) * 1000 / r : 0;
    text += r > 0 && rateSpanMs_ >= 1000 && leftMs < 9.0e15
                ? duration(static_cast<int64_t>(leftMs)) + " left"
                : "--:-- left";
  } else {
    text += size(static_cast<double>(bytes)) + "  " + size(r) + "/s";
  }
  return line(text);
}

std::string ProgressMeter::finish(uint64_t bytes, int64_t nowMs, const std::string &text,
                                  bool ended) {
  const int64_t took = nowMs - startMs_;
  const double r = took > 0 ? static_cast<double>(bytes) * 1000 / static_cast<double>(took) : 0;
  std::string out = line(label_ + " 100%  " + size(static_cast<double>(bytes)) + " in " +
                         duration(took) + "  " + size(r) + "/s" + text);
  if (ended) out += close();
  return out;
}

std::string ProgressMeter::close() {
  if (width_ == 0) return "";
  width_ = 0;
  return "\n";
}

}  // namespace tftpc
