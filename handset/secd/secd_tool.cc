// secd-tool: keys, signed and encrypted files, and CTLs for the reference secd.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "secd_format.h"
#include "secd_reqApi/sec_req_msg.h"
#include "secd_service.h"
#include "secd_common/sec_cli.h"

namespace {

// Goes to stderr with status 2 when no command is given, and otherwise through secCli_answer. The
// exit statuses it lists are the return values of fail() and usage(), so they have to change
// together.
constexpr const char *kUsage =
    "usage: secd-tool COMMAND [options]\n"
    "\n"
    "  genkey OUT              Ed25519 key pair: OUT (private, mode 0600) and OUT.pub\n"
    "  genkey --device OUT     a device key (32 random bytes as hex, mode 0600)\n"
    "                          an existing key is kept unless --force is given\n"
    "  sign --key KEY [--name NAME] [--version N] IN OUT\n"
    "                          OUT = IN signed by KEY for the file name NAME\n"
    "                          (default: the last part of OUT) as version N (a whole\n"
    "                          number from 1, default 1): secd refuses a file older\n"
    "                          than the newest version it has verified for NAME\n"
    "  encrypt --key KEY --device DEVKEY [--name NAME] [--version N] IN OUT\n"
    "                          OUT = IN encrypted (AES-256-GCM) for DEVKEY, then signed\n"
    "  ctl --key ROOTKEY --version N [--server S]... [--signer PUB]... OUT\n"
    "                          a CTL naming TFTP servers (address or DNS name) and\n"
    "                          file signers, signed by the root key\n"
    "  keyid PUB               the key id secd shows for a public key\n"
    "  verify --root ROOTPUB --ctl CTL [--device DEVKEY] FILE NAME\n"
    "                          checks FILE, signed for NAME, as secd would with that\n"
    "                          CTL (and decrypts it in memory with DEVKEY); writes nothing\n"
    "                          and shows the file's version (0: signed before versions)\n"
    "\n"
    "Private keys are never printed. Formats and keys: secd-tool(1), secd.conf(5).\n"
    "\n"
    "Exit status:\n"
    "  0  done (verify: the signature holds)\n"
    "  1  the operation failed: a key or file that cannot be read or written, a key\n"
    "     that exists (genkey), a file that does not verify (verify)\n"
    "  2  bad arguments\n";

// Returns 1 so that a command can end with "return fail(...)" and main hands that on as the exit
// status. secd::fail is another function: it fills *why and returns false.
int fail(const std::string &msg) {
  fprintf(stderr, "secd-tool: %s\n", msg.c_str());
  return 1;
}
// Bad arguments give status 2 and a second line pointing to --help. The tests compare both lines
// exactly.
int usage(const std::string &msg) {
  fprintf(stderr, "secd-tool: %s\nTry 'secd-tool --help'.\n", msg.c_str());
  return 2;
}

// In large reads, not byte by byte: firmware images run to hundreds of MiB.
bool readFile(const std::string &path, std::vector<uint8_t> *out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  struct stat st;
  // The size only saves reallocations. The loop below reads until end of file, so a pipe, or a
  // file that grows meanwhile, is still read whole.
  if (fstat(fd, &st) == 0 && st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close() may overwrite errno, and callers print strerror(errno) when this returns false, so
      // the value from read is put back after the close.
      const int err = errno;
      close(fd);
      errno = err;
      return n == 0;
    }
    out->insert(out->end(), buf, buf + n);
  }
}

// The mode given to open is cut by the umask and ignored for a file that already exists; fchmod
// sets it exactly in both cases. Signing over a file of mode 0600 thus still leaves it 0644.
bool writeFile(const std::string &path, const void *data, size_t n, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = write(fd, data, n) == static_cast<ssize_t>(n) && fchmod(fd, mode) == 0;
  // close stands first so that the descriptor is released even when ok is false. Its result counts
  // as well, since some file systems report a write error only there.
  return close(fd) == 0 && ok;
}

