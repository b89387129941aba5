/*
 * Request and reply messages of the secd protocol: a fixed header, then a body by
 * request type. Integers 32-bit in host byte order; texts terminated within their field.
 * A message is at most 512 bytes.
 */
#ifndef SECD_REQAPI_SEC_REQ_MSG_H
#define SECD_REQAPI_SEC_REQ_MSG_H

#include <stddef.h>
#include <stdint.h>

#include "secd_common/sec_export.h"

/* Lays out secd messages as C structs and pins the layout with compile-time checks. A sender
   overlays a request struct, which starts with SecReqHdr, on a raw buffer; the answer starts with
   SecRepHdr, and its body counts only once the header shows success. Members are ordered and
   padded so that the compiler adds no gaps, and each body type has one fixed length. secReq_kind
   links a type number to its name and both lengths, so a changed struct carries its new size into
   the table. */
SEC_BEGIN_DECLS

#define SEC_SRVR_SOCK_PATH "/tmp/secSrvrSock"
#define SEC_CLNT_SOCK_PREFIX "/tmp/secClnt"

enum { SEC_MSG_MAX = 512, SEC_REQ_HDR_SIZE = 16, SEC_REP_HDR_SIZE = 84 };

/* Request types. */
enum {
  /* Numbered 1..17 without a gap, since secReq_kind uses type - 1 as its index. A new type needs
     the next number, a table row in the same place and a higher SEC_REQ_TYPE_COUNT. */
  SEC_REQ_SET_MODE = 1,
  SEC_REQ_CTL_UPDATE = 2,
  SEC_REQ_CTL_DELETE = 3,
  SEC_REQ_LOOKUP_SRVR = 4,
  SEC_REQ_VERIFY_FILE = 5,
  SEC_REQ_CTL_INFO = 6,
  SEC_REQ_CERT_INFO = 7,
  SEC_REQ_ADD_ENTITY = 8,
  SEC_REQ_DEL_ENTITY = 9,
  SEC_REQ_CTL_ITEM = 10,
  SEC_REQ_ZORB_CLEAR = 11,
  SEC_REQ_ZORB_SET = 12,
  SEC_REQ_ZORB_GET = 13,
  SEC_REQ_ZORB_START = 14,
  SEC_REQ_ZORB_CANCEL = 15,
  SEC_REQ_ZORB_STATUS = 16,
  SEC_REQ_RAND_BYTES = 17
};

/* Values shared by the reply's status byte and the bodies' result fields. */
enum {
  /* One number space for statuses and results lets a call return either in a single int: from
     secReq_CTLupdate, 1 is a failure and 4..8 an update result. Giving a number a second meaning
     would make such returns ambiguous. */
  SEC_STATUS_OK = 0,
  SEC_STATUS_FAILED = 1,
  SEC_STATUS_WAITING = 2,
  SEC_STATUS_ABORTED = 3,
  CTL_UPD_FAILED_NO_CTL = 4,
  CTL_UPD_FAILED = 5,
  CTL_UPD_OK_INITIAL = 6,
  CTL_UPD_OK = 7,
  CTL_UPD_UPDATED = 8,
  SRVR_SECURE = 9,
  SRVR_NONSECURE = 10,
  SRVR_NOT_FOUND = 11,
  VFY_SUCCESS = 12,
  VFY_FAILED = 13,
  VFY_DECR_SUCCESS = 14,
  FILE_NOT_ENCR = 15,
  PKEY_MISMATCH = 16,
  DECR_FAILED = 17,
  VFY_ROLLBACK = 18 /* validly signed, but older than a version already verified */
};

enum { SEC_SRVR_TFTP = 1, SEC_SRVR_QSV = 2, SEC_SRVR_VOLK = 3, SEC_SRVR_ZORB = 4 };

/* The pad bytes are spelled out so that req_id lands on offset 4, aligned. SecRepHdr has req_type
   and req_id at the same offsets, 0 and 4, so a reply can be matched to its request before its
   body is looked at. */
typedef struct SecReqHdr {
  uint8_t req_type;
  uint8_t pad[3];
  int32_t req_id;
  int32_t clnt_pid;
  int32_t max_sec;
} SecReqHdr;

