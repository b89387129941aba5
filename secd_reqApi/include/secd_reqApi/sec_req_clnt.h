/*
 * The client endpoint and transport of the secd protocol: one endpoint and one request
 * slot per process, one request pending at a time.
 *
 * Order for one request: allocSecReq; fill the body in slot->req and set req_len;
 * sendSecReq; if it returned 0 and the reply header's status is still 0, recvSecRep;
 * read slot->rep; freeSecReq in every case. Every failure leaves status 1 with an error
 * domain, sub-code and description in the slot's reply header and in the last-error
 * record (sec_err.h). Not thread-safe and never for signal handlers.
 */
#ifndef SECD_REQAPI_SEC_REQ_CLNT_H
#define SECD_REQAPI_SEC_REQ_CLNT_H

#include <stdint.h>

#include "secd_common/sec_export.h"
#include "secd_reqApi/sec_req_msg.h"

SEC_BEGIN_DECLS

typedef struct SecReq {
  int busy;
  int32_t req_id;
  int req_type;
  unsigned char req[SEC_MSG_MAX] __attribute__((aligned(4)));
  int req_size;
  int req_len;
  unsigned char rep[SEC_MSG_MAX] __attribute__((aligned(4)));
  int rep_size;
  int rep_len;
  int max_sec;
} SecReq;

/*
 * Every wait of the client goes through these two calls, so that a program can keep its
 * signals responsive while it waits (a daemon lets its signals in only inside the wait)
 * and tests can run long time-outs in no time.
 *   sleepMs: sleep ms milliseconds (returning early after a signal is allowed).
 *   waitReadable: wait at most ms milliseconds for fd to become readable; > 0 readable,
 *     0 nothing arrived within ms, < 0 interrupted or failed. Each call that does not
 *     answer > 0 counts as ms milliseconds of the request's time limit.
 */
typedef struct SecReqWait {
  void (*sleepMs)(void *ctx, unsigned ms);
  int (*waitReadable)(void *ctx, int fd, unsigned ms);
  void *ctx;
} SecReqWait;

/* Installs the waits; null restores the built-in ones (nanosleep and poll). */
SEC_EXPORT void secReq_setWait(const SecReqWait *wait);

SEC_EXPORT int secReq_initClient(void);
SEC_EXPORT void secReq_closeClient(void);
SEC_EXPORT SecReq *allocSecReq(void);
SEC_EXPORT int sendSecReq(SecReq *req, int reqType, int maxSec);
SEC_EXPORT int recvSecRep(SecReq *req);
SEC_EXPORT void freeSecReq(SecReq *req);

/* The descriptor of the endpoint, -1 when closed (for diagnosis and tests). */
SEC_EXPORT int secReq_clientSocket(void);

SEC_END_DECLS

#endif
