// For the harnesses that use the handset's fixed paths: they run only inside
// handset-sandbox, known as the test kit knows it (the variable the sandbox sets and the
// marker its init writes), never by the variable alone, which anyone may set by hand.
#ifndef TESTS_FUZZ_SANDBOX_GUARD_H
#define TESTS_FUZZ_SANDBOX_GUARD_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sandbox.h"

inline void requireSandbox(const char *harness) {
  const char *env = getenv(handset::kSandboxEnv);
  if (env != nullptr && strcmp(env, "1") == 0 && access(handset::kSandboxMarker, F_OK) == 0) return;
  fprintf(stderr, "%s: run me inside handset-sandbox\n", harness);
  exit(2);
}

#endif