/* The fields ahead of err_desc take 20 bytes and the text 64, which makes 84. A failure reads as
   this header alone with status 1, so nothing behind it may be used then. */
typedef struct SecRepHdr {
  uint8_t req_type;
  uint8_t pad1[3];
  int32_t req_id;
  uint8_t status;
  uint8_t pad2[3];
  /* Error domain; errsubcode can be interpreted only together with it. */
  int32_t errcode;
  int32_t errsubcode;
  char err_desc[64];
} SecRepHdr;

typedef struct SecLookupSrvrReq {
  SecReqHdr hdr;
  int32_t srvr_type;
  /* Holds 63 characters and the terminator. */
  char srvr_name[64];
} SecLookupSrvrReq;

typedef struct SecLookupSrvrRep {
  SecRepHdr hdr;
  int32_t srvr_type;
  char srvr_name[64];
  int32_t lookup_result;
} SecLookupSrvrRep;

/* Where a file verified in a staging folder is to be installed, for its rollback floor:
 * a symbolic link of this name beside the file, holding "UID PATH" (whom the file is
 * installed for, and the absolute destination). secd believes it only in a folder that
 * no one but its owner may write, and only when the link is the folder owner's; without
 * one, the file's own folder and name are its destination. The record keeps its size. */
#define SEC_DESTINATION_LINK ".destination"

/* Both texts have room for 127 characters and a terminator; the size is 16 + 128 + 128 + 4 = 276. */
typedef struct SecVerifyFileReq {
  SecReqHdr hdr;
  char file_path[128];
  char expected_name[128];
  int32_t expect_encr;
} SecVerifyFileReq;

/* With SecRandBytesRep the largest message here, 344 bytes, well within SEC_MSG_MAX. */
typedef struct SecVerifyFileRep {
  SecRepHdr hdr;
  char file_path[128];
  char expected_name[128];
  int32_t vfy_result;
} SecVerifyFileRep;

typedef struct SecCtlUpdateRep {
  SecRepHdr hdr;
  /* One of the CTL_UPD_ values, 4..8. */
  int32_t update_result;
} SecCtlUpdateRep;

/* One CTL entry: the body of the CTL_ITEM reply, and the caller's record. */
typedef struct CtlItem {
  /* secReq_getCTLItem copies this struct whole from the reply to its caller, so changing a field
     alters the wire format and the API at once. */
  int32_t item_index;
  int32_t has_item;
  int32_t item_type;
  char ip_address[32];
  char dns_name[64];
  int32_t has_cert;
} CtlItem;

typedef struct SecCtlItemReq {
  SecReqHdr hdr;
  int32_t item_index;
} SecCtlItemReq;

typedef struct SecCtlItemRep {
  SecRepHdr hdr;
  CtlItem item;
} SecCtlItemRep;

/* Layouts of the types this system does not send, as the trace dump reads them. */
typedef struct SecSetModeReq {
  SecReqHdr hdr;
  int32_t mode;
} SecSetModeReq;

typedef struct SecCertInfoReq {
  SecReqHdr hdr;
  int32_t cert_type;
} SecCertInfoReq;

typedef struct SecAddEntityReq {
  SecReqHdr hdr;
  int32_t type;
  /* Only 20 bytes, against 32 for CtlItem.ip_address: a text that fits there may not fit here. */
  char ipAddr[20];
  char dnsName[64];
  char certFile[128];
  int32_t hasCertHash;
  /* Takes up its 16 bytes whatever hasCertHash holds, so the request stays 256 bytes long. */
  uint8_t certHash[16];
  int32_t persist;
} SecAddEntityReq;

typedef struct SecDelEntityReq {
  SecReqHdr hdr;
  int32_t type;
  char ipAddr[20];
} SecDelEntityReq;

/* Shared by the ZORB_SET request, where it starts at offset 16, and the ZORB_GET reply, where it
   starts at 88 behind the index. A change here moves both messages. */
typedef struct SecZorbSrvr {
  char ip[20];
  char dns[64];
  int32_t port;
  int32_t priority;
  int32_t valid;
} SecZorbSrvr;

typedef struct SecZorbSetReq {
  SecReqHdr hdr;
  SecZorbSrvr srvr;
} SecZorbSetReq;

