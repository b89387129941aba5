// The destination of one fetch request, held as directory handles from the moment the
// request is taken.
//
// The destination's folder is opened once (D); every later step works relative to it,
// so a link swapped into the requester's path afterwards redirects nothing. The transfer
// child changes its working folder to the handle (fchdir) and is given LOCAL relative to
// it ("./NAME"), so the transfer program keeps its command line, needs to know nothing of
// the handle and inherits no descriptor (one that closes them all still works). A signed
// or encrypted variant
// is fetched into a private staging folder S that the daemon makes inside D (a fresh,
// unpredictable name, root's, 0700): secd is asked about S's file through the daemon's
// /proc/PID/fd/S, which always fits its 128-byte field, and the file verified there is
// the one moved into place, by renameat from S to D.
#ifndef FETCH_DAEMON_DESTINATION_H
#define FETCH_DAEMON_DESTINATION_H

#include <dirent.h>
#include <sys/types.h>

#include <climits>
#include <cstddef>

#include "callers.h"

namespace tftpd {

// The file's name inside S.
inline constexpr const char *kStagedName = "f";

struct Destination {
  int dir = -1;    // D
  int stage = -1;  // S, for a signed or encrypted fetch
  char base[NAME_MAX + 1] = {};
  char stageName[32] = {};
  dev_t stageDev = 0;
  ino_t stageIno = 0;
  // The transfer program's LOCAL for a plain fetch (in D) and for a staged one (in S).
  char plainLocal[32 + NAME_MAX] = {};
  char stagedLocal[32] = {};
  // Who the installed file belongs to; asCaller: another user than the daemon's, whose
  // authority every change to D is made with.
  uid_t uid = 0;
  gid_t gid = 0;
  bool asCaller = false;
  Caller caller;
  // The folder as named, and the notes of what a stop now would leave (leftovers.h).
  char folder[264] = {};
  int tempNote = -1, stageNote = -1;
  bool transferKilled = false;  // a transfer ended by a signal: its temporary may be left
};

// Splits an absolute dstFile and opens its folder, as the caller where it is not root;
// false with *err (the request's status, and why for the log) when that fails or the
// caller could not put the file there itself.
bool openDestination(const char *dstFile, const Caller &caller, Destination *d, Failure *err);

// Makes the staging folder S inside D; false with *err when it cannot be had.
bool makeStaging(Destination *d, Failure *err);

// The path by which secd reaches the staged file: "/proc/PID/fd/S/f".
bool stagedPathForSecd(const Destination &d, char *out, size_t size);

// Removes S and whatever is in it (nothing of it is left), and closes the handles.
void closeDestination(Destination *d);

// Removes S and whatever is in it, leaving D open (the SIGTERM reaction's clean-up).
// Whatever a caller planted in S, however deep, goes: its folders are root's before
// they are read, so a handle the caller kept adds nothing meanwhile.
void discardStaging(Destination *d);

// In a transfer child: makes S (staged) or D its working folder, where LOCAL is; false
// when that fails.
bool enterForChild(const Destination &d, bool staged);

// A folder's entries, opened relative to at (the daemon's one way to read a folder), or
// null with errno.
DIR *openDirAt(int at, const char *path);
// "." and "..", which no walk touches.
bool isDotEntry(const char *name);

// Empties top of everything but keep (nullptr: of everything), however deep or wide a
// tree was planted in it, at most budget entries; true when nothing else is left. Its
// folders are made root's (0700) before they are read; nothing is followed.
bool clearFolder(int top, const char *keep, long budget);

// Empties S, taken back from the caller, of everything but the fetched file; false when
// something could not be removed.
bool clearStaging(const Destination &d);

// Names the destination in S for secd, whose rollback floor is the destination's: the
// link SEC_DESTINATION_LINK, "UID /D's path/base", made in S (root's again, and emptied).
bool nameDestination(const Destination &d);

}  // namespace tftpd

#endif
