// handset-sandbox: runs a program inside a fresh simulated handset.
#include <cstdio>
#include <cstring>
#include <string>

#include "sandbox.h"
#include "secd_common/sec_cli.h"

namespace {

// Turns the command line into a handset::SandboxConfig and hands it to handset::runSandbox, whose
// result becomes the exit status. Options are read from left to right up to "--" or the first
// argument without a leading dash; what follows is the program with its arguments, passed on as
// given. Bad arguments end with status 2 before runSandbox is called.
constexpr const char *kUsage =
    "usage: handset-sandbox [--tftp PROGRAM] [--share HOSTDIR[:DIR]]... [--keep DIR]...\n"
    "                       [--] PROGRAM [ARG]...\n"
    "       handset-sandbox --probe\n"
    "\n"
    "Runs PROGRAM inside a fresh simulated handset and exits with its status (128 + signal\n"
    "when it was killed). Inside: private mount, PID, network, IPC and UTS namespaces;\n"
    "loopback with 127.0.0.1 to 127.0.0.9; empty private /tmp, /var/tmp, /run, /var/log and\n"
    "/usr/tmp; a copy-on-write view of everything else, so nothing written inside reaches\n"
    "the host; a syslog receiver at /dev/log writing /var/log/syslog.raw; an init as process\n"
    "1 that records each SIGCONT in /var/log/init.log.\n"
    "\n"
    "  --tftp PROGRAM       bind PROGRAM at /sbin/tftp\n"
    "  --share HOSTDIR:DIR  make the host folder HOSTDIR visible and writable at DIR\n"
    "                       (DIR defaults to HOSTDIR)\n"
    "  --keep DIR           keep the host folder DIR visible, read-only, where a private\n"
    "                       folder would hide it (a build tree under /tmp)\n"
    "  --probe              only check that a sandbox can be built\n"
    "\n"
    "Needs root or unprivileged user namespaces.\n"
    "\n"
    "Exit status: PROGRAM's (128 + signal when it was killed); 2 bad arguments; 125 the\n"
    "sandbox could not be built; 126 PROGRAM cannot be run; 127 PROGRAM not found.\n";

}  // namespace

int main(int argc, char **argv) {
  handset::SandboxConfig config;
  int i = 1;
  // Stopping at the first plain argument keeps the program's own options out of this parser: in
  // "--keep /a prog -v" the loop ends at prog, and -v goes to prog.
  for (; i < argc && argv[i][0] == '-'; ++i) {
    const std::string opt = argv[i];
    if (opt == "--") {
      ++i;
      break;
    }
    if (secCli_answer(argv[i], "handset-sandbox", kUsage)) return 0;
    if (opt == "--probe") {
      config.probe = true;
      continue;
    }
    // An option standing last on the line has no value, fails the i + 1 < argc test and falls
    // through to the "unknown or incomplete" message.
    if ((opt == "--tftp" || opt == "--share" || opt == "--keep") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (opt == "--tftp") {
        config.tftpProgram = value;
      } else if (opt == "--keep") {
        if (value.empty() || value[0] != '/') {
          fprintf(stderr, "handset-sandbox: --keep: DIR must be an absolute path\n");
          return 2;
        }
        config.shares.push_back(handset::Share{value, value, true});
      } else {
        // The first colon splits: "/src:/work" gives host folder /src seen at /work. Without a
        // colon, substr(0, npos) is the whole value, used for both sides. Only the inside path
        // must be absolute.
        const size_t colon = value.find(':');
        handset::Share s{value.substr(0, colon),
                         colon == std::string::npos ? value : value.substr(colon + 1)};
        if (s.inside.empty() || s.inside[0] != '/') {
          fprintf(stderr, "handset-sandbox: --share: DIR must be an absolute path\n");
          return 2;
        }
        config.shares.push_back(s);
      }
      continue;
    }
    fprintf(stderr,
            "handset-sandbox: unknown or incomplete option '%s'\nTry 'handset-sandbox --help'.\n",
            argv[i]);
    return 2;
  }
  for (; i < argc; ++i) config.argv.push_back(argv[i]);
  // Both sides are bool, so this catches two cases at once: no program without --probe, and a
  // program together with --probe.
  if (config.argv.empty() != config.probe) {
    fprintf(stderr, "handset-sandbox: %s\nTry 'handset-sandbox --help'.\n",
            config.probe ? "--probe runs no program" : "a PROGRAM to run is needed");
    return 2;
  }
  return handset::runSandbox(config);
}

// LeakSanitizer checks at exit from a helper process, which after unshare(CLONE_NEWPID)
// would be born into the sandbox's finished PID namespace and fail; the sandbox command
// has no leak check in sanitizer builds.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return 1;
}
