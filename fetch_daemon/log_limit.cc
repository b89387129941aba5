#include "log_limit.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include "secd_common/sec_clock.h"

namespace tftpd {

namespace {

constexpr const char *kSuppressed = "uid %lld: %u more refusals and warnings suppressed \n";

}  // namespace

LogLimiter::Slot *LogLimiter::slotFor(int64_t uid, int64_t nowMs) {
  Slot *free = nullptr, *oldest = &slots_[0];
  for (Slot &s : slots_) {
    if (s.used && s.uid == uid) return &s;
    if (!s.used && free == nullptr) free = &s;
    if (s.start < oldest->start) oldest = &s;
  }
  // Many uids at once: the oldest window gives way (what it held back is then not said,
  // but it can hold back no more than a window's worth).
  Slot *s = free != nullptr ? free : oldest;
  *s = Slot{true, 0, 0, uid, nowMs};
  return s;
}

bool LogLimiter::allow(int64_t uid, int64_t nowMs, uint32_t *suppressed) {
  Slot *s = slotFor(uid, nowMs);
  *suppressed = 0;
  if (nowMs - s->start >= kLogIntervalMs) {
    *suppressed = s->suppressed;
    *s = Slot{true, 0, 0, uid, nowMs};
  }
  if (s->count < kLogBurst) {
    ++s->count;
    return true;
  }
  ++s->suppressed;
  return false;
}

bool LogLimiter::takeEnded(int64_t nowMs, int64_t *uid, uint32_t *suppressed) {
  for (Slot &s : slots_) {
    if (!s.used || s.suppressed == 0 || nowMs - s.start < kLogIntervalMs) continue;
    *uid = s.uid;
    *suppressed = s.suppressed;
    s = Slot{};
    return true;
  }
  return false;
}

LogLimiter &logLimiter() {
  static LogLimiter limiter;
  return limiter;
}

void limitedLog(int64_t uid, int priority, const char *fmt, ...) {
  uint32_t suppressed = 0;
  if (!logLimiter().allow(uid, secClock_monoMs(), &suppressed)) return;
  if (suppressed > 0) syslog(LOG_WARNING, kSuppressed, static_cast<long long>(uid), suppressed);
  va_list ap;
  va_start(ap, fmt);
  vsyslog(priority, fmt, ap);
  va_end(ap);
}

void flushSuppressed() {
  int64_t uid = 0;
  uint32_t suppressed = 0;
  while (logLimiter().takeEnded(secClock_monoMs(), &uid, &suppressed))
    syslog(LOG_WARNING, kSuppressed, static_cast<long long>(uid), suppressed);
}

const char *escapeControls(const char *in, size_t inSize, char *out, size_t outSize) {
  size_t o = 0;
  for (size_t i = 0; i < inSize && in[i] != '\0' && o + 1 < outSize; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x20 && c != 0x7f) {
      out[o++] = static_cast<char>(c);
      continue;
    }
    if (o + 5 > outSize) break;  // never half an escape
    snprintf(out + o, 5, "#%03o", c);
    o += 4;
  }
  if (outSize > 0) out[o] = '\0';
  return out;
}

}  // namespace tftpd