// "/tmp/fw.sgn" gives "fw.sgn" and a name without a slash comes back unchanged. A path ending in a
// slash gives an empty name, which signTo refuses.
std::string baseName(const std::string &p) {
  const size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Options of the form --name VALUE, repeatable; the rest positional.
struct Args {
  // Kept in command-line order with repeats, which is how --server and --signer can be given
  // several times.
  std::vector<std::pair<std::string, std::string>> opts;
  std::vector<std::string> pos;
  // Set by genkey's flag alone. encrypt and verify take --device with a value, and that one is
  // found in opts.
  bool device = false;
  bool force = false;
  // The first value given for k wins. An absent option and an empty one ("--key=") both come back
  // as "", so a caller that must tell them apart asks all() instead.
  std::string one(const std::string &k) const {
    for (const auto &[n, v] : opts)
      if (n == k) return v;
    return "";
  }
  std::vector<std::string> all(const std::string &k) const {
    std::vector<std::string> r;
    for (const auto &[n, v] : opts)
      if (n == k) r.push_back(v);
    return r;
  }
};

// The options each command takes; flags take no value.
struct CommandOptions {
  const char *command;
  std::vector<std::string> values, flags;
};
// The same option name can be a flag for one command and take a value for another, as "device"
// does, so parse looks names up per command.
const CommandOptions kCommands[] = {
    {"genkey", {}, {"device", "force"}},
    {"sign", {"key", "name", "version"}, {}},
    {"encrypt", {"key", "device", "name", "version"}, {}},
    {"ctl", {"key", "version", "server", "signer"}, {}},
    {"keyid", {}, {}},
    {"verify", {"root", "ctl", "device"}, {}},
};

bool contains(const std::vector<std::string> &v, const std::string &s) {
  for (const auto &x : v)
    if (x == s) return true;
  return false;
}

// --name VALUE or --name=VALUE, flags, and "--" before names that begin with '-'. One
// line naming what is wrong.
bool parse(int argc, char **argv, Args *a, std::string *why) {
  // argv[1] must exist; main has already turned away a call without arguments.
  const std::string cmd = argv[1];
  const CommandOptions *known = nullptr;
  for (const auto &c : kCommands)
    if (cmd == c.command) known = &c;
  if (known == nullptr) return secd::fail(why, "unknown command '" + cmd + "'");
  bool names = false;
  for (int i = 2; i < argc; ++i) {
    const std::string s = argv[i];
    // An option needs two dashes: a word such as "-in" is positional even without a "--" before
    // it.
    if (names || s.rfind("--", 0) != 0) {
      a->pos.push_back(s);
      continue;
    }
    if (s == "--") {
      names = true;
      continue;
    }
    const size_t eq = s.find('=');
    // For "--key=/keys/signer" the '=' is at index 5, so substr(2, 3) gives "key". Without a '='
    // the rest of the word is the name.
    const std::string name = s.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // A flag written with '=' does not match here or among the values, so "--device=x" for genkey
    // ends as an unknown option.
    if (contains(known->flags, name) && eq == std::string::npos) {
      if (name == "device") a->device = true;
      if (name == "force") a->force = true;
    } else if (contains(known->values, name)) {
      if (eq != std::string::npos) {
        a->opts.emplace_back(name, s.substr(eq + 1));
      } else if (i + 1 < argc) {
        // Takes the next word whatever it looks like, even one that starts with "--", and moves i
        // past it so that it is not read again as an option or a file.
        a->opts.emplace_back(name, argv[++i]);
      } else {
        return secd::fail(why, "option '--" + name + "' needs a value");
      }
    } else {
      return secd::fail(why, "unknown option '" + s + "' for " + cmd);
    }
  }
  return true;
}

// A version from the command line: a whole number from 1 (to 2^32 - 1).
bool parseVersion(const std::string &text, uint32_t *out) {
  // Ten digits are enough for 4294967295 and cannot overflow unsigned long long. The digit check
  // also turns away signs and spaces, which strtoull would accept.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  // 0 is the version that files signed before versions count as, so it cannot be asked for.
  // 4294967296 has ten digits too and is caught here.
  if (v == 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Signs payload for name with key as version and writes payload | trailer to out.
int signTo(EVP_PKEY *key, std::vector<uint8_t> payload, const std::string &name, uint8_t flags,
           const std::string &out, uint32_t version = 1) {
  if (name.empty() || name.size() > 255) return usage("the name must be 1 to 255 characters");
  // payload is this function's own copy, and the trailer is appended to it in place, so from here
  // on it holds the whole output file.
  if (!secd::appendSignature(key, name, flags, &payload, version)) return fail("signing failed");
  if (!writeFile(out, payload.data(), payload.size(), 0644))
    return fail(out + ": " + strerror(errno));
  // Signed all the same: a handset's secd may be configured for more.
  const uint64_t limit = secd::Config{}.maxFileSize;
  // The trailer is counted, as payload already includes it. The default limit is 64 << 20 =
  // 67108864 bytes; a file of exactly that size gives no warning, and a larger one is still
  // written with status 0.
  if (payload.size() > limit)
    fprintf(stderr,
            "secd-tool: warning: %s is %zu bytes, more than secd's default max_file_size (%llu): "
            "secd refuses it unless its secd.conf allows more\n",
            out.c_str(), payload.size(), static_cast<unsigned long long>(limit));
  return 0;
}

int genkey(const Args &a) {
  if (a.pos.size() != 1) return usage("genkey needs OUT");
  const std::string out = a.pos[0];
  // A key replaced by mistake cannot be had back, and whatever it signed stops verifying.
  struct stat st;
  // Both names are looked at before anything is written, so a leftover OUT.pub alone also stops
  // the command. lstat makes a dangling symbolic link count as existing.
  for (const std::string &f :
       a.device ? std::vector<std::string>{out} : std::vector<std::string>{out, out + ".pub"})
    if (!a.force && lstat(f.c_str(), &st) == 0)
      return fail(f + " exists: keep it, or pass --force to replace it");
  if (a.device) {
    secd::DeviceKey k;
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return fail("no random bytes");
    const std::string hex = secd::toHex(k.data(), k.size()) + "\n";
    OPENSSL_cleanse(k.data(), k.size());
    if (!writeFile(out, hex.data(), hex.size(), 0600)) return fail(out + ": " + strerror(errno));
    printf("device key written to %s (mode 0600)\n", out.c_str());
    return 0;
  }
  secd::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail("key generation failed");
  // fopen creates files with 0666 cut by the umask, so 077 makes the private key 0600 from the
  // moment it exists. The old umask returns at once, before the public key is created.
  const mode_t old = umask(077);
  FILE *priv = fopen(out.c_str(), "we");
  umask(old);
  if (priv == nullptr) return fail(out + ": " + strerror(errno));
  const bool okPriv =
      PEM_write_PrivateKey(priv, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // With --force the file may have existed already. fopen keeps such a file's mode, so the umask
  // alone would not make it 0600.
  fchmod(fileno(priv), 0600);
  fclose(priv);
  FILE *pub = fopen((out + ".pub").c_str(), "we");
  if (!okPriv || pub == nullptr) return fail(out + ".pub: cannot write");
  const bool okPub = PEM_write_PUBKEY(pub, key.get()) == 1;
  fclose(pub);
  if (!okPub) return fail("cannot write the public key");
  secd::RawKey raw;
  secd::rawPublicKey(key.get(), &raw);
  const auto id = secd::keyIdOf(raw);
  printf("key pair written to %s and %s.pub (key id %s)\n", out.c_str(), out.c_str(),
         secd::toHex(id.data(), id.size()).c_str());
  return 0;
}

// Serves both sign and encrypt: arguments are checked first, then the keys and the input are read,
// and OUT is written last by signTo. A wrong key path therefore leaves OUT untouched.
int signCmd(const Args &a, bool encrypt) {
  if (a.pos.size() != 2 || a.one("key").empty() || (encrypt && a.one("device").empty()))
    return usage(encrypt ? "encrypt needs --key KEY --device DEVKEY IN OUT"
                         : "sign needs --key KEY IN OUT");
  uint32_t version = 1;
  // all() tells a missing --version, which means 1, from an empty one: "--version=" is refused
  // instead of quietly becoming 1.
  if (!a.all("version").empty() && !parseVersion(a.one("version"), &version))
    return usage("the version is a whole number from 1 to 4294967295");
  std::string why;
  secd::Pkey key;
  if (!secd::loadPrivateKey(a.one("key"), &key, &why)) return fail(why);
  std::vector<uint8_t> in;
  if (!readFile(a.pos[0], &in)) return fail(a.pos[0] + ": " + strerror(errno));
  // The name becomes part of what is signed, and verification under another name is refused.
  // Writing to a temporary path therefore needs --name with the final one.
  const std::string name = a.one("name").empty() ? baseName(a.pos[1]) : a.one("name");
  if (!encrypt) return signTo(key.get(), std::move(in), name, 0, a.pos[1], version);
  secd::DeviceKey dk;
  if (!secd::loadDeviceKey(a.one("device"), false, &dk, &why)) return fail(why);
  std::vector<uint8_t> payload;
  const bool ok = secd::encryptPayload(dk, in, &payload);
  // Wiped before ok is looked at, so the failure path is covered as well. OPENSSL_cleanse is used
  // because a compiler may drop a plain memset of memory that is not read again.
  OPENSSL_cleanse(dk.data(), dk.size());
  if (!ok) return fail("encryption failed");
  // Encryption comes first, so the signature is made over the encrypted bytes, and the flag in the
  // trailer marks them as such.
  return signTo(key.get(), std::move(payload), name, secd::kFlagEncrypted, a.pos[1], version);
}

int ctlCmd(const Args &a) {
  if (a.pos.size() != 1 || a.one("key").empty() || a.one("version").empty())
    return usage("ctl needs --key ROOTKEY --version N OUT");
  secd::Ctl ctl;
  const std::string version = a.one("version");
  char *end = nullptr;
  const unsigned long v = strtoul(version.c_str(), &end, 10);
  // Text without digits leaves end at its first character, so the *end test refuses it along with
  // trailing text such as "2x".
  if (*end != '\0' || v == 0 || v > UINT32_MAX) return usage("the version is a number from 1");
  ctl.version = static_cast<uint32_t>(v);
  ctl.servers = a.all("server");
  std::string why;
  for (const auto &p : a.all("signer")) {
    secd::RawKey k;
    if (!secd::loadPublicKey(p, &k, &why)) return fail(why);
    ctl.signers.push_back(k);
  }
  // The text is parsed back before the root key is even loaded, so a server or signer list that
  // parseCtl would reject is reported as a bad argument and does not get signed.
  secd::Ctl check;
  const std::string text = secd::formatCtl(ctl);
  if (!secd::parseCtl(text, &check, &why)) return usage(why);
  secd::Pkey key;
  if (!secd::loadPrivateKey(a.one("key"), &key, &why)) return fail(why);
  // The signed name is the fixed "CTL", whatever OUT is called. The CTL's own version is inside
  // the text; the trailer keeps signTo's default of 1.
  return signTo(key.get(), std::vector<uint8_t>(text.begin(), text.end()), "CTL", 0, a.pos[0]);
}

// The check secd makes, without secd and without touching FILE.
int verifyCmd(const Args &a) {
  if (a.pos.size() != 2 || a.one("root").empty() || a.one("ctl").empty())
    return usage("verify needs --root ROOTPUB --ctl CTL FILE NAME");
  std::string why, body;
  secd::RawKey root;
  if (!secd::loadPublicKey(a.one("root"), &root, &why)) return fail(why);
  secd::Ctl ctl;
  // The CTL may be at most 1 MiB. It is parsed only once its signature by the root key holds,
  // because || stops at the first failure.
  if (!secd::readSigned(a.one("ctl"), root, 1 << 20, &body, &why) ||
      !secd::parseCtl(body, &ctl, &why))
    return fail(a.one("ctl") + ": " + why);
  secd::Config cfg;
  // Without --device the path leads to no key, so an encrypted file ends as "does not decrypt"
  // instead of being tried with the default key path in Config.
  cfg.deviceKey = a.one("device").empty() ? "/nonexistent" : a.one("device");
  cfg.maxFileSize = UINT64_MAX;
  // An encrypted file is decrypted even though expectEncr is false. No VersionStore is passed, so
  // an older version is not refused here; its number is just shown.
  const secd::Verdict v =
      secd::verifyFile(cfg, ctl, a.pos[0], a.pos[1], false, secd::Keep::kCheckOnly);
  const int r = v.result;
  const bool ok = r == VFY_SUCCESS || r == VFY_DECR_SUCCESS;
  const std::string version = " (version " + std::to_string(v.version) + ")";
  // The last two strings depend on the outcome: "fw.sgn: signature holds (version 1)" on success,
  // "fw.sgn: refused: bad signature" otherwise, and no colon after the verdict when there is no
  // reason to give.
  printf("%s: %s%s%s\n", a.pos[0].c_str(),
         r == VFY_SUCCESS        ? "signature holds"
         : r == VFY_DECR_SUCCESS ? "signature holds, decrypts"
         : r == PKEY_MISMATCH    ? "signer not in the CTL"
         : r == DECR_FAILED      ? "does not decrypt"
                                 : "refused",
         ok              ? version.c_str()
         : v.why.empty() ? ""
                         : ": ",
         ok ? "" : v.why.c_str());
  return ok ? 0 : 1;
}

int keyidCmd(const Args &a) {
  if (a.pos.size() != 1) return usage("keyid needs PUB");
  secd::RawKey k;
  std::string why;
  if (!secd::loadPublicKey(a.pos[0], &k, &why)) return fail(why);
  const auto id = secd::keyIdOf(k);
  printf("%s\n", secd::toHex(id.data(), id.size()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (argc == 2 && secCli_answer(argv[1], "secd-tool", kUsage)) return 0;
  // Help, also after a command; --version only alone.
  for (int i = 1; i < argc; ++i) {
    // After a command, --version is an option of sign, encrypt and ctl, so it must not be answered
    // here. Other words are tried at any position, before parse can complain about the rest.
    if (strcmp(argv[i], "--version") != 0 && secCli_answer(argv[i], "secd-tool", kUsage)) return 0;
  }
  Args a;
  std::string why;
  if (!parse(argc, argv, &a, &why)) return usage(why);
  const std::string cmd = argv[1];
  if (cmd == "genkey") return genkey(a);
  if (cmd == "sign") return signCmd(a, false);
  if (cmd == "encrypt") return signCmd(a, true);
  if (cmd == "ctl") return ctlCmd(a);
  if (cmd == "keyid") return keyidCmd(a);
  if (cmd == "verify") return verifyCmd(a);
  // parse has refused commands missing from kCommands, so this is reached only when a command is
  // listed there without a branch above.
  return usage("unknown command '" + cmd + "'");
}
