/*
 * Requests to the security daemon secd. Each call runs one whole exchange and blocks its
 * caller (up to about 122 s for a reply; secReq_CTLupdate without limit).
 *
 * Results: 1 when the exchange did not take place or failed on the client's side (the
 * last-error record tells why); otherwise a nonzero reply status of secd, or the result
 * field of the reply (see each call). One thread of a process may use them.
 */
#ifndef SECD_REQAPI_SEC_REQ_API_H
#define SECD_REQAPI_SEC_REQ_API_H

#include "secd_common/sec_export.h"
#include "secd_reqApi/sec_req_clnt.h"
#include "secd_reqApi/sec_req_msg.h"

SEC_BEGIN_DECLS

#define SEC_CTL_LOCAL_FILE "/usr/tmp/CTLFile.tlv"

/* SRVR_SECURE, SRVR_NONSECURE or SRVR_NOT_FOUND (also when the receive failed or secd
 * answered with a nonzero status); 1 on a local failure before the receive. */
SEC_EXPORT int secReq_LookupSrvr(const char *srvrName, int srvrType);
/* The verification result (VFY_SUCCESS .. VFY_ROLLBACK), the nonzero result of the
 * receive, or 1. The file is mode 0644 while secd works on it; its mode is put back. A
 * path that does not fit secd's 128-byte field (or a relative one) reaches secd as
 * "/proc/PID/fd/N/NAME" through the file's folder, which this call holds open; where
 * even that does not fit, 1 with SEC_INT_BAD_ARG, never a cut path. */
SEC_EXPORT int secReq_Auth_N_Decr(const char *filePath, const char *expectedName, int isEncr);
/* VFY_SUCCESS or VFY_FAILED, or the failure of secReq_Auth_N_Decr; *rc 0 on success. */
SEC_EXPORT int secReq_AuthFile(const char *filePath, const char *expectedName, int *rc);
/* Fetches the CTL through the fetch daemon, then has secd install it: the update result
 * (4..8) or 1. *tftperr: 21 when the MAC address cannot be read, the fetch status when
 * secd reports a TFTP error, else 0. */
SEC_EXPORT int secReq_CTLupdate(int *tftperr);
SEC_EXPORT int secReq_CTLdelete(void);
/* 0 with *item filled, the nonzero result of the receive, or 1. itemIndex 0..100. */
SEC_EXPORT int secReq_getCTLItem(unsigned itemIndex, CtlItem *item);

SEC_END_DECLS

#endif
