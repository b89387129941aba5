// Arbitrary bytes as a request, a reply and a hex dump.
// Byte 0: bit 0 request/reply, bit 1 with hex; the rest is the message.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <fcntl.h>

#include "secd_reqApi/sec_req_dump.h"
#include "secd_reqApi/sec_req_clnt.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const int null = open("/dev/null", O_WRONLY);  // the dump's lines are not the point here
  if (null >= 0) dup2(null, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int flags = data[0];
  // The transport never hands the dump more than one message buffer.
  const size_t len = size - 1 > sizeof(SecReq::rep) ? sizeof(SecReq::rep) : size - 1;
  unsigned char msg[SEC_MSG_MAX];
  memcpy(msg, data + 1, len);
  const int withHex = (flags >> 1) & 1;
  if (flags & 1)
    secReq_dumpRep(msg, static_cast<int>(len), withHex);
  else
    secReq_dumpReq(msg, static_cast<int>(len), withHex);
  return 0;
}
