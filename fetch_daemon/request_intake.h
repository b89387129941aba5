// Requests taken off the request socket into the daemon's queue, and the queue's
// requesters told when the daemon ends.
#ifndef FETCH_DAEMON_REQUEST_INTAKE_H
#define FETCH_DAEMON_REQUEST_INTAKE_H

#include "request_queue.h"

namespace tftpd {

// The daemon's queue.
RequestQueue &requestQueue();

// The drain the daemon's waits run whenever the request socket is readable: every
// datagram waiting there is taken into the queue, or answered at once when it is
// refused (a server query from the list as last built), until root's share is full.
void drainRequests();
// Whether the waits should watch the request socket: not while root's share is full,
// when root's requests wait in the socket's own queue.
bool takingRequests();

// The exit notice (status 100) to every queued requester that waits for an answer.
void noticeQueued();

}  // namespace tftpd

#endif
