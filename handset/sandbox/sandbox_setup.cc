// File system and network of a sandbox. Run by root, the host's root becomes the
// read-only lower layer of an overlay whose upper layer is a private tmpfs, so nothing
// written inside reaches the host. In a user namespace of a normal user the kernel
// refuses that overlay (the host's mounts under / are locked there), so the root is
// assembled instead: a tmpfs with read-only binds of the host's folders, /etc as a tmpfs
// of copies of its files and binds of its folders, /usr/sbin as a tmpfs of binds. Either
// way the run-time folders are fresh tmpfs mounts on top.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <dirent.h>
#include <linux/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "sandbox.h"

namespace handset {
namespace {

bool fail(std::string *error, const std::string &what) {
  *error = what + ": " + strerror(errno);
  return false;
}

bool mkdirs(const std::string &path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool mountTmpfs(const std::string &path, const char *mode, std::string *error) {
  if (!mkdirs(path, 0755)) return fail(error, "mkdir " + path);
  const std::string opts = std::string("mode=") + mode;
  if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
    return fail(error, "mount tmpfs on " + path);
  return true;
}

// Something to mount onto: a folder (with its parents) or an empty file.
bool mountPoint(const std::string &target, bool isDir, std::string *error) {
  if (isDir) return mkdirs(target, 0755) || fail(error, "mkdir " + target);
  const int t = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
  if (t < 0) return fail(error, "create " + target);
  close(t);
  return true;
}

// Read-only, with every mount below: a bind of the host must not let writes through.
bool makeReadOnly(const std::string &target) {
  mount_attr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  if (syscall(SYS_mount_setattr, AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof attr) == 0)
    return true;
  if (errno != ENOSYS) return false;
  // An older kernel or an emulator: the top mount only, keeping the flags it has (a user
  // namespace may not clear those the host locked).
  struct statvfs st;
  if (statvfs(target.c_str(), &st) != 0) return false;
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
  for (const auto &[have, keep] :
       {std::pair{ST_NOSUID, MS_NOSUID}, std::pair{ST_NODEV, MS_NODEV},
        std::pair{ST_NOEXEC, MS_NOEXEC}, std::pair{ST_NOATIME, MS_NOATIME},
        std::pair{ST_NODIRATIME, MS_NODIRATIME}, std::pair{ST_RELATIME, MS_RELATIME}})
    if (st.f_flag & have) flags |= keep;
  return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

// Binds what an O_PATH descriptor names over target, creating target as a file or folder.
bool bindFd(int fd, const std::string &target, bool isDir, std::string *error,
            bool readOnly = false) {
  if (!mountPoint(target, isDir, error)) return false;
  const std::string src = "/proc/self/fd/" + std::to_string(fd);
  if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return fail(error, "bind onto " + target);
  // Through makeReadOnly: a plain remount would drop the flags the folder's mount has
  // (nosuid, nodev on a tmpfs /tmp), which a user namespace may not.
  if (readOnly && !makeReadOnly(target)) return fail(error, "make read-only " + target);
  return true;
}

bool setupDev(const std::string &root, std::string *error) {
  const std::string dev = root + "/dev";
  if (!mountTmpfs(dev, "0755", error)) return false;
  for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
    const std::string target = dev + "/" + node;
    const int t = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (t < 0) return fail(error, "create " + target);
    close(t);
    const std::string src = std::string("/dev/") + node;
    if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return fail(error, "bind " + src);
  }
  // Tap devices for emulated links; they live in the sandbox's own network namespace.
  // Optional: without it only those tests are skipped.
  if (access("/dev/net/tun", F_OK) == 0) {
    mkdir((dev + "/net").c_str(), 0755);
    const std::string tun = dev + "/net/tun";
    const int t = open(tun.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (t >= 0) {
      close(t);
      if (mount("/dev/net/tun", tun.c_str(), nullptr, MS_BIND, nullptr) != 0) unlink(tun.c_str());
    }
  }
  if (!mountTmpfs(dev + "/shm", "1777", error)) return false;
  mkdir((dev + "/pts").c_str(), 0755);
  const auto link = [&](const char *target, const char *name) {
    return symlink(target, (dev + "/" + name).c_str()) == 0 ||
           fail(error, "link " + dev + "/" + name);
  };
  if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
            "newinstance,ptmxmode=0666,mode=620") == 0 &&
      !link("pts/ptmx", "ptmx"))
    return false;
  return link("/proc/self/fd", "fd") && link("/proc/self/fd/0", "stdin") &&
         link("/proc/self/fd/1", "stdout") && link("/proc/self/fd/2", "stderr");
}

// A read-only bind of the host's path at target, created as a folder or a file.
bool bindHost(const std::string &host, const std::string &target, bool isDir, std::string *error) {
  if (!mountPoint(target, isDir, error)) return false;
  if (mount(host.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    // A folder this user cannot see on the host stays an empty one here.
    if (errno == EACCES || errno == EPERM) return true;
    return fail(error, "bind " + host);
  }
  if (!makeReadOnly(target)) return fail(error, "make read-only " + target);
  return true;
}

bool copySymlink(const std::string &host, const std::string &target, std::string *error) {
  char to[4096];
  const ssize_t n = readlink(host.c_str(), to, sizeof to - 1);
  if (n < 0) return fail(error, "readlink " + host);
  to[n] = '\0';
  if (symlink(to, target.c_str()) != 0) return fail(error, "symlink " + target);
  return true;
}

// A copy the handset may change; one it cannot read (a password file) is left out.
bool copyFile(const std::string &host, const std::string &target, mode_t mode, std::string *error) {
  const int in = open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errno == EACCES ? true : fail(error, "open " + host);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  bool ok = out >= 0;
  char buf[65536];
  for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;)
    ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
  close(in);
  if (out >= 0) close(out);
  return ok ? true : fail(error, "copy " + host);
}

enum class Entries { kBind, kCopyFiles };

// Fills the folder target with the entries of the host's folder: symlinks as they are,
// folders bound read-only, files bound read-only or copied. Names in skip are left out
// (made fresh, or assembled apart, by the caller).
bool fillFrom(const std::string &host, const std::string &target, Entries files,
              std::initializer_list<const char *> skip, std::string *error) {
  DIR *d = opendir(host.c_str());
  if (d == nullptr) return fail(error, "open " + host);
  bool ok = true;
  for (dirent *e; ok && (e = readdir(d)) != nullptr;) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool skipped = false;
    for (const char *s : skip) skipped = skipped || name == s;
    if (skipped) continue;
    const std::string from = (host == "/" ? "" : host) + "/" + name, to = target + "/" + name;
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode))
      ok = copySymlink(from, to, error);
    else if (S_ISDIR(st.st_mode))
      ok = bindHost(from, to, true, error);
    else if (S_ISREG(st.st_mode) && files == Entries::kCopyFiles)
      ok = copyFile(from, to, st.st_mode, error);
    else if (S_ISREG(st.st_mode))
      ok = bindHost(from, to, false, error);
  }
  closedir(d);
  return ok;
}

