/*
 * The fetch request datagram exchanged with the fetch daemon on "/var/tmp/tftpClientSock",
 * its kinds, and its status values with their texts. Shared by the daemon and the
 * processes that call it.
 *
 * One record of exactly 552 bytes in the handset's native byte order, sent whole. Text
 * fields end within their field. A reply is the request sent back with its status set.
 */
#ifndef TFTP_WIRE_TFTP_CLIENT_MSG_H
#define TFTP_WIRE_TFTP_CLIENT_MSG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define TC_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define TC_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define TFTP_CLIENT_SOCK_PATH "/var/tmp/tftpClientSock"
#define MAX_TFTP_SERVERS 2

enum { TC_REQUEST = 1, TC_SERVER = 2 };

/* secureType of a TC_REQUEST. */
enum { TC_SECURE_NONE = 0, TC_SECURE_SIGNED = 1, TC_SECURE_ENCRYPTED = 2 };

enum {
  TC_SERVER_ADDR_SIZE = 16,
  TC_SRC_FILE_SIZE = 255, /* at most 254 characters */
  TC_DST_FILE_SIZE = 257, /* at most 256 characters */
  TFTP_CLIENT_MSG_SIZE = 552
};

typedef struct TftpClientMsg {
  int32_t msgType;   /* TC_REQUEST or TC_SERVER */
  int32_t wantReply; /* nonzero: answer wanted */
  int32_t status;    /* written by the daemon */
  int32_t serverSel; /* TC_REQUEST: nonzero may use the load server; TC_SERVER: slot 0 or 1 */
  int32_t secureType;
  int32_t priority; /* nice value of the transfer */
  char serverAddr[TC_SERVER_ADDR_SIZE];
  char srcFile[TC_SRC_FILE_SIZE];
  char dstFile[TC_DST_FILE_SIZE];
} TftpClientMsg;

TC_STATIC_ASSERT(sizeof(TftpClientMsg) == TFTP_CLIENT_MSG_SIZE, "TftpClientMsg is 552 bytes");
TC_STATIC_ASSERT(offsetof(TftpClientMsg, status) == 8, "status offset");
TC_STATIC_ASSERT(offsetof(TftpClientMsg, priority) == 20, "priority offset");
TC_STATIC_ASSERT(offsetof(TftpClientMsg, serverAddr) == 24, "serverAddr offset");
TC_STATIC_ASSERT(offsetof(TftpClientMsg, srcFile) == 40, "srcFile offset");
TC_STATIC_ASSERT(offsetof(TftpClientMsg, dstFile) == 295, "dstFile offset");

/* Status values. 1..16 (but 12, 13) are exit statuses of the transfer program. */
enum {
  TFTP_OK = 0,
  TFTP_FILE_NOT_FOUND = 2,
  TFTP_ACCESS_VIOLATION = 3,
  TFTP_DISK_FULL = 4,   /* also sent at once as an interim reply */
  TFTP_NO_TRANSFER = 5, /* every server skipped */
  TFTP_CANNOT_EXEC = 8,
  TFTP_BAD_REQUEST = 9, /* also: a malformed request, refused by the daemon */
  TFTP_TIMED_OUT_KERNEL = 10,
  TFTP_TIMED_OUT = 11,
  TFTP_CHILD_KILLED = 12,
  TFTP_FORK_FAILED = 13,
  TFTP_WRITE_FAILED = 15, /* also: a verified file that could not be moved into place */
  TFTP_NOT_IN_CTL = 18,
  TFTP_NO_SECURE_SERVER = 20,
  TFTP_DNS_NAME_UNKNOWN = 22,
  TFTP_DNS_FAILED = 23,
  /* A signed variant larger than secd verifies: refused by the transfer program when
     the server announces the size, else by secd (verification error EFBIG). */
  TFTP_TOO_LARGE_TO_VERIFY = 24,
  TFTP_EXITING = 100,    /* the exit notice */
  TFTP_VERIFY_BASE = 256 /* plus the verification result */
};

#define TFTP_STATUS_TEXT_COUNT 25

/* Texts of the statuses 0 to 24. */
static const char *const tftpStatusText[TFTP_STATUS_TEXT_COUNT] = {
    "No Error",
    "See Enclosed text",
    "File not found",
    "Access violation",
    "Server has problem",
    "Illegal TFTP operation",
    "Unknown transfer ID",
    "File already exists",
    "No such user",
    "Incomplete list of arguements passed to tftp",
    "Kernel error",
    "Exceeded Max number of retries",
    "Exceeded max time waiting for a status return",
    "Attempt to fork tftp process failed",
    "Data block received from the TFTP server was too short",
    "Problem writing the file - see errno for more detail",
    "Data block received from the TFTP server was too long",
    "Don't have a server",
    "None of our TFTP servers were found in the CTL list",
    "Signed file was requested and TFTP'd, but file authentication failed",
    "Signed file was requested, but a secure server could not be found",
    "Tftp request was made, but the network is down",
    "DNS name for this server could not be resolved",
    "DNS Server Name is provided: Either failed to resolve the name or the Server is down",
    "Signed file is larger than secd verifies",
};

#ifdef __cplusplus
}
#endif

#endif
