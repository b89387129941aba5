/* Every public header compiles as C, and its calls link from a C program. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/un.h>

#include "fetch_client/fetch_client.h"
#include "fetch_daemon/tftp_client_msg.h" /* the name it was first installed by */
#include "tftp_wire/tftp_client_msg.h"
#include "platform/platform.h"
#include "secd_common/sec_clock.h"
#include "secd_common/sec_err.h"
#include "secd_common/sec_log.h"
#include "secd_common/sec_net_util.h"
#include "secd_common/sec_num.h"
#include "secd_common/sec_peer_cred.h"
#include "secd_common/sec_sock_path.h"
#include "secd_reqApi/sec_req_api.h"
#include "secd_reqApi/sec_req_dump.h"

/* Runs a chain of checks on library calls, constants and struct sizes, and returns 1 at the first
   mismatch without saying which. Only a run that passes them all prints "ok" and returns 0.
   Functions that would read device settings or start a fetch have just their addresses taken. */
int main(void) {
  log_setProgName("c_test");
  secErr_setLast(SEC_ERR_INTERNAL, SEC_INT_TIMEOUT, "c");
  const SecErrView *v = secErr_getLast();
  if (v->code != 1 || strcmp(secErr_subcodeName(v->code, (int)v->subcode), "TIMEOUT") != 0)
    return 1;
  if (isBlocking(0) < 0) return 1;
  if (secPeer_trusted(0) != 1 || secPeer_trusted(-1) != 0) return 1;
  if (secPeer_answering("/nonexistent/socket") != 0) return 1;
  if (secSock_live("/nonexistent/socket") != 0 || sizeof(SecSockName) != 232) return 1;
  struct sockaddr_un a;
  /* The length counts the terminating NUL: "/tmp/x" is 6 characters, so 7 bytes follow the offset
     of sun_path. */
  if (secSock_address(&a, "/tmp/x") != offsetof(struct sockaddr_un, sun_path) + 7) return 1;
  if (secClock_monoMs() <= 0) return 1;
  int64_t n = 0;
  /* Both bounds are inclusive: -20 equals the minimum and parses, while 20 is one past the maximum
     of 19 and is refused. */
  if (secNum_parse("-20", -20, 19, &n) != 1 || n != -20 || secNum_parse("20", -20, 19, &n) != 0)
    return 1;
  /* Referenced only, not called: these read the handset's settings. */
  int (*volatile settings[])(void *) = {getNetworkSettings, getStatusInfo, getSyslogSettings};
  /* Volatile makes the compiler really load each pointer for the null checks below; otherwise it
     could drop the reference, and a missing function would still link. */
  int (*volatile mac)(char *) = getWLANMacAddress;
  void (*volatile screen)(int, const char *) = GUI_AddStatusMessage;
  int (*volatile lookup)(const char *, int) = secReq_LookupSrvr;
  secReq_hexDump("", 0);
  int (*volatile fetch)(const char *, const char *, int, int, int, int *) = GetFileUsingTFTP;
  /* Pins both struct sizes as a C compiler lays them out, so a field or padding change that alters
     either fails here. */
  if (lookup == NULL || fetch == NULL || sizeof(TftpClientMsg) != 552 || sizeof(CtlItem) != 112)
    return 1;
  /* Pins the table's order as well as its text: this message must stay at index 2. */
  if (strcmp(tftpStatusText[2], "File not found") != 0) return 1;
  if (settings[0] == NULL || mac == NULL || screen == NULL) return 1;
  puts("ok");
  return 0;
}
