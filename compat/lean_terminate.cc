// The C++ runtime's terminate handler, for the programs that carry a static libstdc++
// (tftpc_small_program). Its own names the pending exception's type through the
// demangler, a third of a small program's size on the handset; nothing here throws.
#include <cstdlib>
#include <unistd.h>

namespace __gnu_cxx {
[[noreturn]] void __verbose_terminate_handler();
[[noreturn]] void __verbose_terminate_handler() {
  static const char line[] = "terminate called\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, line, sizeof line - 1);
  std::abort();
}
}  // namespace __gnu_cxx
