// The largest file the handset's secd verifies, for a fetch of a file it will verify.
#ifndef HANDSET_TFTP_VERIFY_LIMIT_H
#define HANDSET_TFTP_VERIFY_LIMIT_H

#include <cstdint>

namespace tftp {

// secd's default max_file_size.
inline constexpr uint64_t kSecdDefaultMaxFileSize = 64ull << 20;
inline constexpr const char *kSecdConf = "/etc/handset/secd.conf";

// For a REMOTE that secd will verify (a signed variant: its name ends in ".sgn"), secd's
// max_file_size from conf (its default when the file or key is absent or unreadable);
// 0 for any other file.
uint64_t verifyLimitFor(const char *remote, const char *conf = kSecdConf);

}  // namespace tftp

#endif
