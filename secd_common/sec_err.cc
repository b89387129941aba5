// Last-error record and the names of error domains and sub-codes.
#include "secd_common/sec_err.h"

#include <cstdio>
#include <cstring>
#include <span>

#include "secd_common/sec_log.h"

namespace {

constexpr const char *kFileTag = "secd_common/sec_err";

// Indexed directly by the SEC_ERR_* value, so the order must follow that enum: SEC_ERR_CTL is 7
// and the entry at index 7 is "CTL".
constexpr const char *kCodeNames[] = {
    "NONE",    "INTERNAL", "SYS",    "CERT", "SSL_HANDSHAKE", "SSL_ALERT",
    "SSL_LIB", "CTL",      "VERIFY", "TFTP", "ZORB",          "UNKNOWN_ERR",
};

constexpr const char *kInternalNames[] = {
    "NONE",      "BAD_ARG",    "RESOURCE_BUSY", "ERR_INIT",    "BAD_REQ",     "BAD_REP",
    "WRONG_REP", "TIMEOUT",    "TOO_SMALL",     "TOO_BIG",     "BAD_ADDR",    "UNSUPPORTED",
    "ERR_EXIT",  "NO_SERVICE", "NOT_ALLOWED",   "NO_RESOURCE", "UNKNOWN_ERR",
};

// The position is the sub-code, here and in the tables below: CERT sub-code 6 reads "NOT_IN_CTL".
// An entry put in the middle would rename every sub-code after it.
constexpr const char *kCertNames[] = {
    "NONE",          "NO_CLNT_CERT",     "BAD_CLNT_CERT_PKEY", "NO_SRVR_CERT",  "CHAIN_TOO_LONG",
    "NO_CTL",        "NOT_IN_CTL",       "BAD_SRVR_CERT",      "NO_PRIVILEGE",  "UNKNOWN_CERT",
    "PUBKEY_FAILED", "SIGNATURE_FAILED", "HASHCHECK_FAILED",   "VERIFY_FAILED", "UNKNOWN_ERR",
};

constexpr const char *kCtlNames[] = {
    "NONE",           "NOT_FOUND",     "RESOURCE_BUSY",     "TIMESTAMP_MISMATCH",
    "CORRUPT",        "NO_MEMORY",     "HASH_FAILED",       "INVALID_ARG",
    "BAD_SIGNER",     "BAD_TIMESTAMP", "VALIDATION_FAILED", "UPDATE_FAILED",
    "FILE_TOO_SMALL", "SOCK_ERR",      "FILE_UPDATE_ERR",   "VERIFY_ERR",
    "FILE_IO_ERR",    "PATH_TOO_LONG", "PARSE_ERR",         "NAME_TOO_LONG",
    "UNKNOWN_ERR",
};

constexpr const char *kVerifyNames[] = {
    "NONE",
    "NO_CTL",
    "CTL_BUSY",
    "RESOURCE_BUSY",
    "INVALID_PARAM",
    "BUFFER_TOO_SMALL",
    "FILE_NOT_FOUND",
    "FILE_IO_ERR",
    "FILE_TOO_SMALL",
    "FILE_FMT_ERR",
    "FILE_DATA_ERR",
    "BAD_SIGNER",
    "BAD_DGST_ALG",
    "BAD_SIGN_ALG",
    "BAD_MOD_LEN",
    "SIGNATURE_FAILED",
    "TIMESTAMP_FAILED",
    "BAD_FILENAME",
    "MISC_ERR",
    "SIGNER_NOT_IN_CTL",
    "BAD_ENC_ALG",
    "BAD_ENC_PADLEN",
    "BAD_ENC_KEY_USAGE",
    "BAD_ENC_KEY_SIZE",
    "BAD_ENC_KEY_SOURCE",
    "BAD_ENC_KEY",
    "BAD_ENC_IV",
    "BAD_CONTENT_HASH",
    "PUBKEY_MISMATCH",
    "DECR_FAILURE",
    "UNKNOWN_ERR",
};

constexpr const char *kZorbNames[] = {
    "NONE",          "NO_CTL",     "NOT_IN_CTL", "NO_ZORB_CERT", "BAD_AUTH_MODE",   "BAD_AUTH_STR",
    "RESOURCE_BUSY", "TABLE_FULL", "NO_MEMORY",  "NO_ZORB",      "BAD_INIT_REASON", "UNKNOWN_ERR",
};

// A missing comma would join two neighbouring literals and shift all later names; these counts
// make that a compile error. Two swapped entries would still pass.
static_assert(std::size(kCodeNames) == 12);
static_assert(std::size(kInternalNames) == 17);
static_assert(std::size(kCertNames) == 15);
static_assert(std::size(kCtlNames) == 21);
static_assert(std::size(kVerifyNames) == 31);
static_assert(std::size(kZorbNames) == 12);

struct Alert {
  int value;
  const char *name;
};

// Alert values have gaps (0, 10, 20, 21 and so on), so they are stored as pairs for
// secErr_alertName to search instead of being used as an index.
constexpr Alert kAlerts[] = {
    {0, "CLOSE_NOTIFY"},        {10, "UNEXPECTED_MSG"},   {20, "BAD_MAC"},
    {21, "DECRYPTION_FAILED"},  {22, "RECORD_OVERFLOW"},  {30, "DECOMPRESS_FAIL"},
    {40, "HANDSHAKE_FAIL"},     {41, "NO_CERT"},          {42, "BAD_CERT"},
    {43, "UNSUPPORTED_CERT"},   {44, "REVOKED_CERT"},     {45, "EXPIRED_CERT"},
    {46, "UNKNOWN_CERT"},       {47, "ILLEGAL_PARAM"},    {48, "UNKNOWN_CA"},
    {49, "ACCESS_DENIED"},      {50, "DECODE_ERROR"},     {51, "DECRYPT_ERROR"},
    {60, "EXPORT_RESTRICTION"}, {70, "PROTOCOL_VERSION"}, {71, "INSUFFICIENT_SECURITY"},
    {80, "INTERNAL_ERROR"},     {90, "USER_CANCELED"},    {100, "NO_RENEGOTIATION"},
};

// Static storage starts zeroed, so before the first secErr_setLast the code is SEC_ERR_NONE and
// desc is an empty text.
SecErrInfo lastErr;
// Its code and sub-code stay as they were at the latest secErr_getLast, while its desc follows
// lastErr and changes with the next secErr_setLast or secErr_clearLast.
SecErrView lastView;

// The sub-code is compared unsigned, so negative values fall beyond every table.
const char *tableName(std::span<const char *const> table, int subcode) {
  const unsigned u = static_cast<unsigned>(subcode);
  return u < table.size() ? table[u] : "INVALID_ERR";
}

}  // namespace

