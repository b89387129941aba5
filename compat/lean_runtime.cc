// The C++ library's failure paths, for the programs built without exceptions that carry a
// static libstdc++ (tftpc_small_program). libstdc++'s own throw, and so bring the
// unwinder, the personality routine, the exception classes and their strings: most of a
// small program's size on the handset. Here a failure the library reports (no memory, a
// length beyond max_size(), an empty std::function called) ends the program at once, as
// the uncaught exception would.
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace {
[[noreturn]] void fail(const char *what) {
  static const char head[] = "terminate called: ";
  size_t n = 0;
  while (what[n] != '\0') ++n;
  [[maybe_unused]] ssize_t w = write(STDERR_FILENO, head, sizeof head - 1);
  w = write(STDERR_FILENO, what, n);
  w = write(STDERR_FILENO, "\n", 1);
  std::abort();
}
}  // namespace

// The library's own throwing helpers (bits/functexcept.h), which it documents as the
// place a program without exceptions may supply.
namespace std {
[[noreturn]] void __throw_bad_alloc() {
  fail("std::bad_alloc");
}
[[noreturn]] void __throw_bad_array_new_length() {
  fail("std::bad_array_new_length");
}
[[noreturn]] void __throw_logic_error(const char *what) {
  fail(what);
}
[[noreturn]] void __throw_length_error(const char *what) {
  fail(what);
}
[[noreturn]] void __throw_out_of_range(const char *what) {
  fail(what);
}
[[noreturn]] void __throw_out_of_range_fmt(const char *fmt, ...) {
  fail(fmt);
}
[[noreturn]] void __throw_invalid_argument(const char *what) {
  fail(what);
}
[[noreturn]] void __throw_bad_function_call() {
  fail("std::bad_function_call");
}
}  // namespace std

// Replaceable: failing allocation ends the program rather than throwing std::bad_alloc.
void *operator new(std::size_t size) {
  if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
  fail("std::bad_alloc");
}
