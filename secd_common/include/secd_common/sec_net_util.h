/*
 * Socket mode helpers: read or change O_NONBLOCK on any descriptor.
 * isBlocking answers 1 (blocking) or 0 (non-blocking, or any failure). The setters
 * return 0 on success and 1 on failure. Every failure writes one EROR line.
 */
#ifndef SECD_COMMON_SEC_NET_UTIL_H
#define SECD_COMMON_SEC_NET_UTIL_H

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

SEC_EXPORT int isBlocking(int fd);
SEC_EXPORT int setBlocking(int fd);
SEC_EXPORT int setNonBlocking(int fd);

SEC_END_DECLS

#endif
