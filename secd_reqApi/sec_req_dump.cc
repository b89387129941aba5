// Trace dump of secd requests and replies. Every text is one log_raw call with its own
// line end; the texts are part of the log format, odd spellings included.
#include "secd_reqApi/sec_req_dump.h"

#include <stdio.h>
#include <string.h>

#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_reqApi/sec_req_msg.h"

namespace {

// Maps a number to a name when a table's values start at first instead of 0: the index is v -
// first. With kSrvrTypes and first 1, v = 3 reads names[2], "VOLK", while 0 and 5 fall outside the
// range and give other. Values read from a message go through this check, so a strange one prints
// the fallback and never indexes past the table.
const char *pick(const char *const *names, int count, int first, int v, const char *other) {
  return v >= first && v < first + count ? names[v - first] : other;
}
// Takes the count from the array's own type, so adding a name at a table's end widens the accepted
// range with no second number to update.
template <int N>
const char *pick(const char *const (&names)[N], int first, int v, const char *other) {
  return pick(names, N, first, v, other);
}

const char *const kStatusNames[] = {"OK",
                                    "FAILED",
                                    "WAITING",
                                    "ABORTED",
                                    "FAILED_NO_CTL",
                                    "FAILED",
                                    "OK_INITIAL",
                                    "OK",
                                    "UPDATED",
                                    "SECURE",
                                    "NONSECURE",
                                    "NOT_FOUND",
                                    "VFY_SUCCESS",
                                    "VFY_FAILED",
                                    "VFY_DECR_SUCCESS",
                                    "FILE_NOT_ENCR",
                                    "PKEY_MISMATCH",
                                    "DECR_FAILED"};
const char *const kSrvrTypes[] = {"TFTP", "QSV", "VOLK", "ZORB"};
const char *const kModes[] = {"NONE", "AUTH", "ENCR"};
const char *const kCertTypes[] = {"MIC", "LSC"};
const char *const kEntityTypes[] = {"VOLK", "HTTPS_ROOT", "HTTPS_SRVR", "HTTPS_CLNT"};
const char *const kAuthModes[] = {"AUTH_DEFAULT", "AUTH_LSC_PRECED", "AUTH_MIC_PRECED"};
const char *const kInitReasons[] = {"MANUAL", "AUTO", "PKEY_MISMATCH", "DECR_FAILURE"};
const char *const kUpdateResults[] = {"FAILED_NO_CTL", "FAILED", "OK_INITIAL", "OK", "UPDATED"};
const char *const kLookupResults[] = {"SECURE", "NONSECURE", "NOT_FOUND"};
const char *const kVfyResults[] = {"VFY_SUCCESS",   "VFY_FAILED",    "VFY_DECR_SUCCESS",
                                   "FILE_NOT_ENCR", "PKEY_MISMATCH", "DECR_FAILED"};
const char *const kItemTypes[] = {"DWEL", "QSV", "QSV-TFTP", "TFTP", "ZORB"};
// Indexed by status from 0 to 18; the position is the value, so a text can't be moved or dropped
// without renaming those after it.
const char *const kZorbStatus[] = {"NONE",
                                   "LSC operation started",
                                   "Connecting to ZORB server",
                                   "Failed conn to ZORB server",
                                   "Connected to ZORB server",
                                   "Authenticating with ZORB",
                                   "LSC  authentication error",
                                   "Generating key for LSC",
                                   "LSC Key Gen failed",
                                   "LSC operation in progress",
                                   "Retrying...Please wait",
                                   "LSC operation cancelled",
                                   "LSC operation aborted",
                                   "LSC operation timed out",
                                   "LSC operation failed",
                                   "Success",
                                   "LSC installed",
                                   "LSC updated",
                                   "LSC deleted"};

// Only exactly 1 counts as yes. Callers print the raw number beside it, so a 2 shows as "2 (NO)"
// and the odd value stays visible.
const char *yesNo(int v) {
  return v == 1 ? "YES" : "NO";
}

// A text field printed up to its terminator and never past the field's end.
template <size_t N>
void text(const char *fmt, const char (&field)[N], const char *ifEmpty = nullptr) {
  // The field may fill all N bytes with no terminator, so the search for its end stops at N.
  const int n = static_cast<int>(strnlen(field, N));
  // Without an ifEmpty text, an empty field is printed as an empty string and the line keeps its
  // label.
  if (n == 0 && ifEmpty != nullptr) {
    log_raw(fmt, ifEmpty);
    return;
  }
  // One byte more than the field, so that a completely filled one still gets its terminator.
  char buf[N + 1];
  memcpy(buf, field, static_cast<size_t>(n));
  buf[n] = '\0';
  log_raw(fmt, buf);
}

// Prints a length and then the bytes it covers. lenLine is a format that takes the length; valLine
// and naLine are plain text, printed through "%s".
template <size_t N>
void valueGroup(const char *lenLine, const char *valLine, const char *naLine,
                const uint8_t (&val)[N], int32_t len) {
  log_raw(lenLine, len);
  // The length comes from the message, so it is checked against the field before use. 0, a
  // negative value or N + 1 still shows in the length line, but is followed by naLine and no bytes
  // are read.
  if (len >= 1 && static_cast<size_t>(len) <= N) {
    log_raw("%s", valLine);
    secReq_hexDump(val, static_cast<unsigned>(len));
  } else {
    log_raw("%s", naLine);
  }
}

// Checks nothing itself: the message must be aligned and at least as long as T. The dump functions
// provide the aligned copy, and body compares the length before a body dumper runs.
template <typename T>
const T &as(const void *msg) {
  return *static_cast<const T *>(msg);
}

void setModeReq(const void *m) {
  const auto &r = as<SecSetModeReq>(m);
  log_raw("  SEC MODE REQ:\n");
  log_raw("   requested mode : %d (%s)\n", r.mode, pick(kModes, 0, r.mode, "unknown"));
}

void lookupSrvrReq(const void *m) {
  const auto &r = as<SecLookupSrvrReq>(m);
  log_raw("  LOOKUP REQ:\n");
  text("   srvr name     : %s\n", r.srvr_name);
  log_raw("   srvr type     : %d (%s)\n", r.srvr_type, pick(kSrvrTypes, 1, r.srvr_type, "unknown"));
}

void verifyFileReq(const void *m) {
  const auto &r = as<SecVerifyFileReq>(m);
  log_raw("  VERIFY REQ:\n");
  text("   file path     : %s\n", r.file_path);
  text("   expected name : %s\n", r.expected_name);
  // The client sets this field to 1 only when its caller said the file is encrypted. Any other
  // value means nothing was claimed, hence "don't know" and not "no".
  log_raw("   expect encr   : %s\n", r.expect_encr == 1 ? "yes" : "don't know");
}

void certInfoReq(const void *m) {
  const auto &r = as<SecCertInfoReq>(m);
  log_raw("  CERT INFO REQ:\n");
  log_raw("   cert type : %d (%s)\n", r.cert_type, pick(kCertTypes, 0, r.cert_type, "unknown"));
}

void addEntityReq(const void *m) {
  const auto &r = as<SecAddEntityReq>(m);
  log_raw("  ADD ENTITY REQ:\n");
  log_raw("   type       : %d (%s)\n", r.type, pick(kEntityTypes, 1, r.type, "unknown"));
  text("   ipAddr     : %s\n", r.ipAddr, "n/a");
  text("   dnsName    : %s\n", r.dnsName, "n/a");
  text("   certFile   : %s\n", r.certFile, "n/a");
  // With a hash the label line ends empty, as the bytes follow on hex lines of their own; "n/a"
  // stands for none.
  log_raw("   certHash   : %s\n", r.hasCertHash != 0 ? "" : "n/a");
  if (r.hasCertHash == 1) secReq_hexDump(r.certHash, sizeof r.certHash);
  log_raw("   persist    : %s\n", r.persist == 1 ? "yes" : "no");
}

void delEntityReq(const void *m) {
  const auto &r = as<SecDelEntityReq>(m);
  log_raw("  DEL ENITYT REQ:\n");
  log_raw("   type       : %d (%s)\n", r.type, pick(kEntityTypes, 1, r.type, "unknown"));
  // An empty address gets its own text here, where the other requests print "n/a".
  text("   ipAddr     : %s\n", r.ipAddr, "(delete all)");
}

void ctlItemReq(const void *m) {
  log_raw("  CTL ITEM REQ:\n");
  log_raw("   item index : %d\n", as<SecCtlItemReq>(m).item_index);
}

void zorbSetReq(const void *m) {
  // Refers to the server record inside the message and copies nothing, so it is valid only as long
  // as the aligned buffer.
  const auto &s = as<SecZorbSetReq>(m).srvr;
  log_raw("  ZORB SET REQ:\n");
  text("   ip       : %s\n", s.ip, "n/a");
  text("   dns      : %s\n", s.dns, "n/a");
  log_raw("   port     : %d\n", s.port);
  log_raw("   priority : %d\n", s.priority);
}

void zorbGetReq(const void *m) {
  log_raw("  ZORB GET REQ:\n");
  log_raw("   index   : %d\n", as<SecZorbGetReq>(m).index);
}

void zorbStartReq(const void *m) {
  const auto &r = as<SecZorbStartReq>(m);
  log_raw("  ZORB START REQ:\n");
  // Both tables count from 1, so a field left at 0 prints as UNKNOWN.
  log_raw("   auth mode   : %d (%s)\n", r.auth_mode, pick(kAuthModes, 1, r.auth_mode, "UNKNOWN"));
  log_raw("   init reason : %d (%s)\n", r.init_reason,
          pick(kInitReasons, 1, r.init_reason, "UNKNOWN"));
  log_raw("   (to avoid exposure, auth string is not printed)\n");
}

void randBytesReq(const void *m) {
  log_raw("  GET RAND BYTES REQ:\n");
  log_raw("   num bytes : %d\n", as<SecRandBytesReq>(m).num_bytes);
}

void ctlUpdateRep(const void *m) {
  const int v = as<SecCtlUpdateRep>(m).update_result;
  log_raw("  CTL UPDATE REP:\n");
  // For example 7 reads entry 3, "OK", while 3 lies below the range and prints "unknown".
  log_raw("   update result  : %d (%s)\n", v, pick(kUpdateResults, 4, v, "unknown"));
}

void lookupSrvrRep(const void *m) {
  const auto &r = as<SecLookupSrvrRep>(m);
  log_raw("  LOOKUP REP:\n");
  text("   srvr name     : %s\n", r.srvr_name);
  log_raw("   srvr type     : %d (%s)\n", r.srvr_type, pick(kSrvrTypes, 1, r.srvr_type, "unknown"));
  // The first value is 9, so 10 reads entry 1, "NONSECURE".
  log_raw("   lookup result : %d (%s)\n", r.lookup_result,
          pick(kLookupResults, 9, r.lookup_result, "unknown"));
}

void verifyFileRep(const void *m) {
  const auto &r = as<SecVerifyFileRep>(m);
  log_raw("  VERIFY REP:\n");
  text("   file path     : %s\n", r.file_path);
  text("   expected name : %s\n", r.expected_name);
  // Unlike the other results, a value outside 12 to 18 prints "FAILED", not "unknown".
  log_raw("   vfy result    : %d (%s)\n", r.vfy_result,
          pick(kVfyResults, 12, r.vfy_result, "FAILED"));
}

void ctlInfoRep(const void *m) {
  const auto &r = as<SecCtlInfoRep>(m);
  log_raw("  CTL INFO REP:\n");
  log_raw("   has CTL    : %d (%s)\n", r.has_ctl, yesNo(r.has_ctl));
  log_raw("   is valid   : %d (%s)\n", r.is_valid, yesNo(r.is_valid));
  log_raw("   entries    : %d\n", r.entries);
  // Each group has its own length and field; a bad length in one turns only that value into "n/a"
  // and the rest still print.
  valueGroup("   hash len   : %d\n", "   hash val   : \n", "   hash val   : n/a\n", r.hash_val,
             r.hash_len);
  valueGroup("   signer len : %d\n", "   signer val : \n", "   signer val : n/a\n", r.signer_val,
             r.signer_len);
  valueGroup("   issuer len : %d\n", "   issuer val : \n", "   issuer val : n/a\n", r.issuer_val,
             r.issuer_len);
  valueGroup("   serial len : %d\n", "   serail val : \n", "   serial val : n/a\n", r.serial_val,
             r.serial_len);
  log_raw("   timestamp  : %u\n", r.timestamp);
}

void certInfoRep(const void *m) {
  const auto &r = as<SecCertInfoRep>(m);
  log_raw("  CERT INFO REP:\n");
  log_raw("   cert type  : %d (%s)\n", r.cert_type, pick(kCertTypes, 0, r.cert_type, "unknown"));
  log_raw("   has cert   : %d (%s)\n", r.has_cert, yesNo(r.has_cert));
  log_raw("   is valid   : %d (%s)\n", r.is_valid, yesNo(r.is_valid));
  valueGroup("   hash len   : %d\n", "   hash val   : \n", "   hash val   : n/a\n", r.hash_val,
             r.hash_len);
  valueGroup("   subject len: %d\n", "   subject val: \n", "   subject val: n/a\n", r.subject_val,
             r.subject_len);
  valueGroup("   issuer len : %d\n", "   issuer val : \n", "   issuer val : n/a\n", r.issuer_val,
             r.issuer_len);
  valueGroup("   serial len : %d\n", "   serail val : \n", "   serial val : n/a\n", r.serial_val,
             r.serial_len);
  // Printed as raw seconds, with no conversion to a calendar date.
  log_raw("   not before : %u (seconds, gmtime)\n", r.not_before);
  log_raw("   not after  : %u (seconds, gmtime)\n", r.not_after);
}

void ctlItemRep(const void *m) {
  const CtlItem &it = as<SecCtlItemRep>(m).item;
  log_raw("  CTL ITEM REP:\n");
  log_raw("   item index  : %d\n", it.item_index);
  log_raw("   has item    : %d (%s)\n", it.has_item, yesNo(it.has_item));
  log_raw("   item type   : %d (%s)\n", it.item_type,
          pick(kItemTypes, 0, it.item_type, "unknown/invalid"));
  text("   ip address  : %s\n", it.ip_address, "(n/a)");
  text("   dns name    : %s\n", it.dns_name, "(n/a)");
  log_raw("   has cert    : %d (%s)\n", it.has_cert, yesNo(it.has_cert));
}

void zorbGetRep(const void *m) {
  const auto &r = as<SecZorbGetRep>(m);
  log_raw("  ZORB GET REP:\n");
  log_raw("   index    : %d\n", r.index);
  // Only the number is printed, without the YES or NO that other flags get.
  log_raw("   valid    : %d\n", r.srvr.valid);
  text("   ip       : %s\n", r.srvr.ip, "n/a");
  text("   dns      : %s\n", r.srvr.dns, "n/a");
  log_raw("   port     : %d\n", r.srvr.port);
  log_raw("   priority : %d\n", r.srvr.priority);
}

void zorbStatusRep(const void *m) {
  const auto &r = as<SecZorbStatusRep>(m);
  log_raw("  ZORB STATUS REP:\n");
  text("   ip      : %s\n", r.ip, "n/a");
  log_raw("   status  : %d (%s)\n", r.status, pick(kZorbStatus, 0, r.status, "UNKNOWN"));
  // The reason may be negative, with -1 a value of its own; whatever is not -1, 0 or 1 is named
  // unexpected.
  const char *reason = r.reason == -1  ? "END_NA"
                       : r.reason == 0 ? "END_NO_ACTION"
                       : r.reason == 1 ? "END_CERT_UPDATE"
                                       : "END_UNEXPECTED";
  log_raw("   reason  : %d (%s)\n", r.reason, reason);
}

void randBytesRep(const void *m) {
  log_raw("  GET RAND BYTES REP:\n");
  log_raw("   num bytes : %d\n", as<SecRandBytesRep>(m).num_bytes);
  log_raw("   (to avoid exposure, rand data is not printed)\n");
}

// The body dumpers of each type, beside its sizes in secReq_kind: a body is printed
// only when the message is long enough for its layout.
struct Bodies {
  // Null means there is no body to print, and only the header lines appear.
  void (*req)(const void *);
  void (*rep)(const void *);
};
// The row number is the request type, so rows must stay in the order of the type numbers. A new
// type needs its row at the matching place, even when both entries are null.
constexpr Bodies kBodies[] = {
    {nullptr, nullptr},              // no type 0
    {setModeReq, nullptr},           // SET_MODE
    {nullptr, ctlUpdateRep},         // CTL_UPDATE
    {nullptr, nullptr},              // CTL_DELETE
    {lookupSrvrReq, lookupSrvrRep},  // LOOKUP_SRVR
    {verifyFileReq, verifyFileRep},  // VERIFY_FILE
    {nullptr, ctlInfoRep},           // CTL_INFO
    {certInfoReq, certInfoRep},      // CERT_INFO
    {addEntityReq, nullptr},         // ADD_ENTITY
    {delEntityReq, nullptr},         // DEL_ENTITY
    {ctlItemReq, ctlItemRep},        // CTL_ITEM
    {nullptr, nullptr},              // ZORB_CLEAR
    {zorbSetReq, nullptr},           // ZORB_SET
    {zorbGetReq, zorbGetRep},        // ZORB_GET
    {zorbStartReq, nullptr},         // ZORB_START
    {nullptr, nullptr},              // ZORB_CANCEL
    {nullptr, zorbStatusRep},        // ZORB_STATUS
    {randBytesReq, randBytesRep},    // RAND_BYTES
};
// Catches a type added without a row here. It compares only the count, so the order of the rows is
// still up to whoever edits them.
static_assert(sizeof kBodies / sizeof kBodies[0] == SEC_REQ_TYPE_COUNT + 1);

void body(const void *m, int len, int type, bool isReq) {
  // Looked up before kBodies is indexed: the type comes from the message, and only a type known to
  // secReq_kind may pick a row.
  const SecReqKind *k = secReq_kind(type);
  if (k == nullptr) return;
  const auto dump = isReq ? kBodies[type].req : kBodies[type].rep;
  // len is the length of the message itself, not of the zero-filled copy. A message too short for
  // its layout prints no body, so padding is never shown as if it had been received; a longer one
  // is accepted.
  if (dump != nullptr && len >= (isReq ? k->req_size : k->rep_size)) dump(m);
}

void idLines(int type, int32_t id) {
  log_raw("   req-type     : %d (%s)\n", type, secReq_typeName(type));
  // Undoes the packing in sendSecReq, (pid & 0xffff) * 16384 + seq. For pid 1234 and seq 5 the id
  // is 20217861; shifting by 14 gives 1234 and the low 14 bits give 5. seq stays at 9999 or below,
  // so it never spills into the pid. A pid above 65535 shows only its low 16 bits: 70000 prints as
  // 4464.
  log_raw("   req-id       : %d (pid:%d/seq:%d) \n", id, (id >> 14) & 0xffff, id & 0x3fff);
}

// Messages arrive from the wire unaligned to nothing in particular: copy into an
// aligned buffer before reading fields.
struct Aligned {
  alignas(8) unsigned char bytes[SEC_MSG_MAX];
};

// Returns a pointer into buf, so the caller must keep buf alive while it reads fields. len must
// not be negative, since it is cast to an unsigned size; both callers have already required at
// least a full header.
const void *aligned(Aligned &buf, const void *msg, int len) {
  // Cuts a longer message to the buffer's size.
  const size_t n = len < static_cast<int>(SEC_MSG_MAX) ? static_cast<size_t>(len)
                                                       : static_cast<size_t>(SEC_MSG_MAX);
  // Clears what a short message leaves unfilled, so no leftover stack bytes can be read as fields.
  memset(buf.bytes, 0, sizeof buf.bytes);
  memcpy(buf.bytes, msg, n);
  return buf.bytes;
}

}  // namespace