// The root for a user namespace: writable where the handset writes (/, /etc, /usr/sbin,
// /var and the fresh folders), the host's files read-only elsewhere.
bool assembleRoot(const std::string &root, std::string *error) {
  if (!mountTmpfs(root, "0755", error)) return false;
  // Made fresh by the caller, or assembled below.
  for (const char *d : {"/tmp", "/proc", "/sys", "/dev", "/run", "/etc", "/usr", "/var"})
    if (mkdir((root + d).c_str(), 0755) != 0) return fail(error, std::string("mkdir ") + d);
  if (!fillFrom("/", root, Entries::kBind,
                {"tmp", "proc", "sys", "dev", "run", "etc", "usr", "var", "srv", "mnt"}, error))
    return false;
  if (mkdir((root + "/srv").c_str(), 0755) != 0 || mkdir((root + "/mnt").c_str(), 0755) != 0)
    return fail(error, "mkdir /srv, /mnt");
  if (!mountTmpfs(root + "/etc", "0755", error) ||
      !fillFrom("/etc", root + "/etc", Entries::kCopyFiles, {"handset"}, error))
    return false;
  if (!mountTmpfs(root + "/usr", "0755", error) ||
      !fillFrom("/usr", root + "/usr", Entries::kBind, {"sbin", "tmp"}, error))
    return false;
  if (!mountTmpfs(root + "/usr/sbin", "0755", error) ||
      !fillFrom("/usr/sbin", root + "/usr/sbin", Entries::kBind, {}, error))
    return false;
  return fillFrom("/var", root + "/var", Entries::kBind, {"tmp", "log", "run"}, error) &&
         (symlink("/run", (root + "/var/run").c_str()) == 0 || fail(error, "symlink /var/run"));
}

