/*
 * Builds, signs and parses the trailer at the end of a signed file, encrypts payloads, loads keys
 * and converts the trust list from and to text. Signing encodes the header and name, hashes them
 * after the payload and signs the resulting short message. Parsing reads the same layout back but
 * checks only that its fields agree: the signature it copies out still has to go through verifySig
 * with a message rebuilt in the same way. The trailer and list parsers and the key loaders answer
 * false with the reason in why.
 */
#include "secd_format.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

namespace secd {

namespace {

// Runs from the last byte down so that p[0] ends up lowest: the bytes 66 00 00 00 (hex) give 102.
// n may be at most 8.
uint64_t le(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void putLe(std::vector<uint8_t> &b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Expects data to hold exactly the trailer, ending at the file's last byte. Fields are stored as
// they are read, so t is meaningful only when the answer is true.
bool parseTrailer(const uint8_t *data, size_t len, uint64_t fileSize, Trailer *t,
                  std::string *why) {
  // The minimum of 93 bytes keeps the fixed-offset reads below in bounds, and len <= fileSize
  // keeps fileSize - len from wrapping.
  if (len < kMinTrailer || len > fileSize) return fail(why, "not a signed file");
  const uint64_t tlen = le(data + len - 4, 4);
  if (tlen != len) return fail(why, "not a signed file");
  if (memcmp(data, "HSSG", 4) != 0 || (data[4] != 1 && data[4] != 2))
    return fail(why, "not a signed file");
  t->format = data[4];
  const size_t headerSize = t->format == 1 ? kHeaderSizeV1 : kHeaderSize;
  t->flags = data[5];
  const size_t nameLen = static_cast<size_t>(le(data + 6, 2));
  t->payloadLen = le(data + 8, 8);
  memcpy(t->keyId.data(), data + 16, 8);
  // The parts must add up exactly, which also bounds the name and signature copies. For the name
  // fw.sgn, format 2 needs 28 + 6 + 64 + 4 = 102 bytes and format 1 needs 98.
  if (nameLen == 0 || headerSize + nameLen + kSigSize + 4 != len)
    return fail(why, "malformed trailer");
  t->version = t->format == 1 ? 0 : static_cast<uint32_t>(le(data + kHeaderSizeV1, 4));
  // Version 0 is reserved for format 1, so a format 2 file cannot claim to have none.
  if (t->format == 2 && t->version == 0) return fail(why, "malformed trailer");
  // A 1102-byte file with a 102-byte trailer must state a payload of 1000.
  if (t->payloadLen != fileSize - len) return fail(why, "payload length does not match");
  t->name.assign(reinterpret_cast<const char *>(data + headerSize), nameLen);
  memcpy(t->sig.data(), data + headerSize + nameLen, kSigSize);
  t->size = len;
  return true;
}

// These bytes are hashed for the signature, so their order and widths must stay exactly as
// parseTrailer reads them; any change would invalidate files already signed.
std::vector<uint8_t> encodeTrailerHead(const Trailer &t) {
  std::vector<uint8_t> b = {'H', 'S', 'S', 'G', t.format, t.flags};
  putLe(b, t.name.size(), 2);
  putLe(b, t.payloadLen, 8);
  b.insert(b.end(), t.keyId.begin(), t.keyId.end());
  if (t.format != 1) putLe(b, t.version, 4);
  b.insert(b.end(), t.name.begin(), t.name.end());
  return b;
}

namespace {
// OpenSSL 3 looks algorithms up by name on every implicit use; fetch them once.
const EVP_MD *sha512() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}
const EVP_MD *sha256() {
  static EVP_MD *md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
}  // namespace

SignedDigest::SignedDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, sha512(), nullptr);
}
SignedDigest::~SignedDigest() {
  EVP_MD_CTX_free(ctx_);
}
void SignedDigest::update(const void *data, size_t len) {
  EVP_DigestUpdate(ctx_, data, len);
}
// Ends the digest, so call it once, after the payload and then the header and name have been fed.
// The result is 5 + 64 = 69 bytes.
std::vector<uint8_t> SignedDigest::finish() {
  std::vector<uint8_t> msg = {'H', 'S', 'S', 'G', '1'};
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_, md, &n);
  msg.insert(msg.end(), md, md + n);
  return msg;
}

bool verifySig(const RawKey &pub, const std::vector<uint8_t> &msg, const uint8_t *sig) {
  // The few keys secd knows (root and CTL signers) are decoded once and kept.
  static std::map<RawKey, Pkey> keys;
  auto it = keys.find(pub);
  if (it == keys.end()) {
    // Bounds the cache; a dropped key is simply decoded again. Clearing invalidates the iterator,
    // which emplace then sets anew.
    if (keys.size() > 256) keys.clear();
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    it = keys.emplace(pub, std::move(key)).first;
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so no digest is named and the message goes through in one call.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, it->second.get()) == 1 &&
                  EVP_DigestVerify(ctx, sig, kSigSize, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool sign(EVP_PKEY *priv, const std::vector<uint8_t> &msg, uint8_t *sig) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t len = kSigSize;
  const bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, priv) == 1 &&
                  EVP_DigestSign(ctx, sig, &len, msg.data(), msg.size()) == 1 && len == kSigSize;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// Nothing is appended until the signing has succeeded, so a failure leaves payload as it was.
bool appendSignature(EVP_PKEY *key, const std::string &name, uint8_t flags,
                     std::vector<uint8_t> *payload, uint32_t version) {
  RawKey pub;
  if (name.empty() || name.size() > 255 || !rawPublicKey(key, &pub)) return false;
  Trailer t;
  t.format = version == 0 ? 1 : 2;
  t.version = version;
  t.flags = flags;
  // Must be taken before the trailer is appended, when the vector still holds the payload alone.
  t.payloadLen = payload->size();
  t.keyId = keyIdOf(pub);
  t.name = name;
  const auto head = encodeTrailerHead(t);
  SignedDigest d;
  d.update(payload->data(), payload->size());
  d.update(head.data(), head.size());
  uint8_t sig[kSigSize];
  if (!sign(key, d.finish(), sig)) return false;
  payload->insert(payload->end(), head.begin(), head.end());
  payload->insert(payload->end(), sig, sig + sizeof sig);
  // Counts its own 4 bytes too: 34 bytes of head for fw.sgn in format 2 give 34 + 64 + 4 = 102,
  // stored as 66 00 00 00 (hex).
  const uint32_t tlen = static_cast<uint32_t>(head.size() + sizeof sig + 4);
  for (int i = 0; i < 4; ++i) payload->push_back(static_cast<uint8_t>(tlen >> (8 * i)));
  return true;
}

// out is overwritten first, so it must not be the same vector as in. An input of 100 bytes gives
// 12 + 100 + 16 = 128, with the tag at offset 112.
bool encryptPayload(const DeviceKey &key, const std::vector<uint8_t> &in,
                    std::vector<uint8_t> *out) {
  out->assign(kNonceSize + in.size() + kTagSize, 0);
  // Repeating a nonce under the same key would break both the secrecy and the authentication of
  // GCM.
  if (RAND_bytes(out->data(), kNonceSize) != 1) return false;
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  uint8_t *body = out->data() + kNonceSize;
  // The order counts: the nonce length is set before the nonce is loaded, and the tag exists only
  // after the final call. GCM does not pad, so the tag belongs right after in.size() bytes.
  const bool ok = c != nullptr &&
                  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), out->data()) == 1 &&
                  EVP_EncryptUpdate(c, body, &len, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_EncryptFinal_ex(c, body + len, &fin) == 1 &&
                  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagSize, body + in.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok;
}

KeyId keyIdOf(const RawKey &pub) {
  uint8_t md[32];
  unsigned n = 0;
  EVP_Digest(pub.data(), pub.size(), md, &n, sha256(), nullptr);
  KeyId id;
  memcpy(id.data(), md, id.size());
  return id;
}

bool rawPublicKey(EVP_PKEY *key, RawKey *out) {
  size_t n = out->size();
  return EVP_PKEY_get_raw_public_key(key, out->data(), &n) == 1 && n == out->size();
}

bool loadPrivateKey(const std::string &path, Pkey *out, std::string *why) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return fail(why, path + ": " + strerror(errno));
  Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  // The PEM reader also accepts other key types, so the type is checked before out is replaced.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    return fail(why, path + ": not an Ed25519 private key");
  *out = std::move(key);
  return true;
}

