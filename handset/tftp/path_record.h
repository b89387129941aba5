// What the transfer program remembers of each server's path between fetches, as the
// kernel's TCP metrics cache does for TCP: the smoothed round trip and its variation,
// the loss seen, the window and the rate reached. The next fetch from that server
// starts from them: its first exchange waits the remembered time-out instead of a
// whole second, it asks the server for a time-out that fits the path, and it chooses
// its window from how the last one fared (window_pacing.h).
//
// One small file per server in a folder of root's under /run, written whole to a
// temporary and renamed, so concurrent fetches never leave a torn record; one that is
// missing, too old, of another size or whose check does not match is ignored.
#ifndef HANDSET_TFTP_PATH_RECORD_H
#define HANDSET_TFTP_PATH_RECORD_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace tftp {

// What one fetch learned of the path. Fixed-size and trivially copyable, so that it can
// also travel through a pipe. window 0: nothing is known.
struct PathFigures {
  uint32_t srttUs;    // smoothed round trip
  uint32_t rttvarUs;  // its variation
  uint32_t minRttUs;  // the shortest round trip seen: the path without queues
  uint32_t lossPpm;   // data blocks lost per million needed
  uint32_t window;    // the window the fetch used
  uint32_t rateBps;   // bytes per second from the first block to the last
  uint32_t blocks;    // blocks the figures rest on
  uint32_t flags;     // kPathLimited, kPathLockStep
};
// The fetch was too short to fill its window a few times over: it says nothing about a
// larger one.
inline constexpr uint32_t kPathLimited = 1;
// The server took no window: its rate is one block per round trip, whatever we ask.
inline constexpr uint32_t kPathLockStep = 2;
// Blocks larger than the path's MTU arrived (in IP fragments), or did not: the fetch fell
// back to blocks that fit.
inline constexpr uint32_t kPathBigBlocks = 4;
inline constexpr uint32_t kPathNoFragments = 8;
static_assert(sizeof(PathFigures) == 32, "PathFigures is a fixed record");
static_assert(offsetof(PathFigures, window) == 16 && offsetof(PathFigures, blocks) == 24);

// The folder of the records and how long one is believed.
inline constexpr const char *kPathDir = "/run/tftp";
inline constexpr int64_t kPathMaxAgeMs = 10 * 60 * 1000;

// The on-disk record: the server, when it was written (CLOCK_BOOTTIME, ms) and the
// figures, with a check over all of it.
struct PathRecord {
  char magic[8];  // "TFTPPTH1"
  uint32_t addr;  // server address, network order
  uint16_t port;  // server port, network order
  uint16_t pad;
  int64_t savedAtMs;  // CLOCK_BOOTTIME
  PathFigures figures;
  uint32_t check;  // FNV-1a over the bytes before it
  uint32_t pad2;
};
static_assert(sizeof(PathRecord) == 64, "PathRecord is a fixed record");
static_assert(offsetof(PathRecord, savedAtMs) == 16 && offsetof(PathRecord, figures) == 24 &&
              offsetof(PathRecord, check) == 56);

// Encodes and decodes a record; decode is false for anything damaged, for another
// server, or older than kPathMaxAgeMs (or from the future) at nowMs.
void encodePathRecord(const sockaddr_in &server, const PathFigures &f, int64_t nowMs,
                      PathRecord *out);
bool decodePathRecord(const void *data, size_t len, const sockaddr_in &server, int64_t nowMs,
                      PathFigures *out);

// The record of server in dir (kPathDir), or false. The folder must be ours (owner
// euid, no write for others, not a link), the file a regular one of ours of exactly the
// record's size; anything else is ignored.
bool loadPath(const char *dir, const sockaddr_in &server, int64_t nowMs, PathFigures *out);
// Writes the record through a fresh temporary renamed over the old one; creates the
// folder (0700) when it is missing. False when it could not (nothing is left behind).
bool savePath(const char *dir, const sockaddr_in &server, const PathFigures &f, int64_t nowMs);

// CLOCK_BOOTTIME in milliseconds: the age of a record counts suspend too.
int64_t bootTimeMs();

}  // namespace tftp

#endif
