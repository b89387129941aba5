// Trust classification: asks secd whether each listed server is in the certificate trust
// list, and announces on the screen every server that is not.
#ifndef FETCH_DAEMON_TRUST_H
#define FETCH_DAEMON_TRUST_H

#include <cstdint>

#include "tftp_wire/tftp_client_msg.h"

namespace tftpd {

// The trust value of each slot of the server list, from the last classification.
extern int32_t srvrSecVal[MAX_TFTP_SERVERS];

// What classifyTftpServers answers when a look-up failed because the local channel to
// secd is not secd's (its socket is another user's, or not a socket): a failure of the
// request, never a non-secure server.
constexpr int kSecdChannelTampered = -1;

// SRVR_SECURE, SRVR_NONSECURE, SRVR_NOT_FOUND or kSecdChannelTampered; rewrites srvrSecVal.
int classifyTftpServers();
// Shows phrase phraseId with argText in place of its "%s".
void sendGuiMessage(int phraseId, const char *argText);
// The composition alone: the phrase with arg in place of its first "%s" (the phrase is
// never used as a format), cut to size - 1 characters. Exposed for tests.
void composePhrase(const char *phrase, const char *arg, char *out, unsigned size);

}  // namespace tftpd

#endif
