// The download worker: one fetch request, through /sbin/tftp, with fail-over between the
// two servers, time-out marks that outlive the fetch, and disk-full retries.
//
// Its effects on the world go through WorkerEnv, so its state machine can be driven by
// scripted outcomes in tests; the daemon's own environment is DaemonWorkerEnv.
#ifndef FETCH_DAEMON_WORKER_H
#define FETCH_DAEMON_WORKER_H

#include <cstddef>

#include "job.h"

namespace tftpd {

class WorkerEnv {
 public:
  virtual int buildList() = 0;  // fills tftpList
  virtual int classify() = 0;   // fills srvrSecVal, returns SRVR_*
  // Runs the job's transfer child with argv and waits for it: its status, or -1 when no
  // child could be created (errno set).
  virtual int runTransfer(const Job &job, char *const argv[]) = 0;
  virtual void sleepSeconds(unsigned s) = 0;
  virtual void interimReply(Job &job) = 0;  // the status-4 reply, when one is wanted
  virtual void showTimeout() = 0;           // phrase 419 on the screen

 protected:
  // Never deleted through this type: no deleting destructor, so the daemon links no heap.
  ~WorkerEnv() = default;
};

class DaemonWorkerEnv final : public WorkerEnv {
 public:
  int buildList() override;
  int classify() override;
  int runTransfer(const Job &job, char *const argv[]) override;
  void sleepSeconds(unsigned s) override;
  void interimReply(Job &job) override;
  void showTimeout() override;
};

// The disk-full answers after which a request of a user other than root ends with
// status 4; root's (and the daemon's own uid's) are retried without limit.
inline constexpr int kDiskFullAnswersForOthers = 3;

// Which remote file a request asks for, from its secure type, the classification of
// the servers (SRVR_*) and the length of its remote name.
enum class Variant {
  kPlain,                // no secure type asked
  kPlainNoSecureServer,  // asked, but no server is in the CTL as secure: plain, status 20
  kPlainIllegalType,     // a secure server, but a secure type other than 1 or 2
  kSigned,               // NAME.sgn
  kEncrypted,            // NAME.enc.sgn
  kNoRoom,               // the suffix does not fit in the 255-byte field: refused
};
Variant chooseVariant(int secureType, int retval, size_t remoteLen);
const char *suffixOf(Variant v);  // "" for the plain ones

// Fetches the job's file: the remote name is the request's 255-byte srcFile, to which a
// chosen suffix is appended in place; job.secureType becomes the variant's (0 for a plain
// file). A plain file is fetched into the transfer program's LOCAL dest.plainLocal, a
// signed variant into dest.stagedLocal (the staging folder's), from where it is moved
// into place once secd has verified it. The request's status.
int tftpDownload(Job &job, WorkerEnv &env);

}  // namespace tftpd

#endif
