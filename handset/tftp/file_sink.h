// The destination of a fetch: an unnamed file (O_TMPFILE) in LOCAL's folder, given a
// short temporary name and renamed over LOCAL only when the whole file is there. A
// failed, stopped or killed fetch leaves LOCAL as it was and nothing beside it. Where
// the file system has no unnamed files, a named temporary ".tftp.XXXXXX" is used from
// the start. Either name is short, so it fits wherever LOCAL fits. LOCAL's folder is
// looked up once, when the file is made: naming and renaming it, and removing what a
// failed fetch left, are done in that folder's handle, wherever its path leads later.
//
// The transfer program opens the file before it starts its network part (prepare) and
// renames it after that part has ended (commit); the network part only writes to the
// descriptor it inherited (write, finish) and may open nothing itself.
#ifndef HANDSET_TFTP_FILE_SINK_H
#define HANDSET_TFTP_FILE_SINK_H

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "tftp_receiver.h"

namespace tftp {

class FileSink : public Sink {
 public:
  explicit FileSink(const char *local);
  ~FileSink() override;

  // Allocates the buffer and creates the temporary file: 0, or an errno value, which
  // open() then reports where the receiver asks for the file.
  int prepare();
  int open() override;
  int write(const void *data, size_t len) override;
  uint64_t freeSpace() override;
  bool rewind() override;
  // Writes out what is buffered: 0, or an errno value.
  int finish();
  // The temporary file's descriptor (-1 before prepare, or when it failed).
  int fd() const { return fd_; }
  // Before anything is asked of the server: 0, or an errno value for a LOCAL that can
  // never take the file (a folder).
  int check() const;

  // Takes what commit needs of the folder and the mode ahead of it, while the transfer
  // program waits for the server anyway (the end of a small fetch is mostly such calls);
  // only the privileged part, after the network part has started. commit does it if not.
  void readyCommit();
  // Flushes, syncs and renames into place, then syncs the folder: 0, or an errno value
  // (the temporary is gone; after a failed folder sync the file is in place, not yet
  // durable).
  int commit();
  // Removes the temporary file; safe from a signal handler.
  void discard();
  // Lets go of LOCAL's folder: the network part, which only writes, holds no handle to it.
  void closeFolder();

 private:
  int flush();
  int linkTemp();
  int syncFolder() const;

  static constexpr const char *kTempPrefix = ".tftp.";
  char local_[4096] = {};
  size_t baseAt_ = 0;   // where LOCAL's last component starts
  char temp_[16] = {};  // the temporary's name in LOCAL's folder
  char dir_[4096] = {};
  int dirFd_ = -1;   // LOCAL's folder, from prepare on
  int syncFd_ = -1;  // the same folder, opened for reading so it can be synced
  mode_t mode_ = 0600;
  bool modeSet_ = false;  // the file has its final mode already
  bool ready_ = false;    // readyCommit has run
  int fd_ = -1;
  bool prepared_ = false;
  int prepareErr_ = 0;
  bool unnamed_ = false;
  // A named temporary exists: read by the SIGTERM path, which may interrupt anything.
  volatile sig_atomic_t live_ = 0;
  size_t used_ = 0;
  bool flushed_ = false;  // some of the file has reached the descriptor
  static constexpr size_t kBufSize = 1 << 20;
  uint8_t *buf_ = nullptr;
};

}  // namespace tftp

#endif