bool loadPublicKey(const std::string &path, RawKey *out, std::string *why) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return fail(why, path + ": " + strerror(errno));
  Pkey key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr));
  fclose(f);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519 || !rawPublicKey(key.get(), out))
    return fail(why, path + ": not an Ed25519 public key");
  return true;
}

bool loadDeviceKey(const std::string &path, bool privateOnly, DeviceKey *out, std::string *why) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return fail(why, path + ": " + strerror(errno));
  struct stat st;
  // Asked of the open file rather than the path, so the file examined is the one read. Mode 0600
  // passes; 0640 leaves 040 under the mask and is refused. The owner must be root or the process's
  // real user.
  if (privateOnly && (fstat(fileno(f), &st) != 0 || (st.st_mode & 077) != 0 ||
                      (st.st_uid != 0 && st.st_uid != getuid()))) {
    fclose(f);
    return fail(why, "device key not private: readable by others");
  }
  char hex[80] = {};
  const size_t n = fread(hex, 1, sizeof hex - 1, f);
  fclose(f);
  std::string text(hex, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Only newlines and spaces were trimmed, so a CRLF ending leaves 65 characters and is refused.
  if (text.size() != 64 || !fromHex(text, out->data(), out->size()))
    return fail(why, path + ": not a device key");
  // A plain memset of buffers about to go out of scope could be optimised away, leaving key text
  // in memory.
  OPENSSL_cleanse(hex, sizeof hex);
  OPENSSL_cleanse(text.data(), text.size());
  return true;
}

