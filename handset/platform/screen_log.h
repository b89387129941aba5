// One line of the simulated screen's log, /var/log/handset-gui.log: the call's name and
// its arguments, texts in double quotes with C escapes, a null text as `null`.
#ifndef HANDSET_PLATFORM_SCREEN_LOG_H
#define HANDSET_PLATFORM_SCREEN_LOG_H

#include <cstddef>

namespace handset {

inline constexpr const char *kScreenLogPath = "/var/log/handset-gui.log";

class ScreenLine {
 public:
  explicit ScreenLine(const char *call);
  void number(int v);
  void hex(int v);
  void text(const char *s);
  // Appends the line with a single write, so concurrent writers never interleave.
  void append(const char *path = kScreenLogPath);

 private:
  void put(char c);
  void puts(const char *s);

  char buf_[4096];
  size_t len_ = 0;
};

}  // namespace handset

#endif
