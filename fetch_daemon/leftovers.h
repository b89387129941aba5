// What a request in flight can leave behind when the daemon, its transfer or the machine
// stops at the wrong moment, named in one place and swept at the next start.
//
// Before the daemon makes a staging folder, or starts a transfer whose program links a
// temporary (".tftp.XXXXXX") beside the destination, it notes that in a record of its
// own: one fixed-size file per note in a root-only folder, written whole and synced
// (file and folder) before the thing it names can exist, so neither a SIGKILL nor a
// power cut can leave something the next start does not know of. The note is dropped
// when the request is done with it. At start every note left is swept: a staging folder
// only when it is the one made (same device and inode, or, before those were noted, a
// fresh empty 0700 folder of root's), a temporary only in the noted folder (same device
// and inode), a regular file of the noted owner with one name, made since the note.
// The transfer program's own temporaries under /run (path records, progress file) are
// swept with them: only root's transfers write there.
#ifndef FETCH_DAEMON_LEFTOVERS_H
#define FETCH_DAEMON_LEFTOVERS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tftpd {

// Persistent, so that a power cut's leftovers are swept too (/run is not).
inline constexpr const char *kLeftoverDir = "/etc/handset/tftpd";
inline constexpr const char *kLeftoverParent = "/etc/handset";  // made durable with it

enum LeftoverKind : uint32_t {
  kLeftoverStaging = 1,      // the folder `name` in `folder`, with whatever is in it
  kLeftoverTemporaries = 2,  // files `name`XXXXXX in `folder`, of uid, made since sinceSec
};

struct LeftoverRecord {
  char magic[8];  // "TFTPDLO1"
  uint32_t kind;
  uint32_t uid;
  uint64_t folderDev, folderIno;
  uint64_t stageDev, stageIno;  // the staging folder's, once made (0 before)
  int64_t sinceSec;             // CLOCK_REALTIME
  char folder[264];             // the folder as the requester named it
  char name[32];
  uint32_t gid;    // the noted owner's group: the sweep acts as uid and gid
  uint32_t check;  // FNV-1a over the bytes before it
};
static_assert(sizeof(LeftoverRecord) == 360, "LeftoverRecord is a fixed record");
static_assert(offsetof(LeftoverRecord, folderDev) == 16 &&
              offsetof(LeftoverRecord, sinceSec) == 48 && offsetof(LeftoverRecord, folder) == 56 &&
              offsetof(LeftoverRecord, gid) == 352 && offsetof(LeftoverRecord, check) == 356);

// A record for kind in the folder held at dirFd (named folder), for uid and gid, now.
LeftoverRecord leftoverFor(LeftoverKind kind, int dirFd, const char *folder, const char *name,
                           uid_t uid, gid_t gid);

// Notes r durably: a slot number for leftoverUpdate and leftoverDrop, or -1 (errno) when
// the note could not be made; the caller then must not make what it names.
int leftoverNote(const LeftoverRecord &r);
// Replaces slot's note by r (a staging folder's identity once made); false on failure.
bool leftoverUpdate(int slot, const LeftoverRecord &r);
// The thing is gone (or no longer in danger): forgets the note. -1 is ignored.
void leftoverDrop(int slot);

// What slot's note names is removed now (a transfer that was killed, and may have left
// its temporary; for root's, its files under /run too); the note stays.
void leftoverSweep(int slot);

// At start: removes what every note left names, then the notes; and the transfer
// program's temporaries under /run. How many things were removed.
int sweepLeftovers();

// The record's bytes as found: false for anything damaged (exposed for the fuzzer).
bool decodeLeftover(const void *data, size_t len, LeftoverRecord *out);

}  // namespace tftpd

#endif