std::string toHex(const uint8_t *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Accepts digits of either case: 3a becomes 3 << 4 | 10 = 58. After a bad digit, out already holds
// the bytes before it.
bool fromHex(const std::string &hex, uint8_t *out, size_t n) {
  if (hex.size() != 2 * n) return false;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < n; ++i) {
    const int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Entries are added to ctl without clearing it, so pass an empty one and drop it when the answer
// is false.
bool parseCtl(const std::string &text, Ctl *ctl, std::string *why) {
  std::istringstream in(text);
  bool haveVersion = false;
  int lineNo = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNo;
    // Comments are cut before the words are counted, so "server a # b" is still a valid pair and a
    // line with only a comment is skipped.
    if (const size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string key, value, extra;
    if (!(words >> key)) continue;
    if (!(words >> value) || (words >> extra))
      return fail(why, "CTL line " + std::to_string(lineNo) + " is malformed");
    if (key == "version") {
      char *end = nullptr;
      const unsigned long v = strtoul(value.c_str(), &end, 10);
      // end stops at the first character that is not part of the number, so 12x is refused, as are
      // 0 and a second version line.
      if (*end != '\0' || v == 0 || v > UINT32_MAX || haveVersion)
        return fail(why, "bad CTL version");
      ctl->version = static_cast<uint32_t>(v);
      haveVersion = true;
    } else if (key == "server") {
      if (value.size() > 63) return fail(why, "CTL server name too long");
      ctl->servers.push_back(value);
    } else if (key == "signer") {
      RawKey k;
      if (!fromHex(value, k.data(), k.size())) return fail(why, "bad CTL signer key");
      ctl->signers.push_back(k);
    } else {
      return fail(why, "unknown CTL entry '" + key + "'");
    }
  }
  if (!haveVersion) return fail(why, "CTL has no version");
  return true;
}

// parseCtl reads this text back to the same list provided the version is not 0 and each server
// name has 1 to 63 characters, without white space or "#".
std::string formatCtl(const Ctl &ctl) {
  std::string s =
      "# certificate trust list of the handset\nversion " + std::to_string(ctl.version) + "\n";
  for (const auto &srv : ctl.servers) s += "server " + srv + "\n";
  for (const auto &k : ctl.signers) s += "signer " + toHex(k.data(), k.size()) + "\n";
  return s;
}

}  // namespace secd
