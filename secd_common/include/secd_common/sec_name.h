/*
 * Unpredictable names for files and sockets made beside a fixed one: a name nobody can
 * guess before it exists cannot be taken first.
 */
#ifndef SECD_COMMON_SEC_NAME_H
#define SECD_COMMON_SEC_NAME_H

#include <stddef.h>

#include "secd_common/sec_export.h"

SEC_BEGIN_DECLS

/*
 * n characters from [a-zA-Z0-9] into out, from the kernel's random source; no
 * terminator is written. nonBlocking: never wait for the source (early in boot it may
 * not be ready yet: EAGAIN). 0, or the errno value of the failed read.
 */
SEC_EXPORT int secName_random(char *out, size_t n, int nonBlocking);

SEC_END_DECLS

#endif
