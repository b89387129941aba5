/*
 * The fetch request datagram under the name it was first installed by: the record
 * itself is tftp_wire/tftp_client_msg.h.
 */
#ifndef FETCH_DAEMON_TFTP_CLIENT_MSG_H
#define FETCH_DAEMON_TFTP_CLIENT_MSG_H

#include "tftp_wire/tftp_client_msg.h"

#endif
