/*
 * The handset platform calls the system makes (libvexa.so, libwlan.so), and the parts
 * of the platform's records that it reads.
 *
 * Records are caller-owned buffers of the sizes below; the platform fills them in the
 * handset's native byte order, addresses in network byte order, 0 = none.
 */
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define PLATFORM_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PLATFORM_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#define PLATFORM_EXPORT __attribute__((visibility("default")))

/* Network settings, filled by getNetworkSettings. */
#define NETWORK_SETTINGS_SIZE 364
#define NS_NAME_SIZE 64
/* Set in flags: with firstPair empty, no other source of servers is consulted. */
#define NS_FLAG_NO_FALLBACK 0x10000u

typedef struct NetworkSettings {
  uint32_t reserved0;
  uint32_t flags; /* 4 */
  uint8_t reserved1[44];
  uint32_t secondPair[2]; /* 52, 56 */
  uint32_t singleAddr;    /* 60 */
  uint32_t firstPair[2];  /* 64, 68 */
  uint8_t reserved2[164];
  char firstName[NS_NAME_SIZE];  /* 236: dotted-decimal or a DNS name, terminated */
  char secondName[NS_NAME_SIZE]; /* 300 */
} NetworkSettings;

PLATFORM_STATIC_ASSERT(sizeof(NetworkSettings) == NETWORK_SETTINGS_SIZE, "network settings size");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, flags) == 4, "flags offset");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, secondPair) == 52, "secondPair offset");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, singleAddr) == 60, "singleAddr offset");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, firstPair) == 64, "firstPair offset");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, firstName) == 236, "firstName offset");
PLATFORM_STATIC_ASSERT(offsetof(NetworkSettings, secondName) == 300, "secondName offset");

/* Status information, filled by getStatusInfo. */
#define STATUS_INFO_SIZE 260

typedef struct StatusInfo {
  uint8_t reserved0[76];
  uint32_t loadServer; /* 76 */
  uint8_t reserved1[180];
} StatusInfo;

PLATFORM_STATIC_ASSERT(sizeof(StatusInfo) == STATUS_INFO_SIZE, "status info size");
PLATFORM_STATIC_ASSERT(offsetof(StatusInfo, loadServer) == 76, "loadServer offset");

/* Syslog settings, filled by getSyslogSettings. */
#define SYSLOG_SETTINGS_SIZE 216

typedef struct SyslogSettings {
  uint32_t reserved0;
  uint16_t traceLevel; /* 4: a syslog priority 0..7 */
  uint8_t reserved1[210];
} SyslogSettings;

PLATFORM_STATIC_ASSERT(sizeof(SyslogSettings) == SYSLOG_SETTINGS_SIZE, "syslog settings size");
PLATFORM_STATIC_ASSERT(offsetof(SyslogSettings, traceLevel) == 4, "traceLevel offset");

#define WLAN_MAC_TEXT_SIZE 20 /* getWLANMacAddress buffer */
#define GUI_PHRASE_SIZE 300   /* GUI_lookupPhraseByIndex buffer */

/* Phrases the system shows. */
#define PHRASE_TFTP_TIMEOUT 419        /* "TFTP Timeout" */
#define PHRASE_TFTP_NOT_AUTHORIZED 713 /* "TFTP Not Authorized: %s" */

/* libvexa.so */
/* Fills a NETWORK_SETTINGS_SIZE record. 0: read; nonzero: the settings were not read. */
PLATFORM_EXPORT int getNetworkSettings(void *record);
/* Fills a STATUS_INFO_SIZE record. Nonzero: success; 0: not read. */
PLATFORM_EXPORT int getStatusInfo(void *record);
/* Fills a SYSLOG_SETTINGS_SIZE record. 0 on success. */
PLATFORM_EXPORT int getSyslogSettings(void *record);
/* Copies phrase id, a format with one "%s", into a GUI_PHRASE_SIZE buffer, terminated and
 * cut to fit. Returns its length, or -1 (buffer left empty) for an unknown id. */
PLATFORM_EXPORT int GUI_lookupPhraseByIndex(int id, char *text);
/* Adds a status message: text, or the phrase id when text is null. */
PLATFORM_EXPORT void GUI_AddStatusMessage(int id, const char *text);
/* Hands phrase id with its argument text to the user interface as a status prompt. */
PLATFORM_EXPORT void SendStatusPromptIdToGui2(int a, int b, int c, int d, int e, int id,
                                              const char *text);

/* libwlan.so */
/* Writes the MAC address text into a WLAN_MAC_TEXT_SIZE buffer. Negative on failure. */
PLATFORM_EXPORT int getWLANMacAddress(char *text);

#ifdef __cplusplus
}
#endif

#endif
