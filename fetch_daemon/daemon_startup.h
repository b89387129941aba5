// Start-up services of the fetch daemon, also used by its signal reactions.
#ifndef FETCH_DAEMON_DAEMON_STARTUP_H
#define FETCH_DAEMON_DAEMON_STARTUP_H

namespace tftpd {

// Reads the platform's trace level and lets syslog priorities 0..level through.
void setTraceLevel();
// Text on standard error, without the C library's streams.
void writeStderr(const char *text);
// Writes /var/run/tftpd.pid; reports a failure on standard error and goes on.
void writePidFile();
// Root's work on requester-named paths relies on the kernel refusing links planted in
// world-writable sticky folders; says so when it does not.
void warnIfLinksUnprotected();
// Binds a Unix-domain socket owner-only (0600) at a fresh name beside path and renames it
// over path, so the path is never free for another user to take. What stood there (a
// socket left by an earlier run aside) is replaced or moved aside with a LOG_WARNING
// line; a socket of ours that takes datagrams is kept (EADDRINUSE). 0, or -1 with errno.
int bindPath(int sock, const char *path);
// The request socket: bound as bindPath does, with each datagram's sender credentials
// on, so that only root and the daemon's own user are served. 0, or -1 with errno set.
int bindRequestSocket(int sock, const char *path);
// True when a daemon of our user already serves path.
bool anotherDaemonAnswers(const char *path);

}  // namespace tftpd

#endif
