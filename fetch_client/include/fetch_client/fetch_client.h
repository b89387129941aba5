/*
 * The fetch client call: asks the fetch daemon for a file and, if wanted, waits for its
 * status. Each call owns a socket bound to "/usr/tmp/<pid>" for its duration, so a
 * process makes one call at a time. Logs go to syslog under the caller's identity.
 *
 * Result 0: the request was sent and, with wait 1, a reply other than the exit notice
 * arrived; *outStatus then holds the fetch status (0 = fetched, see tftp_client_msg.h).
 * Result -1 otherwise, with *outStatus -1. A srcFile over 254 or a dstFile over 256
 * characters is refused (-1) without sending anything. A wait other than 0 and 1 asks
 * for no reply and does not wait.
 */
#ifndef FETCH_CLIENT_FETCH_CLIENT_H
#define FETCH_CLIENT_FETCH_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

#define FETCH_CLIENT_EXPORT __attribute__((visibility("default")))

FETCH_CLIENT_EXPORT int GetFileUsingTFTPWithPriority(const char *srcFile, const char *dstFile,
                                                     int wait, int secureType, int serverSel,
                                                     int priority, int *outStatus);
/* The same with the caller's own nice value as priority. */
FETCH_CLIENT_EXPORT int GetFileUsingTFTP(const char *srcFile, const char *dstFile, int wait,
                                         int secureType, int serverSel, int *outStatus);

#ifdef __cplusplus
}
#endif

#endif
