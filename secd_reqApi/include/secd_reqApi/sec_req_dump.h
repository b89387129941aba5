/*
 * Trace dump of secd messages, field by field with the names of types, statuses and
 * error codes, through log_raw. The transport calls it for every request it sends and
 * every datagram it receives while the debug or verbose logging flag is set; verbose
 * adds the raw bytes. No state, no heap; shares log_raw's line buffer.
 */
#ifndef SECD_REQAPI_SEC_REQ_DUMP_H
#define SECD_REQAPI_SEC_REQ_DUMP_H

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

SEC_EXPORT void secReq_dumpReq(const void *msg, int len, int withHex);
SEC_EXPORT void secReq_dumpRep(const void *msg, int len, int withHex);
/* Lines of 16 bytes: " * 41 42 ...  [AB..]", the last one padded to full width. */
SEC_EXPORT void secReq_hexDump(const void *data, unsigned len);

/* Names as the dump prints them: the dump's tables end at 17, so a later result (18,
 * VFY_ROLLBACK) is "???" as a status byte and "FAILED" as a verification result, the
 * way a reader of older dumps knows them. */
SEC_EXPORT const char *secReq_typeName(int reqType);
SEC_EXPORT const char *secReq_statusName(int status);
/* The same for the command-line tools, which also name VFY_ROLLBACK. */
SEC_EXPORT const char *secReq_resultName(int result);

SEC_END_DECLS

#endif
