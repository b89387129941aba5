// The daemon's verification and move into place, and the path handling of
// secReq_Auth_N_Decr, against hostile file states and verification results. Runs inside
// a handset sandbox: it binds /tmp/secSrvrSock and plays secd from the request client's
// wait, so the answer, and what "secd" does to the file meanwhile, come from the input.
//
// Input bytes: 0 secure type and verification result, 1 what secd does to the staged
// file, 2 the destination folder's length, 3 the last component's length, 4 what stands
// at the destination before, 5 what the transfer left in the staging folder, 6 what else
// is planted there and beside it, 7 the path given to secReq_Auth_N_Decr, 8 its file's
// state, 9 (bit 0) whether a descriptor of the transfer's file stays open for writing, as
// one its caller kept would. Everything else sits in /tmp/fz, rebuilt for each input;
// /tmp/fz/victim and /tmp/fz/keep stand for files nothing may touch.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "callers.h"
#include "destination.h"
#include "tftp_wire/tftp_client_msg.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "secd_reqApi/sec_req_clnt.h"
#include "verify.h"
#include "write_rule.h"
#include "sandbox_guard.h"

namespace {

constexpr const char *kRoot = "/tmp/fz";
constexpr const char *kVictim = "/tmp/fz/victim";
constexpr uid_t kUser = 65534;

int srvr = -1;

[[noreturn]] void fail(const char *what) {
  fprintf(stderr, "settle_fuzz: %s\n", what);
  abort();
}

std::string readAll(const std::string &path) {
  std::string s;
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "<none>";
  char buf[256];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

void writeAt(int dirfd, const char *name, const char *text, mode_t mode) {
  const int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return;
  if (write(fd, text, strlen(text)) < 0) fail("write");
  fchmod(fd, mode);
  close(fd);
}

// Something at dirfd/name: 0 nothing, 1 a file holding text, 2 a folder, 3 a link to the
// victim, 4 a FIFO, 5 a second name of the victim, 6 a link to a folder outside.
void plant(int dirfd, const char *name, int kind, const char *text) {
  int rc = 0;
  switch (kind % 7) {
    case 1:
      writeAt(dirfd, name, text, 0644);
      break;
    case 2:
      rc = mkdirat(dirfd, name, 0755);
      break;
    case 3:
      rc = symlinkat(kVictim, dirfd, name);
      break;
    case 4:
      rc = mkfifoat(dirfd, name, 0666);
      break;
    case 5:
      rc = linkat(AT_FDCWD, kVictim, dirfd, name, 0);
      break;
    case 6:
      rc = symlinkat("/tmp/fz/keep", dirfd, name);
      break;
    default:
      break;
  }
  (void)rc;  // a name already taken stays as it is
}

struct Stat {
  bool there = false;
  struct stat st {};
};
Stat statAt(int dirfd, const char *name) {
  Stat s;
  s.there = fstatat(dirfd, name, &s.st, AT_SYMLINK_NOFOLLOW) == 0;
  return s;
}
bool same(const Stat &a, const Stat &b) {
  return a.there == b.there && (!a.there || (a.st.st_ino == b.st.st_ino &&
                                             (a.st.st_mode & S_IFMT) == (b.st.st_mode & S_IFMT)));
}

// What "secd" does, set per input and checked in its wait.
struct Script {
  int result = VFY_SUCCESS;
  int status = 0;  // the reply's status byte
  int errcode = 0, errsubcode = 0;
  int action = 0;
  const char *expectPath = nullptr;  // the path the request must carry, when known
  ino_t expectIno = 0;               // the inode it must reach, when known
  bool asked = false;
  std::string installed;  // what the staged file holds once "secd" is done
} script;

void noSleep(void *, unsigned) {}

// The request client waits for secd's reply: play secd here.
int playSecd(void *, int, unsigned) {
  unsigned char req[SEC_MSG_MAX];
  sockaddr_un peer{};
  socklen_t peerLen = sizeof peer;
  const ssize_t n =
      recvfrom(srvr, req, sizeof req, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), &peerLen);
  if (n < 0) return 0;
  if (n != static_cast<ssize_t>(sizeof(SecVerifyFileReq))) fail("not a verification request");
  const auto *q = reinterpret_cast<const SecVerifyFileReq *>(req);
  if (memchr(q->file_path, '\0', sizeof q->file_path) == nullptr) fail("file_path unterminated");
  script.asked = true;
  const std::string path = q->file_path;
  if (script.expectPath != nullptr && path != script.expectPath) fail("file_path is not the path");
  if (script.expectPath == nullptr) {
    const std::string prefix = "/proc/" + std::to_string(getpid()) + "/fd/";
    if (path.rfind(prefix, 0) != 0) fail("a long path not sent through a folder handle");
  }
  struct stat st;
  if (script.expectIno != 0 && (lstat(path.c_str(), &st) != 0 || st.st_ino != script.expectIno))
    fail("secd was sent to another file than the one opened");
  // What secd leaves at the path: its checked copy (a fresh file), the file as it was,
  // nothing, or something hostile.
  const size_t slash = path.rfind('/');
  const std::string dir = path.substr(0, slash), tmp = dir + "/.copy";
  switch (script.action % 7) {
    case 0: {
      const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (write(fd, "checked copy", 12) != 12) fail("write");
        close(fd);
        rename(tmp.c_str(), path.c_str());
      }
      break;
    }
    case 1:
      break;
    case 2:
      unlink(path.c_str());
      break;
    case 3:
      unlink(path.c_str());
      if (symlink(kVictim, path.c_str()) != 0) break;
      break;
    case 4:
      unlink(path.c_str());
      mkdir(path.c_str(), 0755);
      break;
    case 5:
      unlink(path.c_str());
      if (link(kVictim, path.c_str()) != 0) break;
      break;
    default:
      unlink(path.c_str());
      mkfifo(path.c_str(), 0666);
      break;
  }
  script.installed = readAll(path);
  unsigned char rep[sizeof(SecVerifyFileRep)] = {};
  auto *r = reinterpret_cast<SecVerifyFileRep *>(rep);
  r->hdr.req_type = q->hdr.req_type;
  r->hdr.req_id = q->hdr.req_id;
  r->hdr.status = static_cast<uint8_t>(script.status);
  r->hdr.errcode = script.errcode;
  r->hdr.errsubcode = script.errsubcode;
  r->vfy_result = script.result;
  sendto(srvr, rep, sizeof rep, 0, reinterpret_cast<sockaddr *>(&peer), peerLen);
  return 1;
}

