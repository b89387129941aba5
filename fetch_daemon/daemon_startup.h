// Start-up services of the fetch daemon, also used by its signal reactions.
#ifndef FETCH_DAEMON_DAEMON_STARTUP_H
#define FETCH_DAEMON_DAEMON_STARTUP_H

namespace tftpd {

// Reads the platform's trace level and lets syslog priorities 0..level through.
void setTraceLevel();
// Writes /var/run/tftpd.pid; reports a failure on standard error and goes on.
void writePidFile();
// Root's work on requester-named paths relies on the kernel refusing links planted in
// world-writable sticky folders; says so when it does not.
void warnIfLinksUnprotected();
// Binds a Unix-domain socket to path after removing any file there.
int bindPath(int sock, const char *path);
// The request socket: bound as bindPath does, owner-only (0600) whatever the umask, with
// each datagram's sender credentials on, so that only root and the daemon's own user are
// served. 0, or -1 with errno set.
int bindRequestSocket(int sock, const char *path);

}  // namespace tftpd

#endif
