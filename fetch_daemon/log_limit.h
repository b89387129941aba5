// Log lines that a flood cannot drown, and fields that cannot forge a line.
//
// Any local user may send requests, so the refusals and warnings a request causes are
// limited per uid: kLogBurst lines per kLogIntervalMs window; the rest of a window is
// counted, and one line says how many were suppressed before that uid's next line (or
// when the window has passed, at the daemon's next wait). Texts a requester chose
// (srcFile, dstFile, paths) are logged with their control characters escaped as #ooo
// (octal, as rsyslog writes them), so a newline can never start a forged line.
#ifndef FETCH_DAEMON_LOG_LIMIT_H
#define FETCH_DAEMON_LOG_LIMIT_H

#include <cstddef>
#include <cstdint>

namespace tftpd {

inline constexpr int kLogBurst = 10;
inline constexpr int64_t kLogIntervalMs = 5000;

// The per-uid windows. Time is passed in, so windows are tested on any clock.
class LogLimiter {
 public:
  static constexpr int kSlots = 32;
  // Whether a line for uid may be written at nowMs. When it may, *suppressed says how
  // many of uid's lines were held back before it (0: none), to be said first.
  bool allow(int64_t uid, int64_t nowMs, uint32_t *suppressed);
  // A window that has ended with lines held back: its uid and count, and forgets it;
  // false when there is none.
  bool takeEnded(int64_t nowMs, int64_t *uid, uint32_t *suppressed);

 private:
  // All zero when free, so the daemon's limiter takes no bytes of the program's file.
  struct Slot {
    bool used = false;
    int32_t count = 0;
    uint32_t suppressed = 0;
    int64_t uid = 0;
    int64_t start = 0;
  };
  Slot *slotFor(int64_t uid, int64_t nowMs);
  Slot slots_[kSlots];
};

// The daemon's limiter.
LogLimiter &logLimiter();

// syslog at priority for a line caused by uid's request, within the limits; a line
// saying how many of uid's lines were suppressed goes first when some were.
void limitedLog(int64_t uid, int priority, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Says how many lines were suppressed for each window that has ended; called where the
// daemon waits.
void flushSuppressed();

// in (at most inSize bytes, up to its end) with every control character and DEL as
// #ooo, into out (always ended): out needs 4 * inSize + 1 bytes for the whole text.
const char *escapeControls(const char *in, size_t inSize, char *out, size_t outSize);

// A field escaped into a buffer of its own, for one log line.
template <size_t N>
struct Escaped {
  char text[4 * N + 1];
  Escaped(const char *in, size_t inSize = N) { escapeControls(in, inSize, text, sizeof text); }
  const char *c_str() const { return text; }
};

}  // namespace tftpd

#endif