extern "C" {

void secErr_clearLast(void) {
  memset(&lastErr, 0, sizeof lastErr);
}

void secErr_setLast(int code, unsigned subcode, const char *desc) {
  // Through a copy: the caller may pass the record's own text (or a view of it) back.
  char text[SEC_ERR_DESC_SIZE] = {};
  // Cuts at 63 characters and terminates. The buffer starts zeroed, so copying all 64 bytes below
  // also wipes the tail of a longer earlier text.
  snprintf(text, sizeof text, "%s", desc);
  lastErr.code = code;
  lastErr.subcode = subcode;
  memcpy(lastErr.desc, text, sizeof text);
}

const SecErrView *secErr_getLast(void) {
  lastView.code = lastErr.code;
  lastView.subcode = lastErr.subcode;
  lastView.desc = lastErr.desc;
  return &lastView;
}

const char *secErr_codeName(int code) {
  // A negative code turns into a huge unsigned value (-1 becomes 4294967295), so one comparison
  // rejects both ends.
  const unsigned u = static_cast<unsigned>(code);
  return u < std::size(kCodeNames) ? kCodeNames[u] : "INVALID_ERR";
}

const char *secErr_alertName(int value) {
  for (const Alert &a : kAlerts)
    if (a.value == value) return a.name;
  // An unlisted value such as 99 ends here, not at the "INVALID_ERR" the tables give.
  return "UNKNOWN_ERR";
}

const char *secErr_subcodeName(int code, int subcode) {
  switch (code) {
    case SEC_ERR_SYS:
      return strerror(subcode);
    case SEC_ERR_INTERNAL:
      return tableName(kInternalNames, subcode);
    case SEC_ERR_SSL_HANDSHAKE:
    case SEC_ERR_SSL_ALERT:
      // Both kinds of number share this field: listed alerts end at 100 and packed library errors
      // start above 199. So 40 gives "HANDSHAKE_FAIL" and 200 gives "SSL_LIB_ERR".
      return subcode > static_cast<int>(SEC_ERR_SSL_PACKED_MIN) ? "SSL_LIB_ERR"
                                                                : secErr_alertName(subcode);
    case SEC_ERR_SSL_LIB:
      return "SSL_LIB_ERR";
    case SEC_ERR_CTL:
      return tableName(kCtlNames, subcode);
    case SEC_ERR_VERIFY:
      return tableName(kVerifyNames, subcode);
    case SEC_ERR_CERT:
      return tableName(kCertNames, subcode);
    case SEC_ERR_ZORB:
      return tableName(kZorbNames, subcode);
    // NONE, TFTP, UNKNOWN and codes outside the enum have no table of sub-code names.
    default:
      return "N/A";
  }
}

void secErr_dumpLast(const char *caller) {
  if (lastErr.code == 0) return;
  // log_setContext keeps this pointer after the dump returns, so the caller's text must live as
  // long as the process.
  const char *fn = caller != nullptr ? caller : "secErr_dumpLast";
  const int code = lastErr.code;
  const uint32_t sub = lastErr.subcode;
  log_setContext(LOG_LVL_EROR, kFileTag, 682, fn);
  log_print("** SEC-ERR: code:%d(%s) subcode:%d(%s)", code, secErr_codeName(code),
            static_cast<int>(sub), secErr_subcodeName(code, static_cast<int>(sub)));
  // Depends on the sub-code alone, not on the domain. For 0x14094410 the shifts give lib 20, func
  // 148 and reason 1040.
  if (sub > SEC_ERR_SSL_PACKED_MIN) {
    log_setContext(LOG_LVL_EROR, kFileTag, 699, fn);
    log_print("** SSL-LIB-ERR: lib:%d/func:%d/reason:%d", static_cast<int>(sub >> 24),
              static_cast<int>((sub >> 12) & 0xfff), static_cast<int>(sub & 0xfff));
  }
  log_setContext(LOG_LVL_EROR, kFileTag, 704, fn);
  log_print("** SEC-ERR: desc <%s>", lastErr.desc);
}

}  // extern "C"