extern "C" {

const char *secReq_typeName(int reqType) {
  const SecReqKind *k = secReq_kind(reqType);
  return k != nullptr ? k->name : "UNKNOWN";
}
const char *secReq_statusName(int status) {
  return pick(kStatusNames, 0, status, "???");
}
const char *secReq_resultName(int result) {
  return result == VFY_ROLLBACK ? "VFY_ROLLBACK" : secReq_statusName(result);
}

// Writes rows of up to 16 bytes, hex on the left and the same bytes as text on the right, with one
// log_raw call per row. A length of 0 prints nothing.
void secReq_hexDump(const void *data, unsigned len) {
  if (data == nullptr) return;
  const auto *p = static_cast<const unsigned char *>(data);
  // A full row takes 5 characters for the first byte, 45 for the other 15, 21 for the text column
  // with its brackets and line end, and a terminator: 72 of the 119 here. So used never passes the
  // end and sizeof line - used can't wrap. Check this again when widening a row.
  char line[16 * 3 + 2 + 15 * 3 + 24];
  char col[17];
  size_t used = 0;
  for (unsigned i = 0; i < len; ++i) {
    const unsigned j = i % 16;
    used += static_cast<size_t>(
        snprintf(line + used, sizeof line - used, j == 0 ? " * %02X" : " %02X", p[i]));
    // Bytes outside printable ASCII become dots, so control characters never reach the log.
    col[j] = (p[i] >= 32 && p[i] <= 126) ? static_cast<char>(p[i]) : '.';
    // A row is finished at its 16th byte or at the last byte of the data. With 20 bytes, the first
    // ends at i = 15 and the second at i = 19, where j is 3.
    if (j == 15 || i == len - 1) {
      col[j + 1] = '\0';
      // Pads a short last row so its text column lines up with the others: with j = 3, 12 blank
      // places of three characters.
      for (unsigned k = j; k < 15; ++k)
        used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "   "));
      snprintf(line + used, sizeof line - used, "  [%s]\n", col);
      // Passed as an argument, not as the format, because the text column may contain percent
      // signs from the data.
      log_raw("%s", line);
      // The next row starts again at the front of the buffer.
      used = 0;
    }
  }
}

