#include "fetch_watch.h"

#include <sys/stat.h>

#include <utility>

namespace tftpc {

namespace {

// A line four times a second is calm to read and still follows the transfer.
constexpr int64_t kDrawEveryMs = 250;
// A transfer that ended within this of its last progress was still moving: it ended
// whole. One that ended after a longer silence timed out.
constexpr int64_t kMovingMs = 1500;

}  // namespace

FetchWatch::FetchWatch(const std::string &remote, std::string local, bool secure, int64_t startMs)
    : local_(std::move(local)),
      secure_(secure),
      meter_("tftpfetch: " + remote + ":", startMs),
      lastChange_(startMs) {}

bool FetchWatch::isOurs(const std::string &theirs, const std::string &local) {
  if (theirs == local) return true;
  const size_t slash = local.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string folder = local.substr(0, slash + 1) + ".tftpd.";
  return theirs.rfind(folder, 0) == 0 && theirs.size() > folder.size() + 2 &&
         theirs.find('/', folder.size()) == theirs.size() - 2 &&
         theirs.compare(theirs.size() - 2, 2, "/f") == 0;
}

std::string FetchWatch::step(int64_t nowMs, const tftp::Progress *progress) {
  std::string out;
  if (progress == nullptr) {
    // Our transfer has ended and the call has not returned: a signed file that came
    // whole is with secd now (a transfer that failed is followed by the next server's).
    // A transfer that was still moving ended whole; one that ended after a silence
    // timed out, and the next server or a retry follows.
    if (transferring_ && secure_ && !verifying_ && nowMs - lastChange_ < kMovingMs) {
      out = meter_.finish(lastTotal_ > 0 ? lastTotal_ : lastBytes_, nowMs, "; secd verifies it",
                          false);
      verifying_ = true;
    }
    transferring_ = false;
    return out;
  }
  if (!isOurs(progress->local, local_)) {  // said at once: the wait may be long
    if (!saidBusy_)
      out = meter_.close() + "tftpfetch: the fetch daemon is busy with another request (" +
            progress->local + "); waiting\n";
    saidBusy_ = true;
    return out;
  }
  if (verifying_) {  // it was not secd after all: the next server's transfer
    out = meter_.close();
    verifying_ = false;
  }
  transferring_ = true;
  if (progress->bytes != lastBytes_) lastChange_ = nowMs;
  lastBytes_ = progress->bytes;
  lastTotal_ = progress->total;
  if (!drawn_ || nowMs - drawnAt_ >= kDrawEveryMs) {
    out += meter_.update(progress->bytes, progress->total, nowMs);
    drawn_ = true;
    drawnAt_ = nowMs;
  }
  return out;
}

std::string FetchWatch::end(int64_t nowMs, bool fetched) {
  if (!fetched) return meter_.close();
  // The whole: what arrived, as the transfer counted it, or the file now in place.
  uint64_t size = lastTotal_ > 0 ? lastTotal_ : lastBytes_;
  struct stat st;
  if (size == 0 && stat(local_.c_str(), &st) == 0) size = static_cast<uint64_t>(st.st_size);
  return meter_.finish(size, nowMs, secure_ ? "; verified" : "", true);
}

std::string FetchWatch::stopped() {
  return meter_.close() +
         "tftpfetch: stopped waiting; the fetch daemon completes the fetch it started\n";
}

}  // namespace tftpc