// The handset's other users (nobody, a test's attacker) run programs from the kept
// folders too, so every folder on the way must let them through. Where one does not (a
// clone under a 0700 home), the overlay's copy of it is opened (the host's stays as it
// is); an assembled root's folders are the host's, read-only, so a fresh folder goes
// over the first such one, holding only the way to the kept folder.
bool openTheWay(const std::string &root, const std::string &inside, bool userNamespace,
                std::string *error) {
  for (size_t pos = inside.find('/', 1); pos != std::string::npos;
       pos = inside.find('/', pos + 1)) {
    const std::string dir = root + inside.substr(0, pos);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // made 0755 later
    if ((st.st_mode & S_IXOTH) != 0) continue;
    if (userNamespace) return mountTmpfs(dir, "0755", error);
    if (chmod(dir.c_str(), (st.st_mode & 07777) | 0111) != 0) return fail(error, "open " + dir);
  }
  return true;
}

int openPath(const std::string &path, bool *isDir, std::string *error) {
  const int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) {
    fail(error, "open " + path);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fail(error, "stat " + path);
    close(fd);
    return -1;
  }
  *isDir = S_ISDIR(st.st_mode);
  return fd;
}

}  // namespace

bool setupMounts(const SandboxConfig &config, bool userNamespace, std::string *error) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail(error, "make / private");

  // Take hold of what comes from the host before anything is mounted over it.
  bool isDir = false;
  int tftpFd = -1;
  if (!config.tftpProgram.empty()) {
    tftpFd = openPath(config.tftpProgram, &isDir, error);
    if (tftpFd < 0) return false;
  }
  std::vector<int> shareFds;
  for (const Share &s : config.shares) {
    const int fd = openPath(s.hostDir, &isDir, error);
    if (fd < 0) return false;
    if (!isDir) {
      errno = ENOTDIR;
      return fail(error, "share " + s.hostDir);
    }
    shareFds.push_back(fd);
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) strcpy(cwd, "/");

  const std::string stage = "/tmp";
  if (!mountTmpfs(stage, "0700", error)) return false;
  const std::string root = stage + "/root";
  if (userNamespace) {
    if (!assembleRoot(root, error)) return false;
  } else {
    for (const char *d : {"/upper", "/work", "/root"})
      if (mkdir((stage + d).c_str(), 0755) != 0) return fail(error, std::string("mkdir ") + d);
    const std::string opts = "lowerdir=/,upperdir=" + stage + "/upper,workdir=" + stage + "/work";
    if (mount("overlay", root.c_str(), "overlay", 0, opts.c_str()) != 0)
      return fail(error, "mount overlay root");
  }

  struct {
    const char *path, *mode;
  } const fresh[] = {{"/tmp", "1777"},
                     {"/var/tmp", "1777"},
                     {"/run", "0755"},
                     {"/var/log", "0755"},
                     {"/usr/tmp", "1777"}};
  for (const auto &f : fresh)
    if (!mountTmpfs(root + f.path, f.mode, error)) return false;
  if (mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
      0)
    return fail(error, "mount /proc");
  // Optional: nothing here needs it. Read-only for real root, whose writes would reach
  // the host's kernel; in a user namespace the host's files refuse writes anyway, and
  // the kernel lets nobody there mount a writable one while only a read-only is seen.
  constexpr unsigned long kSysFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
  if (!userNamespace || mount("sysfs", (root + "/sys").c_str(), "sysfs", kSysFlags, nullptr) != 0)
    mount("sysfs", (root + "/sys").c_str(), "sysfs", MS_RDONLY | kSysFlags, nullptr);
  if (!setupDev(root, error)) return false;
  mkdirs(root + "/etc/handset", 0755);

  // /sbin is a link into /usr on merged-/usr systems; the path resolves inside the root.
  if (tftpFd >= 0 && !bindFd(tftpFd, root + "/usr/sbin/tftp", false, error)) return false;
  for (size_t i = 0; i < config.shares.size(); ++i)
    if (!openTheWay(root, config.shares[i].inside, userNamespace, error) ||
        !bindFd(shareFds[i], root + config.shares[i].inside, true, error,
                config.shares[i].readOnly))
      return false;

  if (chdir(root.c_str()) != 0) return fail(error, "chdir to new root");
  if (syscall(SYS_pivot_root, ".", ".") != 0) return fail(error, "pivot_root");
  if (umount2(".", MNT_DETACH) != 0) return fail(error, "detach old root");
  if (chdir(cwd) != 0 && chdir("/") != 0) return fail(error, "chdir");
  if (tftpFd >= 0) close(tftpFd);
  for (int fd : shareFds) close(fd);
  return true;
}