// sendSecReq calls this once the header is filled in, and asks for the hex part only in verbose
// mode.
void secReq_dumpReq(const void *msg, int len, int withHex) {
  log_raw("BEGIN SEC REQ:\n");
  // The header fields are read below, so anything shorter is reported and not decoded.
  if (msg == nullptr || len < SEC_REQ_HDR_SIZE) {
    log_raw("   *** null/bad req ***\n");
  } else {
    Aligned buf;
    const void *m = aligned(buf, msg, len);
    const auto &h = as<SecReqHdr>(m);
    idLines(h.req_type, h.req_id);
    log_raw("   clnt-pid     : %d \n", h.clnt_pid);
    log_raw("   max-sec      : %d (%s)\n", h.max_sec, h.max_sec == 0 ? "no timeout" : "timeout");
    if (secReq_kind(h.req_type) == nullptr)
      log_raw("   *** unknown req type *** \n");
    else
      body(m, len, h.req_type, true);
  }
  // Runs for a message refused above too, so its raw bytes can still be seen. It reads the
  // original message with its full length, not the copy.
  if (withHex != 0 && msg != nullptr) {
    log_raw("  REQ DUMP (%d b):\n", len);
    // A negative length is shown in the line above but must not reach the cast, which would turn
    // it into a huge count.
    if (len > 0) secReq_hexDump(msg, static_cast<unsigned>(len));
  }
  log_raw("END SEC REQ\n");
}

