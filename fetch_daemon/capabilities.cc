#include "capabilities.h"

#include <errno.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <initializer_list>

namespace tftpd {

uint64_t keptCapabilities() {
  uint64_t kept = 0;
  for (int cap : {CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_FOWNER, CAP_KILL, CAP_SETGID, CAP_SETUID,
                  CAP_SETPCAP, CAP_SYS_NICE})
    kept |= 1ull << cap;
  return kept;
}

void dropCapabilities() {
  const uint64_t kept = keptCapabilities();
  // The bounding set first, while CAP_SETPCAP is still effective; CAP_SETPCAP itself
  // stays, for the transfer program.
  for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if ((kept >> cap & 1) != 0) continue;
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      syslog(LOG_WARNING, "cannot drop capability %d from the bounding set : %m \n", cap);
      break;
    }
  }
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &head, data) != 0) {
    syslog(LOG_WARNING, "capget failed : %m \n");
    return;
  }
  for (int i = 0; i < 2; ++i) {
    const auto word = static_cast<uint32_t>(kept >> (32 * i));
    data[i].permitted &= word;
    data[i].effective &= word;
    data[i].inheritable = 0;
  }
  if (syscall(SYS_capset, &head, data) != 0) syslog(LOG_WARNING, "capset failed : %m \n");
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    syslog(LOG_WARNING, "cannot clear the ambient capabilities : %m \n");
  // /sbin/tftp is no set-user-ID program and has no file capabilities: it runs as
  // before, with the set kept, and neither it nor anything after it can gain more.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    syslog(LOG_WARNING, "no_new_privs failed : %m \n");
}

}  // namespace tftpd
