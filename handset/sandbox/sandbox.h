// The simulated handset: namespaces, file system, network and init of one sandbox.
#ifndef HANDSET_SANDBOX_SANDBOX_H
#define HANDSET_SANDBOX_SANDBOX_H

#include <string>
#include <vector>

namespace handset {

// Exit statuses of the sandbox command besides the program's own.
inline constexpr int kExitSetupFailed = 125;  // the sandbox could not be built
inline constexpr int kExitCannotRun = 126;    // the program exists but cannot be run
inline constexpr int kExitNotFound = 127;     // the program does not exist

// Set in the environment of every program started inside.
inline constexpr const char *kSandboxEnv = "HANDSET_SANDBOX";
// Written by init once the sandbox stands; its presence tells a program it is inside.
inline constexpr const char *kSandboxMarker = "/run/handset-sandbox";
inline constexpr const char *kSyslogSocket = "/dev/log";
inline constexpr const char *kSyslogRaw = "/var/log/syslog.raw";
inline constexpr const char *kInitLog = "/var/log/init.log";

struct Share {
  std::string hostDir;
  std::string inside;
  bool readOnly = false;
};

struct SandboxConfig {
  std::string tftpProgram;        // bound at /sbin/tftp; empty: none
  std::vector<Share> shares;      // also the read-only --keep folders
  std::vector<std::string> argv;  // program and arguments; empty with probe
  bool probe = false;             // build the sandbox, run nothing, exit 0
};

// Builds the sandbox, runs the program in it and returns the program's exit status
// (128 + signal when it was killed), or one of the statuses above.
int runSandbox(const SandboxConfig &config);

// Inside the child that became process 1: mounts, network, host name (sandbox_setup.cc).
// userNamespace: not real root, so the root is assembled rather than an overlay.
bool setupMounts(const SandboxConfig &config, bool userNamespace, std::string *error);
bool setupNetwork(std::string *error);

// Process 1: runs the program, records syslog and SIGCONT, reaps (sandbox_init.cc).
[[noreturn]] void runInit(const SandboxConfig &config);

}  // namespace handset

#endif
