/*
 * Builds one log line in a fixed buffer and writes it to a file. The constructor puts in the
 * call's name, number, hex and text each add a blank and one argument in call order, and append
 * ends the line and sends it off.
 */
#include "screen_log.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace handset {

ScreenLine::ScreenLine(const char *call) {
  puts(call);
}

// The last byte stays free for the newline; a line that does not fit is cut.
void ScreenLine::put(char c) {
  if (len_ < sizeof buf_ - 1) buf_[len_++] = c;
}

void ScreenLine::puts(const char *s) {
  while (*s != '\0') put(*s++);
}

void ScreenLine::number(int v) {
  char tmp[16];
  snprintf(tmp, sizeof tmp, " %d", v);
  puts(tmp);
}

void ScreenLine::hex(int v) {
  char tmp[16];
  snprintf(tmp, sizeof tmp, " 0x%x", static_cast<unsigned>(v));
  puts(tmp);
}

void ScreenLine::text(const char *s) {
  if (s == nullptr) {
    puts(" null");
    return;
  }
  puts(" \"");
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    switch (c) {
      case '"':
        puts("\\\"");
        break;
      case '\\':
        puts("\\\\");
        break;
      case '\n':
        puts("\\n");
        break;
      case '\t':
        puts("\\t");
        break;
      case '\r':
        puts("\\r");
        break;
      default:
        // Three octal digits each time, so a digit that follows cannot be read as part of the
        // escape: byte 1 becomes \001.
        if (c < 0x20 || c >= 0x7f) {
          char oct[8];
          snprintf(oct, sizeof oct, "\\%03o", c);
          puts(oct);
        } else {
          put(static_cast<char>(c));
        }
    }
  }
  put('"');
}

void ScreenLine::append(const char *path) {
  // Uses up the byte that put keeps free, so call append once per object.
  buf_[len_++] = '\n';
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = write(fd, buf_, len_);
  (void)ignored;
  close(fd);
}

}  // namespace handset