void rebuild() {
  std::error_code ec;
  std::filesystem::remove_all(kRoot, ec);
  mkdir(kRoot, 01777);
  chmod(kRoot, 01777);
  const int fd = open(kRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  writeAt(fd, "victim", "victim", 0600);
  mkdirat(fd, "keep", 0755);
  close(fd);
  writeAt(AT_FDCWD, "/tmp/fz/keep/k", "kept", 0600);
}

void checkUntouched() {
  struct stat st;
  if (lstat(kVictim, &st) != 0 || (st.st_mode & 07777) != 0600 || readAll(kVictim) != "victim")
    fail("the victim was changed");
  if (readAll("/tmp/fz/keep/k") != "kept") fail("a folder outside the staging folder was emptied");
}

// A folder of len characters (at least /tmp/fz) below kRoot, made with every level.
std::string makeFolder(size_t len) {
  std::string path = kRoot;
  while (path.size() + 1 < len) {
    size_t part = std::min<size_t>(200, len - path.size() - 1);
    if (len - path.size() - part - 1 == 1) --part;
    path.push_back('/');
    path.append(part, 'd');  // not "/" + std::string: GCC 12 -O3 warns of overlap there
    mkdir(path.c_str(), 0755);
  }
  return path;
}

void settleOne(const uint8_t *in) {
  static const int results[] = {VFY_SUCCESS,   VFY_FAILED,  VFY_DECR_SUCCESS, FILE_NOT_ENCR,
                                PKEY_MISMATCH, DECR_FAILED, VFY_ROLLBACK,     VFY_SUCCESS};
  const int secureType = 1 + (in[0] & 1);
  script = Script{};
  script.result = results[(in[0] >> 1) & 7];
  script.status = (in[0] >> 4) & 1;
  if ((in[0] >> 5) & 1) {
    script.errcode = SEC_ERR_SYS;
    script.errsubcode = (in[0] >> 6) & 1 ? ENOSPC : EIO;
  }
  script.action = in[1];
  const std::string folder = makeFolder(7 + in[2] % 180);
  const size_t baseLen = 1 + in[3] % 255;
  if (folder.size() + 1 + baseLen > TC_DST_FILE_SIZE - 1) return;
  const std::string base(baseLen, 'b'), dst = folder + "/" + base;
  const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) fail("folder");
  plant(parent, base.c_str(), in[4], "earlier");
  // Names that signed files once waited at, taken by another user.
  if ((in[6] & 1) != 0 && baseLen + 5 <= NAME_MAX)
    plant(parent, ("." + base + ".vfy").c_str(), 2 + (in[4] >> 4) % 5, "planted");
  const Stat before = statAt(parent, base.c_str());
  const std::string beforeText = readAll(dst);

  static tftpd::Job job;  // as large as the daemon's: not on the stack
  job = tftpd::Job{};
  tftpd::Destination &d = job.dest;
  tftpd::Failure err;
  tftpd::Caller root;
  root.uid = root.gid = 0;
  if (!tftpd::openDestination(dst.c_str(), root, &d, &err) || !tftpd::makeStaging(&d, &err)) {
    if (err.status != TFTP_BAD_REQUEST && err.status != TFTP_WRITE_FAILED) fail("refusal status");
    tftpd::closeDestination(&d);
    close(parent);
    return;
  }
  if (strlen(d.stagedLocal) >= 64 || strlen(d.plainLocal) > 32 + NAME_MAX) fail("LOCAL size");
  // Another user's fetch: the staging folder is lent to the caller for the transfer
  // (/tmp/fz lets anyone create files, as /tmp does).
  const bool user = (in[5] & 0x40) != 0;
  if (user) {
    d.asCaller = true;
    d.uid = d.gid = kUser;
    struct stat st;
    if (!tftpd::lendStaging(d) || fstat(d.stage, &st) != 0 || st.st_uid != kUser)
      fail("staging folder not lent");
  }
  // What the transfer left, and what else stands in the staging folder.
  const int stagedKind = 1 + in[5] % 6;
  plant(d.stage, tftpd::kStagedName, stagedKind, "payload");
  if (user && stagedKind != 5 &&
      fchownat(d.stage, tftpd::kStagedName, kUser, kUser, AT_SYMLINK_NOFOLLOW) != 0)
    fail("chown");
  if ((in[5] & 0x80) != 0 && linkat(d.stage, tftpd::kStagedName, d.stage, "second", 0) != 0) {
  }
  const int depth = (in[6] >> 1) % 12;
  int at = dup(d.stage);
  for (int level = 0; level < depth && at >= 0; ++level) {
    plant(at, "x", 1 + (in[6] >> 4) % 6, "junk");
    plant(at, "y", 3 + level % 4, "junk");
    mkdirat(at, "sub", 0755);
    const int next = openat(at, "sub", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = next;
  }
  if (at >= 0) close(at);
  const Stat staged = statAt(d.stage, tftpd::kStagedName);
  script.expectIno = staged.there ? staged.st.st_ino : 0;
  // A writer that outlives the transfer.
  const int kept = (in[9] & 1) != 0 ? openat(d.stage, tftpd::kStagedName,
                                             O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                    : -1;
  if (user) {
    struct stat st;
    if (!tftpd::takeBackStaging(d) || fstat(d.stage, &st) != 0 || st.st_uid != 0 ||
        (st.st_mode & 07777) != 0700)
      fail("staging folder not taken back");
  }

  snprintf(job.msg.srcFile, sizeof job.msg.srcFile, "fw.bin.sgn");
  job.secureType = secureType;
  const int status = tftpd::settleSignedDownload(TFTP_OK, job);
  if (kept >= 0) close(kept);
  const bool held = script.result == VFY_SUCCESS || script.result == VFY_DECR_SUCCESS;
  tftpd::closeDestination(&d);

  checkUntouched();
  for (const auto &e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(".tftpd.", 0) == 0) fail("staging folder left");
  const Stat after = statAt(parent, base.c_str());
  if (status == TFTP_OK) {
    if (!held || script.status != 0 || !script.asked) fail("installed without a success");
    if (!after.there || !S_ISREG(after.st.st_mode) || after.st.st_nlink != 1)
      fail("installed something other than a plain file");
    if ((after.st.st_mode & 022) != 0) fail("installed file writable by others");
    if (readAll(dst) != script.installed) fail("installed another file than the verified one");
    if (user && (after.st.st_uid != kUser || after.st.st_gid != kUser))
      fail("a user's file not given to the user");
    if (kept >= 0) fail("a file still open for writing elsewhere installed");
    if (!user && after.st.st_uid != 0) fail("root's file given away");
  } else {
    if (!same(before, after) || readAll(dst) != beforeText) fail("a refused fetch changed dstFile");
    if (held && script.status == 0 && script.asked && status != TFTP_WRITE_FAILED)
      fail("a verified file not installed, not as a write failure");
    if (!held && script.status == 0 && script.asked) {
      const bool full = script.result == VFY_FAILED && script.errcode == SEC_ERR_SYS &&
                        script.errsubcode == ENOSPC;
      if (status != (full ? TFTP_WRITE_FAILED : TFTP_VERIFY_BASE + script.result))
        fail("refusal status");
    }
  }
  close(parent);
}

// secReq_Auth_N_Decr on its own: a path of any length, a file in any state.
void authOne(const uint8_t *in) {
  script = Script{};
  script.result = VFY_SUCCESS;
  script.action = in[1];
  const std::string folder = makeFolder(7 + in[7] % 250);
  const size_t baseLen = 1 + in[3] % 255;
  const std::string base(baseLen, 'a'), path = folder + "/" + base;
  const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) fail("folder");
  const bool ownFile = in[8] % 7 == 1;
  plant(parent, base.c_str(), in[8], "signed");
  if (ownFile && fchmodat(parent, base.c_str(), 0640, 0) != 0) fail("chmod");
  const Stat before = statAt(parent, base.c_str());
  const bool regular = before.there && S_ISREG(before.st.st_mode) && before.st.st_nlink == 1;
  const bool fits = path.size() < sizeof(SecVerifyFileReq::file_path);
  script.expectPath = fits ? path.c_str() : nullptr;
  script.expectIno = regular ? before.st.st_ino : 0;
  const int r = secReq_Auth_N_Decr(path.c_str(), "fw.sgn", 0);
  const std::string proc = "/proc/" + std::to_string(getpid()) + "/fd/";
  // The handle's number has one to three digits.
  const size_t field = sizeof(SecVerifyFileReq::file_path);
  const bool procFits = proc.size() + 4 + baseLen < field,
             procCannot = proc.size() + 2 + baseLen >= field;
  if (script.asked && !(before.there && S_ISREG(before.st.st_mode)))
    fail("secd asked about something that is not a plain file");
  if (!script.asked && r != 1) fail("a result without a request");
  if (!script.asked && before.there && S_ISREG(before.st.st_mode) && (fits || procFits))
    fail("a plain file that fits was not sent");
  if (!fits && procCannot && script.asked) fail("a path that cannot fit was sent");
  if (!fits && procCannot && before.there && S_ISREG(before.st.st_mode) &&
      secErr_getLast()->subcode != SEC_INT_BAD_ARG)
    fail("not BAD_ARG");
  checkUntouched();
  // The mode is back on what stands there now, when that is secd's plain copy.
  const Stat after = statAt(parent, base.c_str());
  if (ownFile && script.asked && after.there && S_ISREG(after.st.st_mode) &&
      after.st.st_nlink == 1 && (after.st.st_mode & 07777) != 0640)
    fail("mode not restored");
  close(parent);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  requireSandbox("settle_fuzz");
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, 1);
  unlink("/dev/log");  // millions of inputs would fill the log
  log_setProgName("fuzz");
  srvr = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a;
  const socklen_t len = secSock_address(&a, SEC_SRVR_SOCK_PATH);
  unlink(SEC_SRVR_SOCK_PATH);
  const int on = 1;
  if (srvr < 0 || setsockopt(srvr, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
      bind(srvr, reinterpret_cast<sockaddr *>(&a), len) != 0) {
    perror("settle_fuzz: bind");
    exit(2);
  }
  static const SecReqWait waits{noSleep, playSecd, nullptr};
  secReq_setWait(&waits);
  secReq_initClient();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  uint8_t in[10] = {};
  memcpy(in, data, size < sizeof in ? size : sizeof in);
  rebuild();
  settleOne(in);
  rebuild();
  authOne(in);
  // Nothing of this input may reach the next one.
  unsigned char drain[SEC_MSG_MAX];
  while (recv(srvr, drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  while (recv(secReq_clientSocket(), drain, sizeof drain, MSG_DONTWAIT) >= 0) {
  }
  return 0;
}
