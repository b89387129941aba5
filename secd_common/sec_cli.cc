#include "secd_common/sec_cli.h"

#include <cstdio>
#include <cstring>

extern "C" {

void secCli_version(const char *program) {
  printf("%s %s\n", program, TFTPC_VERSION);
}

int secCli_answer(const char *arg, const char *program, const char *usage) {
  if (arg == nullptr) return 0;
  if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
    fputs(usage, stdout);
    return 1;
  }
  if (strcmp(arg, "--version") == 0) {
    secCli_version(program);
    return 1;
  }
  return 0;
}

}  // extern "C"
