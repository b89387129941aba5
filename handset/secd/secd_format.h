// File formats of the reference secd: signed files, encrypted payloads, the CTL, keys.
//
// Signed file: PAYLOAD | HEADER | NAME | SIGNATURE | TRAILER_LEN, little-endian:
//   HEADER     "HSSG", format (u8), flags (u8, bit 0: payload encrypted), name length
//              (u16), payload length (u64), signer key id (8 bytes), then in format 2
//              the file's version (u32, from 1)              = 24 (format 1) or 28 bytes
//   NAME       the file name the signer meant it for (the expected name), 1..255 bytes
//   SIGNATURE  Ed25519 over "HSSG1" | SHA-512(PAYLOAD | HEADER | NAME)        = 64 bytes
//   TRAILER_LEN u32: header size + name length + 64 + 4
// Format 1 files carry no version: they count as version 0.
// Encrypted payload: NONCE (12) | AES-256-GCM ciphertext | TAG (16), under the device key.
// Key id: the first 8 bytes of SHA-256 of the raw 32-byte Ed25519 public key.
// CTL: a file signed by the root key whose payload is text: "version N", then "server
// ADDRESS-OR-NAME" and "signer HEX-PUBLIC-KEY" lines; "#" starts a comment.
#ifndef HANDSET_SECD_SECD_FORMAT_H
#define HANDSET_SECD_SECD_FORMAT_H

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace secd {

// Records why a step failed in *why and answers result (false unless given), so that a
// failure is one statement: return fail(why, "bad signature");
template <typename T = bool>
T fail(std::string *why, std::string text, T result = T{}) {
  *why = std::move(text);
  return result;
}

inline constexpr size_t kHeaderSizeV1 = 24;  // format 1: no version
inline constexpr size_t kHeaderSize = 28;    // format 2: with the file's version
inline constexpr size_t kSigSize = 64;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMinTrailer = kHeaderSizeV1 + 1 + kSigSize + 4;
inline constexpr size_t kMaxTrailer = kHeaderSize + 255 + kSigSize + 4;
inline constexpr uint8_t kFlagEncrypted = 1;

using KeyId = std::array<uint8_t, 8>;
using RawKey = std::array<uint8_t, 32>;
using DeviceKey = std::array<uint8_t, 32>;

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Trailer {
  uint8_t format = 2;    // 1: from before versions
  uint32_t version = 0;  // 0 for format 1, else from 1
  uint8_t flags = 0;
  uint64_t payloadLen = 0;
  KeyId keyId{};
  std::string name;
  std::array<uint8_t, kSigSize> sig{};
  size_t size = 0;  // bytes of the whole trailer
};

// Parses a trailer read from the end of a file of fileSize bytes; false with why set.
bool parseTrailer(const uint8_t *data, size_t len, uint64_t fileSize, Trailer *t, std::string *why);
std::vector<uint8_t> encodeTrailerHead(const Trailer &t);  // HEADER | NAME

// SHA-512 over the payload, fed in pieces, then the header and name.
class SignedDigest {
 public:
  SignedDigest();
  ~SignedDigest();
  void update(const void *data, size_t len);
  // The message that is signed: "HSSG1" | SHA-512(...).
  std::vector<uint8_t> finish();

 private:
  EVP_MD_CTX *ctx_;
};

bool verifySig(const RawKey &pub, const std::vector<uint8_t> &msg, const uint8_t *sig);
bool sign(EVP_PKEY *priv, const std::vector<uint8_t> &msg, uint8_t *sig);

// Appends HEADER | NAME | SIGNATURE | TRAILER_LEN to payload, signed by key for name
// (1 to 255 bytes) as the given version; false when the key or the signing fails.
// Version 0 writes format 1, the form without a version.
bool appendSignature(EVP_PKEY *key, const std::string &name, uint8_t flags,
                     std::vector<uint8_t> *payload, uint32_t version = 1);
// NONCE | AES-256-GCM(in) | TAG under the device key, with a fresh random nonce.
bool encryptPayload(const DeviceKey &key, const std::vector<uint8_t> &in,
                    std::vector<uint8_t> *out);

KeyId keyIdOf(const RawKey &pub);
bool rawPublicKey(EVP_PKEY *key, RawKey *out);
bool loadPrivateKey(const std::string &path, Pkey *out, std::string *why);
bool loadPublicKey(const std::string &path, RawKey *out, std::string *why);
// A device key file: 64 hex digits. private_only: refuse a file others may read.
bool loadDeviceKey(const std::string &path, bool privateOnly, DeviceKey *out, std::string *why);

std::string toHex(const uint8_t *p, size_t n);
bool fromHex(const std::string &hex, uint8_t *out, size_t n);

struct Ctl {
  uint32_t version = 0;
  std::vector<std::string> servers;
  std::vector<RawKey> signers;
};
bool parseCtl(const std::string &text, Ctl *ctl, std::string *why);
std::string formatCtl(const Ctl &ctl);

}  // namespace secd

#endif
