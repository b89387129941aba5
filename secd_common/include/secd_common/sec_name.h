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

/*
 * The file steps that rest on such names, relative to a folder held open (dirfd; or
 * AT_FDCWD with a prefix that is a path). Each writes the name it used, prefix and n
 * random characters, into name (size bytes) and tries afresh while a name is taken.
 *
 * secName_createFile: a new file of that name, made here and now (O_CREAT | O_EXCL |
 * O_NOFOLLOW, with flags added, mode): its descriptor, or -1 with errno set.
 * secName_linkUnnamed: gives the unnamed file fd (O_TMPFILE) that name, by its
 * descriptor (AT_EMPTY_PATH; without the right to, through /proc/self/fd): 0, or an
 * errno value.
 */
SEC_EXPORT int secName_createFile(int dirfd, const char *prefix, size_t n, char *name, size_t size,
                                  int flags, unsigned mode);
SEC_EXPORT int secName_linkUnnamed(int fd, int dirfd, const char *prefix, size_t n, char *name,
                                   size_t size);

SEC_END_DECLS

#endif
