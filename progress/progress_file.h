// The progress file: run by root (the daemon), the transfer program keeps how far the
// fetch in progress is in "/run/tftp.progress" for tftpfetch to show, one line
// "BYTES TOTAL LOCAL" (TOTAL 0 when the server announced no size). /run may be writable
// by others, so the writer never opens the name (each update is a new file renamed over
// it, so a reader sees a whole line) and the reader believes only a regular file of root's.
#ifndef HANDSET_TFTP_PROGRESS_FILE_H
#define HANDSET_TFTP_PROGRESS_FILE_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tftp {

inline constexpr const char *kProgressFile = "/run/tftp.progress";

struct Progress {
  uint64_t bytes = 0;
  uint64_t total = 0;  // 0: not announced
  std::string local;   // LOCAL as the requester named it
};

// The line for p; "" when LOCAL is too long for a reader to take whole.
std::string formatProgress(const Progress &p);
// p from a line formatProgress wrote; false for anything else.
bool parseProgress(const char *line, Progress *p);

// The transfer program's side: keeps the file while the fetch runs, only when run as
// root, and removes it at the end if what stands at the name is still its own. A folder
// at the name or a full /run ends the updates; the fetch goes on without.
class ProgressWriter {
 public:
  explicit ProgressWriter(std::string local);
  ~ProgressWriter() { end(); }
  ProgressWriter(const ProgressWriter &) = delete;
  ProgressWriter &operator=(const ProgressWriter &) = delete;
  void update(uint64_t bytes, uint64_t total);
  void end();

 private:
  std::string local_;
  bool enabled_;
  bool placed_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// tftpfetch's side: the fetch in progress; false when there is none, it is stale (a
// transfer that ended without removing it), or it is not a regular file of root's.
bool readProgress(Progress *p);

}  // namespace tftp

#endif
