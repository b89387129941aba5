// Trust classification: asks secd whether each listed server is in the certificate trust
// list, and announces on the screen every server that is not.
#ifndef FETCH_DAEMON_TRUST_H
#define FETCH_DAEMON_TRUST_H

#include <cstdint>

#include "tftp_wire/tftp_client_msg.h"

namespace tftpd {

// The trust value of each slot of the server list, from the last classification.
extern int32_t srvrSecVal[MAX_TFTP_SERVERS];

// True when a look-up of the last classification failed because the secd asked ended
// during the exchange: its answer can never come, and a signed request must not turn
// into a plain fetch over the verified copy on that account.
bool secdEndedDuringLookUp();

// SRVR_SECURE, SRVR_NONSECURE or SRVR_NOT_FOUND; rewrites srvrSecVal. A look-up refused
// because the local channel to secd is not secd's (its socket another user's, or not a
// socket) is a failed one, as when secd is down, with a warning.
int classifyTftpServers();
// Shows phrase phraseId with argText in place of its "%s".
void sendGuiMessage(int phraseId, const char *argText);
// The composition alone: the phrase with arg in place of its first "%s" (the phrase is
// never used as a format), cut to size - 1 characters. Exposed for tests.
void composePhrase(const char *phrase, const char *arg, char *out, unsigned size);

}  // namespace tftpd

#endif
