#include "trust.h"

#include <syslog.h>

#include <cstring>

#include "server_list.h"
#include "secd_common/sec_err.h"
#include "secd_reqApi/sec_req_api.h"

namespace tftpd {

int32_t srvrSecVal[MAX_TFTP_SERVERS] = {};

namespace {
// What secReq_LookupSrvr answers when the exchange failed on the client's side.
constexpr int kLookupFailed = 1;

char phraseBuf[GUI_PHRASE_SIZE];
char messageBuf[GUI_PHRASE_SIZE];

// A look-up that failed on our side because what stands at secd's socket path is not
// secd's (a secd that is merely down leaves no socket, or a stale one of root's).
bool channelTampered() {
  const SecErrView *e = secErr_getLast();
  return e->code == SEC_ERR_INTERNAL && e->subcode == SEC_INT_NOT_ALLOWED;
}
bool endedDuringLookUp = false;

bool secdEnded() {
  const SecErrView *e = secErr_getLast();
  return e->code == SEC_ERR_INTERNAL && e->subcode == SEC_INT_ERR_EXIT;
}

}  // namespace

bool secdEndedDuringLookUp() {
  return endedDuringLookUp;
}

void composePhrase(const char *phrase, const char *arg, char *out, unsigned size) {
  if (size == 0) return;
  size_t used = 0;
  auto append = [&](const char *s, size_t n) {
    const size_t room = size - 1 - used;
    if (n > room) n = room;
    memcpy(out + used, s, n);
    used += n;
  };
  const char *slot = strstr(phrase, "%s");
  if (slot == nullptr) {
    append(phrase, strlen(phrase));
  } else {
    append(phrase, static_cast<size_t>(slot - phrase));
    append(arg, strlen(arg));
    append(slot + 2, strlen(slot + 2));
  }
  out[used] = '\0';
}

void sendGuiMessage(int phraseId, const char *argText) {
  memset(phraseBuf, 0, sizeof phraseBuf);
  memset(messageBuf, 0, sizeof messageBuf);
  GUI_lookupPhraseByIndex(phraseId, phraseBuf);
  phraseBuf[sizeof phraseBuf - 1] = '\0';
  composePhrase(phraseBuf, argText, messageBuf, sizeof messageBuf);
  syslog(LOG_DEBUG, "Sending message to GUI %s", messageBuf);
  GUI_AddStatusMessage(0, messageBuf);
  SendStatusPromptIdToGui2(5, 0x90001, 0, 3, 0, phraseId, argText);
}

// Every listed server is looked up (each one not in the CTL is announced on the screen),
// then the first, in list order, that is secure or whose look-up failed decides: a secure
// one allows a signed fetch; a failed look-up counts as non-secure (nothing shows the
// server is trusted) and ends the search, since that server comes first and is still
// tried, for the plain file. Otherwise any non-secure server makes the answer
// non-secure, and with none the servers are not found.
int classifyTftpServers() {
  srvrSecVal[0] = srvrSecVal[1] = 0;
  endedDuringLookUp = false;
  int retval = SRVR_NOT_FOUND;
  char text[16];
  syslog(LOG_NOTICE, "auth server - tftpList[0] = %s \n", addrText(tftpList[0], text));
  for (int j = 0; j < MAX_TFTP_SERVERS; ++j) {
    if (tftpList[j] == 0) continue;
    addrText(tftpList[j], text);
    syslog(LOG_NOTICE, "look up server - %d \n", j);
    const int v = secReq_LookupSrvr(text, SEC_SRVR_TFTP);
    syslog(LOG_NOTICE, "secVal = 0x%x \n", static_cast<unsigned>(v));
    switch (v) {
      case SRVR_SECURE:
        srvrSecVal[j] = SRVR_SECURE;
        syslog(LOG_NOTICE, "%s is a secure server \n", text);
        break;
      case kLookupFailed:
        // Refused on our side because secd's path is not secd's: nothing was asked of
        // it, so it is a failed look-up like a secd that is down (the plain file, never a
        // signed one), and the handset's log says why.
        if (channelTampered()) {
          syslog(LOG_WARNING,
                 "secd look-up of %s refused: the channel to secd is not secd's (%s); "
                 "taken as a failed look-up \n",
                 text, secErr_getLast()->desc);
        }
        if (secdEnded()) endedDuringLookUp = true;
        srvrSecVal[j] = kLookupFailed;
        syslog(LOG_NOTICE, "return - NONsecure server *** secReq_LookupSrvr failed *** \n");
        break;
      case SRVR_NONSECURE:
        srvrSecVal[j] = SRVR_NONSECURE;
        syslog(LOG_NOTICE, "%s is a NONsecure server \n", text);
        break;
      case SRVR_NOT_FOUND:
        srvrSecVal[j] = SRVR_NOT_FOUND;
        syslog(LOG_NOTICE, " %s could not be found \n", text);
        sendGuiMessage(PHRASE_TFTP_NOT_AUTHORIZED, text);
        break;
      default:
        break;
    }
  }
  for (int i = 0; i < MAX_TFTP_SERVERS; ++i) {
    if (tftpList[i] == 0) continue;
    switch (srvrSecVal[i]) {
      case SRVR_SECURE:
        syslog(LOG_NOTICE, "retval = SRVR_SECURE \n");
        return SRVR_SECURE;
      case kLookupFailed:  // non-secure, and the search ends
        syslog(LOG_NOTICE, "retval = SRVR_NONSECURE \n");
        return SRVR_NONSECURE;
      case SRVR_NONSECURE:
        syslog(LOG_NOTICE, "temp retval = SRVR_NONSECURE, keep looking \n");
        retval = SRVR_NONSECURE;
        break;
      case SRVR_NOT_FOUND:
        syslog(LOG_NOTICE, "retval = SRVR_NOT_FOUND, keep looking \n");
        break;
      default:
        break;
    }
  }
  syslog(LOG_NOTICE, "retval = %d \n", retval);
  return retval;
}

}  // namespace tftpd