namespace {

bool addLoopbackAddress(int nl, unsigned ifindex, uint32_t addr, std::string *error) {
  struct {
    nlmsghdr nh;
    ifaddrmsg ifa;
    char attrs[64];
  } req;
  memset(&req, 0, sizeof req);
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof req.ifa);
  req.nh.nlmsg_type = RTM_NEWADDR;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK;
  req.ifa.ifa_family = AF_INET;
  req.ifa.ifa_prefixlen = 8;
  req.ifa.ifa_scope = RT_SCOPE_HOST;
  req.ifa.ifa_index = ifindex;
  for (unsigned short type : {IFA_LOCAL, IFA_ADDRESS}) {
    rtattr *rta =
        reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = RTA_LENGTH(sizeof addr);
    memcpy(RTA_DATA(rta), &addr, sizeof addr);
    req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  if (send(nl, &req, req.nh.nlmsg_len, 0) < 0) return fail(error, "netlink send");
  char reply[256];
  const ssize_t n = recv(nl, reply, sizeof reply, 0);
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return fail(error, "netlink reply");
  const nlmsghdr *rh = reinterpret_cast<const nlmsghdr *>(reply);
  if (rh->nlmsg_type == NLMSG_ERROR) {
    const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(rh));
    if (e->error != 0) {
      errno = -e->error;
      return fail(error, "add loopback address");
    }
  }
  return true;
}

}  // namespace

bool setupNetwork(std::string *error) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(error, "socket");
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strcpy(ifr.ifr_name, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!ok) return fail(error, "bring up lo");

  const int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (nl < 0) return fail(error, "netlink socket");
  const unsigned lo = if_nametoindex("lo");
  // 127.0.0.1 alone counts as no IPv4 address for AI_ADDRCONFIG; the others make servers
  // able to resolve their own bind addresses.
  for (uint32_t host = 2; host <= 9 && ok; ++host)
    ok = addLoopbackAddress(nl, lo, htonl(0x7f000000u | host), error);
  close(nl);
  if (!ok) return false;
  if (sethostname("handset", 7) != 0) return fail(error, "sethostname");
  return true;
}

}  // namespace handset