typedef struct SecZorbGetReq {
  SecReqHdr hdr;
  int32_t index;
} SecZorbGetReq;

typedef struct SecZorbStartReq {
  SecReqHdr hdr;
  int32_t auth_mode;
  int32_t init_reason;
  char auth_string[64];
} SecZorbStartReq;

typedef struct SecRandBytesReq {
  SecReqHdr hdr;
  int32_t num_bytes;
} SecRandBytesReq;

/* Each byte array is followed by its length. The lengths are signed 32-bit values from the wire,
   so a reader has to bound them by the array, for example hash_len to 0..20 and signer_len to
   0..80, before using them. */
typedef struct SecCtlInfoRep {
  SecRepHdr hdr;
  int32_t has_ctl;
  int32_t is_valid;
  int32_t entries;
  uint8_t hash_val[20];
  int32_t hash_len;
  uint8_t signer_val[80];
  int32_t signer_len;
  uint8_t issuer_val[64];
  int32_t issuer_len;
  uint8_t serial_val[32];
  int32_t serial_len;
  uint32_t timestamp;
} SecCtlInfoRep;

typedef struct SecCertInfoRep {
  SecRepHdr hdr;
  int32_t cert_type;
  int32_t has_cert;
  int32_t is_valid;
  uint8_t hash_val[20];
  int32_t hash_len;
  uint8_t subject_val[80];
  int32_t subject_len;
  /* 80 bytes here but 64 in SecCtlInfoRep, so the two replies need different bounds for the
     issuer. */
  uint8_t issuer_val[80];
  int32_t issuer_len;
  uint8_t serial_val[32];
  int32_t serial_len;
  uint32_t not_before;
  uint32_t not_after;
} SecCertInfoRep;

typedef struct SecZorbGetRep {
  SecRepHdr hdr;
  int32_t index;
  SecZorbSrvr srvr;
} SecZorbGetRep;

typedef struct SecZorbStatusRep {
  SecRepHdr hdr;
  char ip[20];
  int32_t status;
  int32_t reason;
} SecZorbStatusRep;

typedef struct SecRandBytesRep {
  SecRepHdr hdr;
  int32_t num_bytes;
  /* Caps one reply at 256 random bytes; the message is 344 bytes long even when num_bytes is
     smaller. */
  uint8_t rand_data[256];
} SecRandBytesRep;

/* The struct and field names become part of the message, so a failed build says for instance
   "SecReqHdr.req_id offset". */
#define SEC_ASSERT_SIZE(t, n) SEC_STATIC_ASSERT(sizeof(t) == (n), #t " size")
#define SEC_ASSERT_AT(t, f, n) SEC_STATIC_ASSERT(offsetof(t, f) == (n), #t "." #f " offset")

/* The expected values are plain numbers rather than sums of sizeof, so an edited struct stops the
   build instead of shifting both sides together. Offsets are checked as well because two fields of
   equal size could trade places without changing the total. */