// receiveReply calls this before it checks the sender or the size, so the message may be short,
// even empty, or not from secd. The checks here have to stand on their own.
void secReq_dumpRep(const void *msg, int len, int withHex) {
  log_raw("BEGIN SEC REP:\n");
  if (msg == nullptr || len < SEC_REP_HDR_SIZE) {
    log_raw("   *** null/bad rep ***\n");
  } else {
    Aligned buf;
    const void *m = aligned(buf, msg, len);
    const auto &h = as<SecRepHdr>(m);
    idLines(h.req_type, h.req_id);
    log_raw("   status       : %d (%s) \n", h.status, secReq_statusName(h.status));
    log_raw("   errcode      : %d (%s)\n", h.errcode, secErr_codeName(h.errcode));
    // The name of a subcode depends on the error code, so both are passed.
    log_raw("   sub-errcode  : %d (%s)\n", h.errsubcode,
            secErr_subcodeName(h.errcode, h.errsubcode));
    // The description may fill its field without a terminator, so it goes through text and not
    // straight to log_raw.
    text("   err-desc     : <%s>\n", h.err_desc);
    if (secReq_kind(h.req_type) == nullptr)
      log_raw("   *** unknown rep type *** \n");
    else
      body(m, len, h.req_type, false);
  }
  if (withHex != 0 && msg != nullptr) {
    log_raw("  REP DUMP (%d b):\n", len);
    if (len > 0) secReq_hexDump(msg, static_cast<unsigned>(len));
  }
  // Printed on every path, so each BEGIN line has its END even when nothing could be decoded.
  log_raw("END SEC REP\n");
}

}  // extern "C"
