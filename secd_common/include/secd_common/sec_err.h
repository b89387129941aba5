/*
 * The process-wide last-error record of the security-daemon client, and the symbolic
 * names of its error domains and sub-codes.
 *
 * Not reentrant and never to be used from a signal handler. Every name returned is a
 * fixed text that lives as long as the process (the SYS names are the system's own
 * strerror texts).
 */
#ifndef SECD_COMMON_SEC_ERR_H
#define SECD_COMMON_SEC_ERR_H

#include <stdint.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

/* Error domains (SecErrInfo.code). */
enum {
  SEC_ERR_NONE = 0,
  SEC_ERR_INTERNAL = 1,
  SEC_ERR_SYS = 2, /* sub-code is an errno value */
  SEC_ERR_CERT = 3,
  SEC_ERR_SSL_HANDSHAKE = 4,
  SEC_ERR_SSL_ALERT = 5,
  SEC_ERR_SSL_LIB = 6,
  SEC_ERR_CTL = 7,
  SEC_ERR_VERIFY = 8,
  SEC_ERR_TFTP = 9,
  SEC_ERR_ZORB = 10,
  SEC_ERR_UNKNOWN = 11
};

/* INTERNAL sub-codes. */
enum {
  SEC_INT_NONE = 0,
  SEC_INT_BAD_ARG = 1,
  SEC_INT_RESOURCE_BUSY = 2,
  SEC_INT_ERR_INIT = 3,
  SEC_INT_BAD_REQ = 4,
  SEC_INT_BAD_REP = 5,
  SEC_INT_WRONG_REP = 6,
  SEC_INT_TIMEOUT = 7,
  SEC_INT_TOO_SMALL = 8,
  SEC_INT_TOO_BIG = 9,
  SEC_INT_BAD_ADDR = 10,
  SEC_INT_UNSUPPORTED = 11,
  SEC_INT_ERR_EXIT = 12,
  SEC_INT_NO_SERVICE = 13,
  SEC_INT_NOT_ALLOWED = 14,
  SEC_INT_NO_RESOURCE = 15,
  SEC_INT_UNKNOWN_ERR = 16
};

enum { SEC_ERR_DESC_SIZE = 64 };

/* A sub-code above this value packs an SSL library error: lib 31-24, func 23-12,
 * reason 11-0. */
#define SEC_ERR_SSL_PACKED_MIN 199u

typedef struct SecErrInfo {
  int32_t code;
  uint32_t subcode;
  char desc[SEC_ERR_DESC_SIZE]; /* terminated, at most 63 characters */
} SecErrInfo;

/* Snapshot from secErr_getLast. desc points at the record itself, not at a copy. */
typedef struct SecErrView {
  int32_t code;
  uint32_t subcode;
  const char *desc;
} SecErrView;

SEC_STATIC_ASSERT(sizeof(SecErrInfo) == 72, "SecErrInfo is 72 bytes");

SEC_EXPORT void secErr_clearLast(void);
/* desc is never null (pass "" for none); a longer text is cut to 63 characters. */
SEC_EXPORT void secErr_setLast(int code, unsigned subcode, const char *desc);
/* Refreshes the one process-wide view and returns it. */
SEC_EXPORT const SecErrView *secErr_getLast(void);
SEC_EXPORT const char *secErr_codeName(int code);
SEC_EXPORT const char *secErr_subcodeName(int code, int subcode);
SEC_EXPORT const char *secErr_alertName(int value);
/* Writes the record as two or three EROR lines; nothing when its code is 0. A null
 * caller shows "secErr_dumpLast". */
SEC_EXPORT void secErr_dumpLast(const char *caller);

SEC_END_DECLS

#endif