SEC_ASSERT_SIZE(SecReqHdr, 16);
SEC_ASSERT_AT(SecReqHdr, req_id, 4);
SEC_ASSERT_AT(SecReqHdr, clnt_pid, 8);
SEC_ASSERT_AT(SecReqHdr, max_sec, 12);
SEC_ASSERT_SIZE(SecRepHdr, 84);
SEC_ASSERT_AT(SecRepHdr, req_id, 4);
SEC_ASSERT_AT(SecRepHdr, status, 8);
SEC_ASSERT_AT(SecRepHdr, errcode, 12);
SEC_ASSERT_AT(SecRepHdr, errsubcode, 16);
SEC_ASSERT_AT(SecRepHdr, err_desc, 20);
SEC_ASSERT_SIZE(SecLookupSrvrReq, 84);
SEC_ASSERT_AT(SecLookupSrvrReq, srvr_name, 20);
SEC_ASSERT_SIZE(SecLookupSrvrRep, 156);
SEC_ASSERT_AT(SecLookupSrvrRep, srvr_name, 88);
SEC_ASSERT_AT(SecLookupSrvrRep, lookup_result, 152);
SEC_ASSERT_SIZE(SecVerifyFileReq, 276);
SEC_ASSERT_AT(SecVerifyFileReq, expected_name, 144);
SEC_ASSERT_AT(SecVerifyFileReq, expect_encr, 272);
SEC_ASSERT_SIZE(SecVerifyFileRep, 344);
SEC_ASSERT_AT(SecVerifyFileRep, expected_name, 212);
SEC_ASSERT_AT(SecVerifyFileRep, vfy_result, 340);
SEC_ASSERT_SIZE(SecCtlUpdateRep, 88);
SEC_ASSERT_AT(SecCtlUpdateRep, update_result, 84);
SEC_ASSERT_SIZE(CtlItem, 112);
SEC_ASSERT_AT(CtlItem, ip_address, 12);
SEC_ASSERT_AT(CtlItem, dns_name, 44);
SEC_ASSERT_AT(CtlItem, has_cert, 108);
SEC_ASSERT_SIZE(SecCtlItemReq, 20);
SEC_ASSERT_SIZE(SecCtlItemRep, 196);
SEC_ASSERT_AT(SecCtlItemRep, item, 84);
SEC_ASSERT_SIZE(SecSetModeReq, 20);
SEC_ASSERT_SIZE(SecCertInfoReq, 20);
SEC_ASSERT_SIZE(SecAddEntityReq, 256);
SEC_ASSERT_AT(SecAddEntityReq, ipAddr, 20);
SEC_ASSERT_AT(SecAddEntityReq, dnsName, 40);
SEC_ASSERT_AT(SecAddEntityReq, certFile, 104);
SEC_ASSERT_AT(SecAddEntityReq, hasCertHash, 232);
SEC_ASSERT_AT(SecAddEntityReq, certHash, 236);
SEC_ASSERT_AT(SecAddEntityReq, persist, 252);
SEC_ASSERT_SIZE(SecDelEntityReq, 40);
SEC_ASSERT_AT(SecDelEntityReq, ipAddr, 20);
SEC_ASSERT_SIZE(SecZorbSrvr, 96);
SEC_ASSERT_SIZE(SecZorbSetReq, 112);
/* Offsets inside the nested struct add up from the header: 16 + 20 for ip gives 36, and 64 more
   for dns gives 100 for port. */
SEC_ASSERT_AT(SecZorbSetReq, srvr.dns, 36);
SEC_ASSERT_AT(SecZorbSetReq, srvr.port, 100);
SEC_ASSERT_AT(SecZorbSetReq, srvr.valid, 108);
SEC_ASSERT_SIZE(SecZorbGetReq, 20);
SEC_ASSERT_SIZE(SecZorbStartReq, 88);
SEC_ASSERT_AT(SecZorbStartReq, auth_string, 24);
SEC_ASSERT_SIZE(SecRandBytesReq, 20);
SEC_ASSERT_SIZE(SecCtlInfoRep, 312);
SEC_ASSERT_AT(SecCtlInfoRep, hash_val, 96);
SEC_ASSERT_AT(SecCtlInfoRep, hash_len, 116);
SEC_ASSERT_AT(SecCtlInfoRep, signer_len, 200);
SEC_ASSERT_AT(SecCtlInfoRep, issuer_len, 268);
SEC_ASSERT_AT(SecCtlInfoRep, serial_len, 304);
SEC_ASSERT_AT(SecCtlInfoRep, timestamp, 308);
SEC_ASSERT_SIZE(SecCertInfoRep, 332);
SEC_ASSERT_AT(SecCertInfoRep, subject_len, 200);
SEC_ASSERT_AT(SecCertInfoRep, issuer_len, 284);
SEC_ASSERT_AT(SecCertInfoRep, serial_len, 320);
SEC_ASSERT_AT(SecCertInfoRep, not_after, 328);
SEC_ASSERT_SIZE(SecZorbGetRep, 184);
SEC_ASSERT_AT(SecZorbGetRep, srvr.ip, 88);
SEC_ASSERT_AT(SecZorbGetRep, srvr.port, 172);
SEC_ASSERT_AT(SecZorbGetRep, srvr.valid, 180);
SEC_ASSERT_SIZE(SecZorbStatusRep, 112);
SEC_ASSERT_AT(SecZorbStatusRep, status, 104);
SEC_ASSERT_SIZE(SecRandBytesRep, 344);
SEC_ASSERT_AT(SecRandBytesRep, rand_data, 88);

/*
 * One entry per request type: its name and the sizes of its request and of its reply,
 * taken from the layouts above. The trace dump, the reference secd and the tests read
 * them here and nowhere else. Null for a type outside 1..SEC_REQ_TYPE_COUNT.
 */
enum { SEC_REQ_TYPE_COUNT = 17 };

/* rep_size is the length of a successful reply; a failure is just the 84-byte header. */
typedef struct SecReqKind {
  int type;
  const char *name;
  int req_size;
  int rep_size;
} SecReqKind;

/* Being static in a header, the table exists once per translation unit: compare entries by type,
   not by address. The result points to static storage and is never freed. */
static inline const SecReqKind *secReq_kind(int type) {
  /* Rows must stand in the order of their type numbers. A surplus row fails to compile, but a
     missing one would leave a zeroed entry with a null name at the end. */
  static const SecReqKind kinds[SEC_REQ_TYPE_COUNT] = {
      {SEC_REQ_SET_MODE, "SET_MODE", (int)sizeof(SecSetModeReq), SEC_REP_HDR_SIZE},
      {SEC_REQ_CTL_UPDATE, "CTL_UPDATE", SEC_REQ_HDR_SIZE, (int)sizeof(SecCtlUpdateRep)},
      {SEC_REQ_CTL_DELETE, "CTL_DELETE", SEC_REQ_HDR_SIZE, SEC_REP_HDR_SIZE},
      {SEC_REQ_LOOKUP_SRVR, "LOOKUP_SRVR", (int)sizeof(SecLookupSrvrReq),
       (int)sizeof(SecLookupSrvrRep)},
      {SEC_REQ_VERIFY_FILE, "VERIFY_FILE", (int)sizeof(SecVerifyFileReq),
       (int)sizeof(SecVerifyFileRep)},
      {SEC_REQ_CTL_INFO, "CTL_INFO", SEC_REQ_HDR_SIZE, (int)sizeof(SecCtlInfoRep)},
      {SEC_REQ_CERT_INFO, "CERT_INFO", (int)sizeof(SecCertInfoReq), (int)sizeof(SecCertInfoRep)},
      {SEC_REQ_ADD_ENTITY, "ADD_ENTITY", (int)sizeof(SecAddEntityReq), SEC_REP_HDR_SIZE},
      {SEC_REQ_DEL_ENTITY, "DEL_ENTITY", (int)sizeof(SecDelEntityReq), SEC_REP_HDR_SIZE},
      {SEC_REQ_CTL_ITEM, "CTL_ITEM", (int)sizeof(SecCtlItemReq), (int)sizeof(SecCtlItemRep)},
      {SEC_REQ_ZORB_CLEAR, "ZORB_CLEAR", SEC_REQ_HDR_SIZE, SEC_REP_HDR_SIZE},
      {SEC_REQ_ZORB_SET, "ZORB_SET", (int)sizeof(SecZorbSetReq), SEC_REP_HDR_SIZE},
      {SEC_REQ_ZORB_GET, "ZORB_GET", (int)sizeof(SecZorbGetReq), (int)sizeof(SecZorbGetRep)},
      {SEC_REQ_ZORB_START, "ZORB_START", (int)sizeof(SecZorbStartReq), SEC_REP_HDR_SIZE},
      {SEC_REQ_ZORB_CANCEL, "ZORB_CANCEL", SEC_REQ_HDR_SIZE, SEC_REP_HDR_SIZE},
      {SEC_REQ_ZORB_STATUS, "ZORB_STATUS", SEC_REQ_HDR_SIZE, (int)sizeof(SecZorbStatusRep)},
      {SEC_REQ_RAND_BYTES, "RAND_BYTES", (int)sizeof(SecRandBytesReq),
       (int)sizeof(SecRandBytesRep)},
  };
  /* Type 1 gives kinds[0] and 17 gives kinds[16]; 0 and 18 give null, which callers must test
     before use. */
  return type >= 1 && type <= SEC_REQ_TYPE_COUNT ? &kinds[type - 1] : (const SecReqKind *)0;
}

SEC_END_DECLS

#endif
